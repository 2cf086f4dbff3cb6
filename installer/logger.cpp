/*
 * Writes the run's log. StartLogger creates the logs folder under the install root, removes any
 * old install.log and opens a new one, and exits the program when it cannot. LogMessage formats
 * each message, stamps it with the local time through FormatLogLine and writes it. StopLogger
 * writes a last line and closes the file. The open file is shared state, so a LogMessage call made
 * before StartLogger or after StopLogger writes nothing.
 */
#include "logger.h"
#include "datatypes.h"
#include "platform.h"
#include "installer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

static FILE *logger = nullptr;

std::string FormatLogLine(const struct tm &local, const std::string &message)
{
    // tm_year counts years since 1900 and tm_mon counts months from 0, so both are shifted before
    // printing.
    return StringPrintf("INFO:\t%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec) +
           message + "\n";
}

void StartLogger()
{
    std::string logDirectory = InstallRootPath({"logs"});
    std::string logFileName = InstallRootPath({"logs", "install.log"});
    std::error_code ec;
    fs::create_directories(logDirectory, ec);
    fs::remove(logFileName, ec);
    logger = fopen(logFileName.c_str(), "w");
    if (!logger) {
        fprintf(stderr, "panic: open %s: %s\n", logFileName.c_str(), plat_error_text(errno).c_str());
        fflush(stderr);
        std::exit(ExitLogUnavailable);
    }
    LogMessage("Logger Started");
}

void LogMessage(const char *format, ...)
{
    if (!logger) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string message = StringPrintfV(format, args);
    va_end(args);
    time_t now = time(nullptr);
    struct tm local = {};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    std::string line = FormatLogLine(local, message);
    /* One write per line, flushed at once, so the file always holds whole lines. */
    fwrite(line.data(), 1, line.size(), logger);
    fflush(logger);
}

void StopLogger()
{
    LogMessage("Logger Stopped");
    if (logger) {
        fclose(logger);
        logger = nullptr;
    }
}

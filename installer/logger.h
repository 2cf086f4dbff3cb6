/*
 * The install log: logs/install.log under the install root, new each run, one line per
 * event stamped with the local date and time.
 */
#ifndef INSTALLER_LOGGER_H
#define INSTALLER_LOGGER_H

#include "utilityfunctions.h"

#include <string>

/* Opens the log; when it cannot, writes "panic: " and the reason to standard error and exits with 2. */
void StartLogger();

/* Formats and writes one line; a line that cannot be written is lost. Without an open log, does nothing. */
void LogMessage(const char *format, ...) INSTALLER_PRINTF(1, 2);

void StopLogger();

/* The stamped line as it goes into the file, for a given broken-down local time. */
std::string FormatLogLine(const struct tm &local, const std::string &message);

#endif

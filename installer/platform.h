/*
 * The few things the installer needs from the operating system that the C++ library
 * does not offer: running a program with its output captured, the running
 * executable's own path, environment lookup, sleeping and flushing a file to disk.
 */
#ifndef INSTALLER_PLATFORM_H
#define INSTALLER_PLATFORM_H

#include <cstdio>
#include <string>
#include <vector>

/*
 * Runs `program` with `args`, standard input from the null device, standard output and
 * standard error captured together in `output`. A program named without a folder is
 * looked up along the search path. Returns true when it ran and ended with exit status 0;
 * otherwise false with the reason in `error`. A program still running after
 * `timeoutMs`, or writing more than `maxOutput` bytes, is killed and reported as failed.
 */
bool plat_run_capture(const std::string &program, const std::vector<std::string> &args, int timeoutMs,
                      size_t maxOutput, std::string &output, std::string &error);

/*
 * Creates a new, empty file beside `target` under a name no other file has, exclusively
 * and without following a link planted there, with permission bits `mode`. Returns the
 * open file and its path, or nullptr with the reason in `error`.
 */
FILE *plat_create_temp_beside(const std::string &target, unsigned mode, std::string &tempPath,
                              std::string &error);

/* Full path of the running executable, or the empty text when it cannot be told. */
std::string plat_executable_path();

/* True when the variable exists, also with an empty value. */
bool plat_getenv(const char *name, std::string &value);

void plat_sleep_seconds(int seconds);

/* Pushes the file's written data to the disk; false on failure. */
bool plat_sync_file(FILE *file);

/* Gives `path` the owner and group of `model` where the system has them; best effort. */
void plat_copy_owner(const std::string &model, const std::string &path);

/* Text of a system error number. */
std::string plat_error_text(int error);

#endif

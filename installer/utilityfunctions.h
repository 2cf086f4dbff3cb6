/*
 * File and line helpers of the installer. Each returns true on success and otherwise
 * false with the reason in `error`; none throws.
 */
#ifndef INSTALLER_UTILITYFUNCTIONS_H
#define INSTALLER_UTILITYFUNCTIONS_H

#include "datatypes.h"

#include <cstdarg>
#include <string>
#include <vector>

/* Longest line the php.ini filter reads, line feed not counted. */
const size_t maxLineLength = 65535;

#if defined(__GNUC__)
#define INSTALLER_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define INSTALLER_PRINTF(f, a)
#endif

std::string StringPrintf(const char *format, ...) INSTALLER_PRINTF(1, 2);
std::string StringPrintfV(const char *format, va_list args);

/* `base` joined with `names` by the platform's separator, normalised lexically. */
std::string JoinPath(const std::string &base, const std::vector<std::string> &names);

/* True when the text holds a carriage return, a line feed or a NUL: it would break a line. */
bool HasLineBreakOrNul(const std::string &text);

/* The text with CR, LF, NUL and backslash written as escapes, so a log line stays one line. */
std::string EscapeForLog(const std::string &text);

/* Parses an optional sign and decimal digits into a signed 32-bit number. */
bool ParseInt32(const std::string &text, long long &value, std::string &reason);

/* A setting's value as it goes into php.ini. */
std::string FormatSettingValue(const SettingValue &value);

/* Splits at line feeds, dropping one carriage return before each; the last line may lack its line feed. */
bool SplitLines(const std::string &content, std::vector<std::string> &lines, std::string &error);

bool ReadWholeFile(const std::string &path, std::string &content, std::string &error);

/*
 * Writes `content` to a new file beside `path` and renames it over `path`, so the file
 * holds either its old or its whole new content. An existing file must be writable; its
 * permission bits stay when `keepMode` is set, otherwise the file gets `mode`.
 */
bool ReplaceFileContent(const std::string &path, const std::string &content, unsigned mode, bool keepMode,
                        std::string &error);

/* Rewrites the file without every line that contains one of `texts`. */
bool RemoveLineFromFileIfContains(const std::string &path, const std::vector<std::string> &texts,
                                  std::string &error);

/* Appends `text` to the file, creating it when missing. */
bool InsertTextIntoFile(const std::string &path, const std::string &text, std::string &error);

/* Copies every byte of `source` into a new file beside `target` and renames it over `target`. */
bool CopyFile(const std::string &source, const std::string &target, std::string &error);

#endif

/*
 * Fixed tables and texts of the installer: the settings table, the supported engine
 * API numbers, the candidate PHP executables, the php.ini removal texts and the
 * console notes.
 */
#ifndef INSTALLER_CONSTANTS_H
#define INSTALLER_CONSTANTS_H

#include "datatypes.h"

#include <cstddef>
#include <string>
#include <vector>

extern const SettingRow settingRows[];
extern const size_t settingRowCount;

extern const char *const supportedAPINumbers[];
extern const size_t supportedAPINumberCount;

/* The texts whose lines uninstall removes from php.ini. */
extern const char *const uninstallRemovalTexts[];
extern const size_t uninstallRemovalTextCount;

/* The candidate PHP executables probed before the user's own paths. */
std::vector<std::string> DefaultPHPPathsWindows();

extern const char *const extensionSettingName; /* "extension" */
extern const char *const agentLibraryName;     /* "php_wyr.dll" */
extern const char *const restartBoxRule;
extern const char *const restartBoxText;
extern const char *const noSupportedPHPNote;
/* Console line for a supported PHP skipped without its library: the candidate, the path looked for. */
extern const char *const missingLibraryNote;

extern const int probeTimeoutMs;
extern const size_t probeOutputCap;
extern const int operationWaitSeconds;

#endif

/*
 * Record types of the installer: the run's settings, the facts read from one PHP,
 * and the rows of the settings table.
 */
#ifndef INSTALLER_DATATYPES_H
#define INSTALLER_DATATYPES_H

#include <map>
#include <set>
#include <string>

/* One setting as it will be written into php.ini and into the stored file. */
struct SettingValue {
    enum Kind {
        Integer,
        Number,
        Text
    };
    Kind kind = Text;
    long long integer = 0; /* Integer */
    double number = 0;     /* Number: a non-integral number read back from the stored file */
    std::string text;      /* Text */
};

/* Directive name -> value; std::map keeps the names in byte order, as the stored file wants. */
typedef std::map<std::string, SettingValue> AgentConfiguration;

struct ConfigInfo {
    std::string PHPInstallationPath;
    AgentConfiguration PHPAgentConfiguration;
};

struct PHPInfo {
    std::string API;
    std::string Architecture;
    std::string ExtensionDirectory;
    std::string ConfigurationFile;
    std::string ThreadSafety;
};

typedef std::set<std::string> StringSet;

enum SettingKind {
    KindInteger,
    KindText,
    KindApplicationName,
    KindAccountKey,
    KindPathList
};

/* One row of the settings table: a directive (or the path list) with its keys. */
struct SettingRow {
    const char *directive;  /* php.ini name; nullptr for the path list */
    const char *cliKeys[3]; /* long key(s), then the short key; unused slots nullptr */
    const char *envNames[3];
    SettingKind kind;
    const char *label;
};

/* Exit status of a run. */
enum ExitStatus {
    ExitSuccess = 0,
    ExitStepFailed = 1,
    ExitLogUnavailable = 2
};

#endif

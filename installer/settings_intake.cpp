/*
 * Settings intake: the environment and the command line, each checked and logged.
 * The stored file is read in configuration.cpp.
 */
#include "constants.h"
#include "installer.h"
#include "logger.h"
#include "platform.h"
#include "utilityfunctions.h"

// Searches every row's command-line keys and environment names, skipping null entries. The first
// row that lists the key wins.
static const SettingRow *find_row(const std::string &key)
{
    for (size_t i = 0; i < settingRowCount; i++) {
        const SettingRow &row = settingRows[i];
        for (const char *k : row.cliKeys) {
            if (k && key == k) {
                return &row;
            }
        }
        for (const char *k : row.envNames) {
            if (k && key == k) {
                return &row;
            }
        }
    }
    return nullptr;
}

// Rebuilt from scratch each time. IsValidCLIKey reads cliConfigurationKeyList, so this must run
// before the command line is read.
void GenerateConfigurationKeyList()
{
    cliConfigurationKeyList.clear();
    envConfigurationKeyList.clear();
    for (size_t i = 0; i < settingRowCount; i++) {
        for (const char *k : settingRows[i].cliKeys) {
            if (k) {
                cliConfigurationKeyList.insert(k);
            }
        }
        for (const char *k : settingRows[i].envNames) {
            if (k) {
                envConfigurationKeyList.insert(k);
            }
        }
    }
}

static void log_not_valid(const SettingRow &row, const std::string &shown, const char *reason)
{
    LogMessage("%s : Provided value [%s] is not valid [%s]", row.label, shown.c_str(), reason);
}

static void store_text(const SettingRow &row, const std::string &value)
{
    SettingValue v;
    v.kind = SettingValue::Text;
    v.text = value;
    configurationInformation.PHPAgentConfiguration[row.directive] = v;
}

void SetPHPConfiguration(const std::string &key, const std::string &value)
{
    const SettingRow *row = find_row(key);
    if (!row) {
        LogMessage("Provided configuration key is not valid [%s]", EscapeForLog(key).c_str());
        return;
    }
    /* A line break would let a value add its own lines to php.ini. */
    const char *lineBreak = "holds a line break or NUL";
    // Integer settings must pass ParseInt32. The text kinds refuse a line break or NUL before
    // anything is stored.
    switch (row->kind) {
    case KindInteger: {
        long long number = 0;
        std::string reason;
        if (!ParseInt32(value, number, reason)) {
            log_not_valid(*row, EscapeForLog(value), reason.c_str());
            return;
        }
        SettingValue v;
        v.kind = SettingValue::Integer;
        v.integer = number;
        configurationInformation.PHPAgentConfiguration[row->directive] = v;
        LogMessage("%s : %lld", row->label, number);
        return;
    }
    case KindApplicationName:
        // An empty application name is ignored and keeps any earlier value; a non-empty one is
        // checked like plain text.
        if (value.empty()) {
            return;
        }
        /* fall through */
    case KindText:
        if (HasLineBreakOrNul(value)) {
            log_not_valid(*row, EscapeForLog(value), lineBreak);
            // Setting settingRefused stops every php.ini edit for the run.
            settingRefused = true;
            return;
        }
        store_text(*row, value);
        LogMessage("%s : %s", row->label, value.c_str());
        return;
    case KindAccountKey:
        if (value.empty()) {
            return;
        }
        if (HasLineBreakOrNul(value)) {
            // The account key is masked as *** in the log, both when it is refused and when it is
            // stored.
            log_not_valid(*row, "***", lineBreak);
            settingRefused = true;
            return;
        }
        store_text(*row, value);
        LogMessage("%s : ***", row->label);
        return;
    case KindPathList:
        if (value.empty()) {
            return;
        }
        if (HasLineBreakOrNul(value)) {
            log_not_valid(*row, EscapeForLog(value), lineBreak);
            // A refused path list is only logged; unlike the text kinds, it does not set
            // settingRefused.
            return;
        }
        // A later call replaces the earlier path.
        configurationInformation.PHPInstallationPath = value;
        LogMessage("%s : %s", row->label, value.c_str());
        return;
    }
}

void UpdatePHPConfigurationFromENV()
{
    LogMessage("Updating PHP configuration from ENV");
    for (size_t i = 0; i < settingRowCount; i++) {
        for (const char *name : settingRows[i].envNames) {
            std::string value;
            // A variable that exists but is empty is still passed on. An empty application name,
            // account key or path list is then ignored.
            if (name && plat_getenv(name, value)) {
                SetPHPConfiguration(name, value);
            }
        }
    }
    LogMessage("Updated PHP configuration from ENV");
}

bool IsValidCLIKey(const std::string &arg)
{
    return cliConfigurationKeyList.count(arg) > 0;
}

bool IsValidCLIValue(const std::string &arg)
{
    // A value is any argument that is not itself a key, so key A followed by key B never gives A
    // the text of B.
    return !IsValidCLIKey(arg);
}

void UpdatePHPConfigurationFromCLI(const std::vector<std::string> &args)
{
    LogMessage("Updating PHP configuration from CLI");
    /* Moves on by one, so a key whose value is another key leaves that key its turn. */
    for (size_t i = 0; i + 1 < args.size(); i++) {
        // For keys K1 and K2 and the arguments K1 v K2 w: i=0 stores K1=v, i=1 skips v because it
        // is not a key, and i=2 stores K2=w. A trailing key with no value is ignored.
        if (IsValidCLIKey(args[i]) && IsValidCLIValue(args[i + 1])) {
            SetPHPConfiguration(args[i], args[i + 1]);
        }
    }
    LogMessage("Updated PHP configuration from CLI");
}

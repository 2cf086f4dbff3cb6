/*
 * php.ini editing: install and configure replace the agent's lines with the run's
 * settings, uninstall removes them.
 */
#include "constants.h"
#include "installer.h"
#include "logger.h"
#include "utilityfunctions.h"

std::string INILine(const std::string &name, const SettingValue &value)
{
    return "\n" + name + "=" + FormatSettingValue(value);
}

bool UpdateINIFile(const std::string &path)
{
    LogMessage("Updating INI file %s", path.c_str());
    std::vector<std::string> texts;
    for (const auto &entry : configurationInformation.PHPAgentConfiguration) {
        if (entry.first == extensionSettingName) {
            texts.push_back(entry.first + "=" + FormatSettingValue(entry.second));
        } else {
            texts.push_back(entry.first);
        }
    }
    std::string error;
    if (!RemoveLineFromFileIfContains(path, texts, error)) {
        /* Appending to a file that was not cleared would leave two sets of agent lines. */
        LogMessage("Cannot clear INI entries from file [%s]", error.c_str());
        return false;
    }
    bool ok = true;
    for (const auto &entry : configurationInformation.PHPAgentConfiguration) {
        if (!InsertTextIntoFile(path, INILine(entry.first, entry.second), error)) {
            LogMessage("Cannot add INI entry %s into %s [%s]", entry.first.c_str(), path.c_str(), error.c_str());
            ok = false;
            continue;
        }
        LogMessage("Added INI entry %s into %s", entry.first.c_str(), path.c_str());
    }
    return ok;
}

bool ClearINIFile(const std::string &path)
{
    LogMessage("Clearing INI entries from file %s", path.c_str());
    std::vector<std::string> texts(uninstallRemovalTexts, uninstallRemovalTexts + uninstallRemovalTextCount);
    std::string error;
    if (!RemoveLineFromFileIfContains(path, texts, error)) {
        LogMessage("Cannot clear INI entries from file [%s]", error.c_str());
        return false;
    }
    return true;
}

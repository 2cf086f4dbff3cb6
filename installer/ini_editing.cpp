/*
 * php.ini editing: install and configure replace the agent's lines with the run's
 * settings, uninstall removes them.
 */
#include "constants.h"
#include "installer.h"
#include "logger.h"
#include "utilityfunctions.h"

#include <cctype>
#include <cstring>

/* A word PHP's php.ini parser would not keep as text: a boolean or null keyword, or a possible
   constant name (those defined while php.ini is read, E_ALL, PHP_OS..., are all upper case). */
static bool is_replaced_word(const std::string &word)
{
    if (word.empty() || !(isalpha((unsigned char)word[0]) || word[0] == '_')) {
        return false;
    }
    bool lower = false;
    std::string folded;
    for (char c : word) {
        if (!isalnum((unsigned char)c) && c != '_') {
            return false;
        }
        lower = lower || islower((unsigned char)c);
        folded += (char)tolower((unsigned char)c);
    }
    static const char *const keywords[] = {"true", "false", "on", "off", "yes", "no", "none", "null"};
    for (const char *k : keywords) {
        if (folded == k) {
            return true;
        }
    }
    return !lower;
}

/* True when PHP reads the text back unchanged without quotes. */
static bool reads_back_unquoted(const std::string &text)
{
    if (text.empty()) {
        return true;
    }
    if (text.front() == ' ' || text.back() == ' ') {
        return false; /* trimmed by the parser */
    }
    for (char c : text) {
        if (!isalnum((unsigned char)c) && !strchr(" ._,:/@+-", c)) {
            return false;
        }
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t space = text.find(' ', start);
        size_t end = space == std::string::npos ? text.size() : space;
        if (is_replaced_word(text.substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

/* Inside double quotes PHP takes \", \\ and \$ as escapes and expands ${...}: escape all three. */
static std::string quote_ini_text(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

bool INILine(const std::string &name, const SettingValue &value, std::string &line, std::string &reason)
{
    std::string shown = FormatSettingValue(value);
    if (value.kind == SettingValue::Text) {
        if (HasLineBreakOrNul(shown)) {
            reason = "the value holds a line break or NUL, which php.ini cannot carry";
            return false;
        }
        if (!reads_back_unquoted(shown)) {
            shown = quote_ini_text(shown);
        }
    }
    /* The filter refuses longer lines: a file it cannot read could no longer be edited or cleaned. */
    if (name.size() + 1 + shown.size() > maxLineLength) {
        reason = "the line would be longer than " + std::to_string(maxLineLength) + " bytes";
        return false;
    }
    line = "\n" + name + "=" + shown;
    return true;
}

bool UpdateINIFile(const std::string &path)
{
    LogMessage("Updating INI file %s", path.c_str());
    std::vector<std::string> texts;
    std::vector<std::string> lines;
    for (const auto &entry : configurationInformation.PHPAgentConfiguration) {
        if (entry.first == extensionSettingName) {
            texts.push_back(entry.first + "=" + FormatSettingValue(entry.second));
        } else {
            texts.push_back(entry.first);
        }
        std::string line, reason;
        if (!INILine(entry.first, entry.second, line, reason)) {
            /* php.ini is left as it is rather than written without one of the settings. */
            LogMessage("Cannot add INI entry %s into %s [%s], the file is left unchanged",
                       entry.first.c_str(), path.c_str(), reason.c_str());
            return false;
        }
        lines.push_back(line);
    }
    std::string error;
    if (!RemoveLineFromFileIfContains(path, texts, error)) {
        /* Appending to a file that was not cleared would leave two sets of agent lines. */
        LogMessage("Cannot clear INI entries from file [%s]", error.c_str());
        return false;
    }
    bool ok = true;
    size_t i = 0;
    for (const auto &entry : configurationInformation.PHPAgentConfiguration) {
        const std::string &line = lines[i++];
        if (!InsertTextIntoFile(path, line, error)) {
            LogMessage("Cannot add INI entry %s into %s [%s]", entry.first.c_str(), path.c_str(),
                       error.c_str());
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

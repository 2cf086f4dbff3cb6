/*
 * Converts the installer's configuration between a ConfigInfo and the JSON text of
 * conf/configuration.json. EncodeConfiguration builds the JSON by hand, quoting every string
 * through JsonQuote. DecodeConfiguration parses with nlohmann::json and copies in only known
 * setting names whose values stored_value accepts, logging and skipping the rest.
 * WriteInstallConfiguration and ReadInstallConfiguration tie the two to the file, and a failed
 * read or parse leaves the passed config as it was.
 */
#include "configuration.h"
#include "constants.h"
#include "installer.h"
#include "logger.h"
#include "utilityfunctions.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

/* Length of the valid UTF-8 sequence at `i`, or 0 when the byte there starts none. */
static size_t utf8_sequence_length(const std::string &s, size_t i)
{
    // need counts the continuation bytes; lo and hi bound only the first of them, which rules out
    // overlong forms (E0 80..9F, F0 80..8F) and code points past U+10FFFF (F4 90 and up); C0, C1,
    // F5..FF and stray continuation bytes start nothing.
    unsigned char c = (unsigned char)s[i];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F; /* no surrogates */
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    // The sequence's last byte, at i + need, must lie inside s: for a size of 3, i = 1 and need =
    // 2, index 3 is past the end, so the truncated sequence gives 0.
    if (i + need >= s.size()) {
        return 0;
    }
    for (size_t k = 1; k <= need; k++) {
        unsigned char b = (unsigned char)s[i + k];
        unsigned char min = k == 1 ? lo : 0x80;
        unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return 0;
        }
    }
    // The whole sequence with its lead byte, 2 to 4 bytes.
    return need + 1;
}

std::string JsonQuote(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += (char)c;
                }
                break;
            }
            i++;
            continue;
        }
        size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are written as escapes; every other valid
        // sequence is copied byte for byte.
        if (n == 3 && c == 0xE2 && (unsigned char)text[i + 1] == 0x80 &&
            ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) {
            out += (unsigned char)text[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    out += "\"";
    return out;
}

std::string EncodeConfiguration(const ConfigInfo &config)
{
    std::string out =
        "{\"php.install_path\":" + JsonQuote(config.PHPInstallationPath) + ",\"agent_configuration\":{";
    bool first = true;
    for (const auto &entry : config.PHPAgentConfiguration) {
        if (!first) {
            out += ",";
        }
        first = false;
        out += JsonQuote(entry.first);
        out += ":";
        // Text values are quoted; integers and numbers come from FormatSettingValue and are
        // inserted unquoted, so its output must already be a JSON number.
        if (entry.second.kind == SettingValue::Text) {
            out += JsonQuote(entry.second.text);
        } else {
            out += FormatSettingValue(entry.second);
        }
    }
    out += "}}";
    return out;
}

// Linear search of settingRows; rows without a directive are skipped and the first match wins.
static const SettingRow *directive_row(const std::string &name)
{
    for (size_t i = 0; i < settingRowCount; i++) {
        if (settingRows[i].directive && name == settingRows[i].directive) {
            return &settingRows[i];
        }
    }
    return nullptr;
}

// A name may be stored when it is the extension setting or any row's directive.
bool IsStoredSettingName(const std::string &name)
{
    return name == extensionSettingName || directive_row(name) != nullptr;
}

static const char *const lineBreakReason = "holds a line break or NUL";

/* One member of "agent_configuration"; false with the reason when it cannot be used. */
static bool stored_value(const std::string &name, const nlohmann::json &member, SettingValue &value,
                         std::string &reason)
{
    const SettingRow *row = directive_row(name);
    // Names with no row, such as the extension setting, are never treated as integer directives.
    bool integer = row && row->kind == KindInteger;
    /* An integer directive takes from the file only what it takes from the command line: any
       other text would become its php.ini line. */
    if (integer && member.is_string()) {
        std::string why;
        // For example "12" becomes Integer 12, while "abc" is refused with ParseInt32's own
        // reason.
        if (!ParseInt32(member.get<std::string>(), value.integer, why)) {
            reason = "is " + why;
            return false;
        }
        value.kind = SettingValue::Integer;
        return true;
    }
    if (member.is_string()) {
        value.kind = SettingValue::Text;
        value.text = member.get<std::string>();
        if (HasLineBreakOrNul(value.text)) {
            reason = lineBreakReason;
            return false;
        }
        /* "extension=" alone would match every extension line of php.ini. */
        if (name == extensionSettingName && value.text.empty()) {
            reason = "is empty";
            return false;
        }
        return true;
    }
    /* Like every integer the installer takes, a stored number lies in the signed 32-bit range;
       checked before any conversion, so a huge value cannot overflow it. */
    if (member.is_number_unsigned()) {
        // Unsigned members are compared before any signed conversion, so a value like 2^63 is
        // refused instead of wrapping negative.
        unsigned long long u = member.get<unsigned long long>();
        if (u > (unsigned long long)INT32_MAX) {
            reason = "is out of range";
            return false;
        }
        value.kind = SettingValue::Integer;
        value.integer = (long long)u;
        return true;
    }
    if (member.is_number_integer()) {
        long long n = member.get<long long>();
        if (n < INT32_MIN || n > INT32_MAX) {
            reason = "is out of range";
            return false;
        }
        value.kind = SettingValue::Integer;
        value.integer = n;
        return true;
    }
    if (member.is_number_float()) {
        double d = member.get<double>();
        // The negated test also refuses NaN, which fails both comparisons.
        if (!(d >= (double)INT32_MIN && d <= (double)INT32_MAX)) {
            reason = "is out of range";
            return false;
        }
        // The range check above makes this cast defined; 5.0 becomes Integer 5, while 5.5 is
        // refused for an integer directive and otherwise kept as Number.
        if (d == (double)(long long)d) {
            value.kind = SettingValue::Integer;
            value.integer = (long long)d;
        } else if (integer) {
            reason = "is not a whole number";
            return false;
        } else {
            value.kind = SettingValue::Number;
            value.number = d;
        }
        return true;
    }
    // Booleans, arrays and objects reach here.
    reason = "is not a string or a number";
    return false;
}

// Fills config only with what is found and accepted; members absent or null leave the fields
// already there untouched.
void DecodeConfiguration(const std::string &text, ConfigInfo &config)
{
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error &e) {
        /* The parser's own message quotes the text near the fault, which may be the account key. */
        LogMessage("Cannot unmarshal agent configuration [invalid JSON at byte %s]",
                   std::to_string(e.byte).c_str());
        return;
    } catch (...) {
        LogMessage("Cannot unmarshal agent configuration [invalid JSON]");
        return;
    }
    if (!doc.is_object()) {
        LogMessage("Cannot unmarshal agent configuration [the file does not hold a JSON object]");
        return;
    }
    auto path = doc.find("php.install_path");
    // A null path counts as absent; a bad one is logged and the earlier path is kept.
    if (path != doc.end() && !path->is_null()) {
        if (!path->is_string()) {
            LogMessage("Cannot unmarshal agent configuration [php.install_path is not a string]");
        } else if (HasLineBreakOrNul(path->get<std::string>())) {
            LogMessage("Cannot unmarshal agent configuration [php.install_path holds a line break or NUL]");
        } else {
            config.PHPInstallationPath = path->get<std::string>();
        }
    }
    auto agent = doc.find("agent_configuration");
    if (agent == doc.end() || agent->is_null()) {
        return;
    }
    if (!agent->is_object()) {
        LogMessage("Cannot unmarshal agent configuration [agent_configuration is not an object]");
        return;
    }
    for (auto it = agent->begin(); it != agent->end(); ++it) {
        const std::string &name = it.key();
        // Null members are skipped without a log.
        if (it->is_null()) {
            continue;
        }
        if (!IsStoredSettingName(name)) {
            LogMessage(
                "Cannot unmarshal agent configuration [agent_configuration member \"%s\" is not a known "
                "setting, ignored]",
                EscapeForLog(name).c_str());
            continue;
        }
        SettingValue value;
        std::string reason;
        if (!stored_value(name, *it, value, reason)) {
            LogMessage("Cannot unmarshal agent configuration [agent_configuration member \"%s\" %s, ignored]",
                       name.c_str(), reason.c_str());
            // Only the line-break or NUL refusal raises settingRefused; other refusals are just
            // logged and skipped.
            if (reason == lineBreakReason) {
                settingRefused = true; /* a text php.ini cannot carry */
            }
            continue;
        }
        // A later member of the same name replaces an earlier value.
        config.PHPAgentConfiguration[name] = value;
    }
}

void WriteInstallConfiguration(const ConfigInfo &config)
{
    LogMessage("Creating agent configuration file");
    std::string folder = InstallRootPath({"conf"});
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A failed directory creation is logged but the write is still tried, and ReplaceFileContent
    // then reports its own error.
    if (ec) {
        LogMessage("Cannot create configuration directory [%s]", ec.message().c_str());
    }
    std::string text = EncodeConfiguration(config);
    std::string file = InstallRootPath({"conf", "configuration.json"});
    std::string error;
    /* Owner only: the file keeps the account key. */
    if (!ReplaceFileContent(file, text, 0600, false, error)) {
        LogMessage("Cannot write agent configuration into file [%s]", error.c_str());
        return;
    }
    LogMessage("Created agent configuration file [%s]", file.c_str());
}

void ReadInstallConfiguration(ConfigInfo &config)
{
    LogMessage("Reading agent configuration file");
    std::string file = InstallRootPath({"conf", "configuration.json"});
    std::string text, error;
    // A missing or unreadable file is logged and leaves config unchanged.
    if (!ReadWholeFile(file, text, error)) {
        LogMessage("Cannot read agent configuration file [%s]", error.c_str());
        return;
    }
    DecodeConfiguration(text, config);
}

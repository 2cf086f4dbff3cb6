/*
 * PHP discovery: each candidate is run with "-i" and five facts are read from its
 * information output.
 */
#include "constants.h"
#include "installer.h"
#include "logger.h"
#include "platform.h"
#include "utilityfunctions.h"

#include <filesystem>

namespace fs = std::filesystem;

static const char *const apiPrefix = "PHP API => ";
static const char *const architecturePrefix = "Architecture => ";
static const char *const extensionDirectoryPrefix = "extension_dir => ";
static const char *const configurationFilePrefix = "Loaded Configuration File => ";
static const char *const threadSafetyPrefix = "Thread Safety => ";

// A text shorter than the prefix compares fewer characters and so never matches.
static bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string TrimPHPInfo(const std::string &line, const std::string &prefix)
{
    // A line without the prefix is trimmed as it stands. Only the text before the first " => " is
    // kept: "Thread Safety => disabled" gives "disabled", and a two-column row "extension_dir =>
    // /a => /b" keeps only "/a".
    std::string rest = starts_with(line, prefix) ? line.substr(prefix.size()) : line;
    size_t cut = rest.find(" => ");
    if (cut != std::string::npos) {
        rest.resize(cut);
    }
    return rest;
}

/* An extension_dir that is not a full path is taken as the folder "ext" beside php.ini. */
static bool is_full_path(const std::string &path)
{
#ifdef _WIN32
    // On Windows any colon counts as a full path, as in a drive letter; elsewhere only a leading
    // slash does.
    return path.find(':') != std::string::npos;
#else
    return !path.empty() && path[0] == '/';
#endif
}

PHPInfo ParsePHPInfo(const std::string &output)
{
    PHPInfo info;
    // Each prefix points at the field it fills. When a prefix appears on several lines, the last
    // line's value is the one kept.
    struct {
        const char *prefix;
        std::string *field;
    } fields[] = {
        {apiPrefix, &info.API},
        {architecturePrefix, &info.Architecture},
        {extensionDirectoryPrefix, &info.ExtensionDirectory},
        {configurationFilePrefix, &info.ConfigurationFile},
        {threadSafetyPrefix, &info.ThreadSafety},
    };
    size_t start = 0;
    // Reads the output one "\n"-ended line at a time; the last piece, which has no newline after
    // it, is also read before the loop breaks.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        for (auto &f : fields) {
            if (starts_with(line, f.prefix)) {
                *f.field = TrimPHPInfo(line, f.prefix);
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    /* The php.ini may have any name (php-cli.ini): "ext" goes beside it, in its folder. */
    if (!is_full_path(info.ExtensionDirectory) && !HasNoConfigurationFile(info)) {
        // With php.ini at /etc/php/php-cli.ini and a relative extension_dir, the directory becomes
        // /etc/php/ext, whatever the relative value was. Without a php.ini, the value is left as
        // read.
        info.ExtensionDirectory = JoinPath(fs::path(info.ConfigurationFile).parent_path().string(), {"ext"});
    }
    return info;
}

bool GetPHPInfo(const std::string &candidate, PHPInfo &info, std::string &error)
{
    LogMessage("Getting phpinfo for %s", candidate.c_str());
    // Reset first, so a failed run leaves no facts from an earlier candidate.
    info = PHPInfo();
    std::string output;
    // A candidate that times out, writes too much or exits non-zero is reported as failed, with
    // the reason in error.
    if (!plat_run_capture(candidate, {"-i"}, probeTimeoutMs, probeOutputCap, output, error)) {
        return false;
    }
    info = ParsePHPInfo(output);
    return true;
}

bool HasNoConfigurationFile(const PHPInfo &info)
{
    // "(none)" is what the output shows when no php.ini was loaded. An empty value also counts, as
    // happens when the line was absent.
    return info.ConfigurationFile.empty() || info.ConfigurationFile == "(none)";
}

std::vector<std::string> ParseCommaSeparatedPaths(const std::string &text)
{
    static const char *const blanks = " \t\n\v\f\r";
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string piece =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = piece.find_first_not_of(blanks);
        // An all-blank piece is kept as an empty string: "a, ,b" gives "a", "" and "b", and an
        // empty text gives one empty piece.
        if (first == std::string::npos) {
            piece.clear();
        } else {
            piece = piece.substr(first, piece.find_last_not_of(blanks) - first + 1);
        }
        pieces.push_back(piece);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return pieces;
}

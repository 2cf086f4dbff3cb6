/* The installer's settings intake and stored-settings reader on arbitrary text: whatever
 * is accepted never carries a line break or NUL into a php.ini line, and a stored file
 * written from the accepted settings reads back to the same settings. */
#include "configuration.h"
#include "installer.h"
#include "utilityfunctions.h"

#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    GenerateConfigurationKeyList();
    return 0;
}

static void check_lines(const ConfigInfo &config)
{
    for (const auto &entry : config.PHPAgentConfiguration) {
        std::string line, reason;
        // A line starts with its own line feed.
        if (INILine(entry.first, entry.second, line, reason) && HasLineBreakOrNul(line.substr(1)))
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all((const char *)data, size);
    size_t split = all.find('\0');
    std::string key = all.substr(0, split);
    std::string value = split == std::string::npos ? std::string() : all.substr(split + 1);

    configurationInformation = ConfigInfo();
    SetPHPConfiguration(key, value);
    UpdatePHPConfigurationFromCLI({key, value});
    UpdatePHPConfigurationFromCLI({key + "=" + value});
    check_lines(configurationInformation);

    ConfigInfo stored;
    DecodeConfiguration(all, stored);
    check_lines(stored);
    ConfigInfo again;
    DecodeConfiguration(EncodeConfiguration(stored), again);
    if (EncodeConfiguration(again) != EncodeConfiguration(stored))
        abort();

    long long number = 0;
    std::string reason;
    if (ParseInt32(all, number, reason) && (number < INT32_MIN || number > INT32_MAX))
        abort();
    (void)ParsePHPInfo(all);
    return 0;
}

// Engine-free parsing of the installer: command-line pairing, integers, phpinfo lines,
// path lists and the log stamp.
#include "configuration.h"
#include "installer.h"
#include "logger.h"
#include "utilityfunctions.h"

#include <gtest/gtest.h>

namespace {

// Reads a directive from the global configuration as FormatSettingValue shows it, or "<unset>"
// when nothing was stored.
std::string Value(const std::string &name)
{
    auto it = configurationInformation.PHPAgentConfiguration.find(name);
    if (it == configurationInformation.PHPAgentConfiguration.end()) {
        return "<unset>";
    }
    return FormatSettingValue(it->second);
}

// One command line and, for chosen names, what the global configuration must hold afterward.
struct PairingCase {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> expected; // name -> formatted value or "<unset>"
};

// A known key takes the next argument unless that argument is itself a key; invalid values (an
// empty one where the directive rejects it, a line break, a non-integer for an integer directive)
// are dropped; a later occurrence or alias wins; keys are case-sensitive and unknown words are
// skipped wherever the subcommand stands.
TEST(InstallerCli, PairingRule)
{
    // Fills the key lists that the pairing looks names up in, so it must run before
    // UpdatePHPConfigurationFromCLI.
    GenerateConfigurationKeyList();
    const PairingCase cases[] = {
        {{"install", "-wyr.stack_depth", "20", "-war", "25"}, {{"wyr.stack_depth", "25"}}},
        {{"install", "-wyr.data_port", "-lk", "KEY"},
         {{"wyr.data_port", "<unset>"}, {"wyr.license_key", "KEY"}}},
        {{"install", "-wyr.data_port"}, {{"wyr.data_port", "<unset>"}}},
        {{"install", "junk", "-wab", "app", "extra"}, {{"wyr.application_name", "app"}}},
        {{"install", "-wab", ""}, {{"wyr.application_name", "<unset>"}}},
        {{"install", "-wbb", ""}, {{"wyr.exclude_ports", ""}}},
        {{"install", "-lk", "a", "-license.key", "b", "-wyr.license_key", "c", "-lk", ""},
         {{"wyr.license_key", "c"}}},
        {{"install", "-wab", "-wac", "3"},
         {{"wyr.application_name", "<unset>"}, {"wyr.capture_cassandra", "3"}}},
        {{"install", "-wyr.span_limit", "+5", "-waz", "10.0.0.1"},
         {{"wyr.span_limit", "5"}, {"wyr.remote_exporter_ip", "10.0.0.1"}}},
        {{"install", "-wyr.span_limit", "5", "-wba", "abc"}, {{"wyr.span_limit", "5"}}},
        {{"install", "-wbb", "80\n[x]", "-way", "g\rh", "-lk", "k\ny"},
         {{"wyr.exclude_ports", "<unset>"},
          {"wyr.application_group", "<unset>"},
          {"wyr.license_key", "<unset>"}}},
        {{"-waa", "7", "install"}, {{"wyr.additional_buffer", "7"}}},
        {{"install", "-WAA", "7", "-wyr.Data_port", "8", "WYR_DATA_PORT", "9"},
         {{"wyr.additional_buffer", "<unset>"}, {"wyr.data_port", "<unset>"}}},
        {{"install", "-wyr.prune_intermediate_spans", "1"}, {{"wyr.prune_intermediate_spans", "<unset>"}}},
    };
    for (const PairingCase &c : cases) {
        // Each case starts from an empty global configuration so earlier cases leave nothing
        // behind.
        configurationInformation = ConfigInfo();
        UpdatePHPConfigurationFromCLI(c.args);
        std::string shown;
        // Brackets around each argument make empty strings and embedded line breaks visible in a
        // failure message.
        for (const std::string &a : c.args) {
            shown += "[" + a + "]";
        }
        for (const auto &e : c.expected) {
            EXPECT_EQ(Value(e.first), e.second) << shown << " " << e.first;
        }
    }
    configurationInformation = ConfigInfo();
    // The install path is stored as given, blanks and comma included; the later empty value does
    // not clear it, and it never enters the agent configuration.
    UpdatePHPConfigurationFromCLI({"configure", "-php.install_path", " a , b ", "-php.install_path", ""});
    EXPECT_EQ(configurationInformation.PHPInstallationPath, " a , b ");
    EXPECT_TRUE(configurationInformation.PHPAgentConfiguration.empty());
    // A path containing a line feed is refused, keeping the previous one.
    UpdatePHPConfigurationFromCLI({"configure", "-php.install_path", "/x/php\n/y/php"});
    EXPECT_EQ(configurationInformation.PHPInstallationPath, " a , b ");
    // SetPHPConfiguration drops the unknown key and maps the environment name WYR_DATA_PORT to
    // wyr.data_port, leaving exactly one directive.
    SetPHPConfiguration("-no-such-key", "1");
    SetPHPConfiguration("WYR_DATA_PORT", "42");
    EXPECT_EQ(Value("wyr.data_port"), "42");
    EXPECT_EQ(configurationInformation.PHPAgentConfiguration.size(), 1u);
}

TEST(InstallerCli, KeyLists)
{
    GenerateConfigurationKeyList();
    // These counts pin both lists, so adding or removing a key means updating them.
    EXPECT_EQ(cliConfigurationKeyList.size(), 66u);
    EXPECT_EQ(envConfigurationKeyList.size(), 35u);
    for (const char *key : {"-php.install_path", "-waa", "-wbe", "-waz", "-license.key", "-lk",
                            "-wyr.license_key", "-wyr.capture_httpcall_metadata", "-wyr.use_static_port"}) {
        EXPECT_TRUE(IsValidCLIKey(key)) << key;
    }
    for (const char *env : {"PHP_INSTALL_PATH", "WYR_ADDITIONAL_BUFFER", "ORVK_LICENSE_KEY",
                            "DORNVALE_LICENSE_KEY", "WYR_LICENSE_KEY", "WYR_USE_STATIC_PORT"}) {
        EXPECT_TRUE(envConfigurationKeyList.count(env)) << env;
    }
    // Both a dash-prefixed key name and a plain word such as the subcommand count as valid values.
    EXPECT_TRUE(IsValidCLIValue("-wbf"));
    EXPECT_TRUE(IsValidCLIValue("install"));
}

// Only an optional sign followed by decimal digits within the signed 32-bit range is accepted,
// leading zeros included; blanks, exponents, hex and fractions are refused.
TEST(InstallerCli, IntegerValidation)
{
    struct {
        const char *text;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},
        {"+5", true, 5},
        {"-1", true, -1},
        {"007", true, 7},
        {"2147483647", true, 2147483647LL},
        {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"abc", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
        {"1.0", false, 0},
    };
    for (const auto &c : cases) {
        // The -999 sentinel proves that a failure leaves the output untouched.
        long long value = -999;
        std::string reason;
        EXPECT_EQ(ParseInt32(c.text, value, reason), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_FALSE(reason.empty()) << c.text;
            EXPECT_EQ(value, -999) << c.text;
        }
    }
}

// The prefix is removed only when the line starts with it; the rest is then cut at the first " =>
// ", so a repeated extension_dir yields its first value, while trailing blanks and carriage
// returns stay.
TEST(InstallerDiscovery, TrimPHPInfo)
{
    struct {
        const char *line;
        const char *prefix;
        const char *expected;
    } cases[] = {
        {"PHP API => 20220829", "PHP API => ", "20220829"},
        {"extension_dir => /usr/lib/php/20220829 => /usr/lib/php/20220829", "extension_dir => ",
         "/usr/lib/php/20220829"},
        {"extension_dir => C:\\php\\ext => C:\\php\\ext", "extension_dir => ", "C:\\php\\ext"},
        {"Thread Safety => enabled ", "Thread Safety => ", "enabled "},
        {"Thread Safety => enabled\r", "Thread Safety => ", "enabled\r"},
        {"Architecture => ", "Architecture => ", ""},
        {"Architecture => a => b => c", "Architecture => ", "a"},
        {"Architecture =>x64", "Architecture => ", "Architecture =>x64"},
        {"x => y", "PHP API => ", "x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TrimPHPInfo(c.line, c.prefix), c.expected) << c.line;
    }
}

// Reads five fields from lines starting with their exact prefixes; a later line replaces an
// earlier one, and a relative extension_dir is joined to the folder of the loaded php.ini.
TEST(InstallerDiscovery, ParsePHPInfo)
{
    struct {
        const char *output;
        PHPInfo expected;
    } cases[] = {
        // Debian CLI: no Architecture line, extension_dir repeated
        {"phpinfo()\nPHP Version => 8.2.36\n\nLoaded Configuration File => /etc/php/8.2/cli/php.ini\n"
         "PHP API => 20220829\nThread Safety => disabled\n"
         "extension_dir => /usr/lib/php/20220829 => /usr/lib/php/20220829\n",
         {"20220829", "", "/usr/lib/php/20220829", "/etc/php/8.2/cli/php.ini", "disabled"}},
        // Windows build, thread-safe, last line without a line feed
        {"Architecture => x64\nThread Safety => enabled\nPHP API => 20230831\n"
         "Loaded Configuration File => /w/php/php.ini\nextension_dir => /w/php/ext => /w/php/ext",
         {"20230831", "x64", "/w/php/ext", "/w/php/php.ini", "enabled"}},
        // relative extension_dir: "ext" beside php.ini
        {"Loaded Configuration File => /opt/php-8.1/php.ini\nextension_dir => ext => ext\nPHP API => 20210902\n",
         {"20210902", "", "/opt/php-8.1/ext", "/opt/php-8.1/php.ini", ""}},
        // relative, whatever php.ini is named: "ext" in the php.ini's folder
        {"Loaded Configuration File => /opt/x/php-cli.ini\nextension_dir => ext\n",
         {"", "", "/opt/x/ext", "/opt/x/php-cli.ini", ""}},
        {"Loaded Configuration File => /opt/php.ini.d/php.ini\nextension_dir => ./ext\n",
         {"", "", "/opt/php.ini.d/ext", "/opt/php.ini.d/php.ini", ""}},
        // no php.ini: the reported text stays (such a PHP is skipped)
        {"Loaded Configuration File => (none)\nextension_dir => ext\n", {"", "", "ext", "(none)", ""}},
        // carriage returns stay part of the values; a later line replaces an earlier one
        {"PHP API => 1\r\nPHP API => 20220829\r\nThread Safety => enabled\r\n",
         {"20220829\r", "", "", "", "enabled\r"}},
        // prefixes are case-sensitive and must start the line
        {"php api => 20220829\n PHP API => 20220829\nPHP API =>20220829\n", {"", "", "", "", ""}},
        {"", {"", "", "", "", ""}},
    };
    // All five fields are compared separately so a failure names the one that differs.
    for (const auto &c : cases) {
        PHPInfo got = ParsePHPInfo(c.output);
        EXPECT_EQ(got.API, c.expected.API) << c.output;
        EXPECT_EQ(got.Architecture, c.expected.Architecture) << c.output;
        EXPECT_EQ(got.ExtensionDirectory, c.expected.ExtensionDirectory) << c.output;
        EXPECT_EQ(got.ConfigurationFile, c.expected.ConfigurationFile) << c.output;
        EXPECT_EQ(got.ThreadSafety, c.expected.ThreadSafety) << c.output;
    }
}

// Splits at every comma and trims blanks and tabs at each piece's ends; empty pieces are kept, so
// an empty text gives one empty path.
TEST(InstallerDiscovery, ParseCommaSeparatedPaths)
{
    struct {
        const char *text;
        std::vector<std::string> expected;
    } cases[] = {
        {"/a/php", {"/a/php"}},
        {" /a/php , /b/php ", {"/a/php", "/b/php"}},
        {"/a/php,", {"/a/php", ""}},
        {"/a/php,,/b/php", {"/a/php", "", "/b/php"}},
        {"\t/a b/php\t", {"/a b/php"}},
        {"", {""}},
        {" , ", {"", ""}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ParseCommaSeparatedPaths(c.text), c.expected) << c.text;
    }
}

// The Windows list starts with bare "php", then XAMPP, then Program Files for versions 7.0 to 8.5,
// each such group eleven entries long, ending with the IIS Express group at index 45.
TEST(InstallerDiscovery, DefaultCandidates)
{
    std::vector<std::string> list = defaultPHPPathsWindows;
    ASSERT_GE(list.size(), 46u);
    EXPECT_EQ(list[0], "php");
    EXPECT_EQ(list[1], "C:\\xampp\\php\\php");
    EXPECT_EQ(list[2], "C:\\Program Files\\PHP\\v7.0\\php");
    EXPECT_EQ(list[12], "C:\\Program Files\\PHP\\v8.5\\php");
    EXPECT_EQ(list[13], "C:\\Program Files (x86)\\PHP\\v7.0\\php");
    EXPECT_EQ(list[45], "C:\\Program Files (x86)\\IIS Express\\PHP\\v8.5\\php");
}

TEST(InstallerLog, LineFormat)
{
    // tm_year counts from 1900 and tm_mon from zero, so tm_mon 1 prints as 02; every field is
    // zero-padded to two digits.
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 0;
    EXPECT_EQ(FormatLogLine(t, "Logger Started"), "INFO:\t2026/02/03 09:05:00 Logger Started\n");
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 7;
    t.tm_mon = 11;
    t.tm_mday = 31;
    EXPECT_EQ(FormatLogLine(t, "x"), "INFO:\t2026/12/31 23:59:07 x\n");
}

// JoinPath resolves ".." and "." and collapses doubled slashes on the text alone; empty parts are
// skipped, and an empty base yields a relative path.
TEST(InstallerPaths, JoinIsLexical)
{
    EXPECT_EQ(JoinPath("/opt/agent/bin", {"..", "conf"}), "/opt/agent/conf");
    EXPECT_EQ(JoinPath("", {"..", "conf"}), "../conf");
    EXPECT_EQ(JoinPath("/opt/agent/bin", {"..", "lib", "", "php_wyr20220829.dll"}),
              "/opt/agent/lib/php_wyr20220829.dll");
    EXPECT_EQ(JoinPath("/x//y/./ext", {"php_wyr.dll"}), "/x/y/ext/php_wyr.dll");
}

} // namespace

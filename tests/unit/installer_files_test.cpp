// The installer's file work: the php.ini line filter, the stored file's JSON, the probe
// runner and the folder-removal guard, against temporary folders.
#include "configuration.h"
#include "installer.h"
#include "platform.h"
#include "utilityfunctions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Owns a fresh folder made by mkdtemp under /tmp and deletes it with all its contents when the
// test ends, so each test works on its own empty tree.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp rewrites the six X characters in place, so the pattern has to be a writable
        // array rather than a pointer to a string literal.
        char pattern[] = "/tmp/installer-unit-XXXXXX";
        // mkdtemp returns the same buffer it was given, so the name is copied into path before the
        // local array goes out of scope.
        path = mkdtemp(pattern);
    }
    ~TempDir()
    {
        // The error_code overload keeps the destructor from throwing if removal fails partway.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// Reads the whole file in binary mode, so carriage returns and a missing final line feed come back
// exactly as stored.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes content byte for byte and replaces any earlier file at path; binary mode keeps line feeds
// from being translated.
void Spit(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Each case writes the before text, filters it and compares the whole result: a line goes when it
// contains any of the texts as a case-sensitive substring, kept lines end in a single LF, and an
// empty text matches nothing.
TEST(InstallerIniFilter, RemovesLinesContainingAnyText)
{
    // name labels a failing case; texts are the substrings whose lines are dropped; after is the
    // exact expected file.
    struct {
        const char *name;
        std::string before;
        std::vector<std::string> texts;
        std::string after;
    } cases[] = {
        {"substring anywhere, comments included",
         "a=1\n;extension=php_wyr.dll\nwyr.data_port=1\nfoo wyr.data_port bar\nb=2\n",
         {"extension=php_wyr.dll", "wyr.data_port"},
         "a=1\nb=2\n"},
        {"longer names beginning with a shorter one",
         "wyr.capture_http=1\nwyr.capture_httpcall_metadata=0\nx\n",
         {"wyr.capture_http"},
         "x\n"},
        {"case matters, blanks around = stay",
         "WYR.DATA_PORT=1\nextension = php_wyr.dll\n",
         {"wyr.data_port", "extension=php_wyr.dll"},
         "WYR.DATA_PORT=1\nextension = php_wyr.dll\n"},
        {"CRLF becomes LF", "a=1\r\nwyr.span_limit=3\r\nb=2\r\n", {"wyr.span_limit"}, "a=1\nb=2\n"},
        {"last line without line feed is kept with one", "a=1\nb=2", {"zzz"}, "a=1\nb=2\n"},
        {"last line without line feed removed", "a=1\nwyr.stack_depth=2", {"wyr.stack_depth"}, "a=1\n"},
        {"empty lines stay", "a=1\n\n\nwyr.status_port=1\n", {"wyr.status_port"}, "a=1\n\n\n"},
        {"nothing kept: empty file", "wyr.data_port=1\n", {"wyr.data_port"}, ""},
        {"empty file stays empty", "", {"wyr.data_port"}, ""},
        {"an empty text removes nothing", "a=1\nb=2\n", {""}, "a=1\nb=2\n"},
        {"lone CR inside a line stays", "a=1\rb\n", {"zzz"}, "a=1\rb\n"},
    };
    // Every case reuses one php.ini path in one folder; Spit overwrites it first, so no case sees
    // the previous result.
    TempDir dir;
    for (const auto &c : cases) {
        std::string path = dir.path + "/php.ini";
        Spit(path, c.before);
        std::string error;
        // Every case must report success, including those that remove nothing; error is printed
        // only to explain a failure.
        EXPECT_TRUE(RemoveLineFromFileIfContains(path, c.texts, error)) << c.name << ": " << error;
        EXPECT_EQ(Slurp(path), c.after) << c.name;
    }
}

// Checks the 65,535-byte line limit and that each refused or failing call leaves the file exactly
// as it was.
TEST(InstallerIniFilter, LineLimitAndFailuresLeaveFileUnchanged)
{
    TempDir dir;
    std::string path = dir.path + "/php.ini";
    // A line of exactly 65,535 bytes plus its line feed is still accepted: the first line is
    // removed and this one survives.
    std::string longest(65535, 'x');
    Spit(path, "wyr.data_port=1\n" + longest + "\n");
    std::string error;
    EXPECT_TRUE(RemoveLineFromFileIfContains(path, {"wyr.data_port"}, error)) << error;
    EXPECT_EQ(Slurp(path), longest + "\n");

    // 65,535 bytes and the carriage return before the line feed: one byte over the limit.
    for (std::string tooLong : {std::string(65536, 'x') + "\n", std::string(65535, 'x') + "\r\n",
                                "wyr.data_port=1\n" + std::string(70000, 'y')}) {
        // The removable first line comes before the oversized one, so an unchanged file shows the
        // whole rewrite was abandoned; the third case shows a last line without a line feed is
        // measured too.
        std::string before = "wyr.data_port=1\n" + tooLong;
        Spit(path, before);
        EXPECT_FALSE(RemoveLineFromFileIfContains(path, {"wyr.data_port"}, error));
        // The message has to contain "longer than", which tells the limit apart from an I/O
        // failure.
        EXPECT_NE(error.find("longer than"), std::string::npos) << error;
        EXPECT_EQ(Slurp(path), before);
    }

    // A missing file fails with the system's "No such file" text, and the attempt must not create
    // it.
    EXPECT_FALSE(RemoveLineFromFileIfContains(dir.path + "/missing.ini", {"a"}, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir.path + "/missing.ini"));
    // The folder itself is not a file to filter, so the call fails; the error text is not checked
    // here.
    EXPECT_FALSE(RemoveLineFromFileIfContains(dir.path, {"a"}, error));

    // No temporary file is left beside the php.ini.
    size_t entries = 0;
    // Counts everything left in the folder after the successful and failed rewrites above.
    for (auto &e : fs::directory_iterator(dir.path)) {
        (void)e;
        entries++;
    }
    // Only php.ini remains, so no temporary copy made during a rewrite is left behind, and
    // missing.ini was never created.
    EXPECT_EQ(entries, 1u);
}

// Filters through a symbolic link: the link must stay a link, the target gets the new text, and
// the target's 0640 mode is kept.
TEST(InstallerIniFilter, RewriteKeepsModeAndFollowsLinks)
{
    TempDir dir;
    std::string real = dir.path + "/real.ini";
    std::string link = dir.path + "/php.ini";
    Spit(real, "a=1\nwyr.data_port=2\n");
    // replace sets exactly 0640 regardless of the umask, so the later comparison tests the
    // rewrite, not the creation.
    fs::permissions(real, fs::perms(0640), fs::perm_options::replace);
    fs::create_symlink(real, link);
    std::string error;
    ASSERT_TRUE(RemoveLineFromFileIfContains(link, {"wyr.data_port"}, error)) << error;
    // If the rewrite had replaced the link with a plain file, this would fail and real.ini would
    // still hold the old text.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Slurp(real), "a=1\n");
    // The mask drops bits outside the permission set before comparing with 0640.
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms(0640));
}

// Builds lines with INILine for the three value kinds and appends each with InsertTextIntoFile;
// each line starts with its own line feed and none ends with one.
TEST(InstallerIniFilter, AppendsLines)
{
    TempDir dir;
    std::string path = dir.path + "/php.ini";
    Spit(path, "a=1\n");
    // text keeps its default empty string, so its line ends right after the equals sign.
    SettingValue text, number, integer;
    text.kind = SettingValue::Text;
    integer.kind = SettingValue::Integer;
    integer.integer = -7;
    number.kind = SettingValue::Number;
    number.number = 1e6;
    std::string error, line;
    for (auto entry : {std::make_pair("wyr.exclude_ports", text), std::make_pair("wyr.stack_depth", integer),
                       std::make_pair("wyr.span_limit", number)}) {
        ASSERT_TRUE(INILine(entry.first, entry.second, line, error)) << error;
        ASSERT_TRUE(InsertTextIntoFile(path, line, error));
    }
    // Trace: "a=1\n" plus "\nwyr.exclude_ports=" leaves a blank line after a=1; each later line's
    // leading LF ends the one before; the file ends without a line feed, and 1e6 is written as
    // 1000000, not in exponent form.
    EXPECT_EQ(Slurp(path), "a=1\n\nwyr.exclude_ports=\nwyr.stack_depth=-7\nwyr.span_limit=1000000");
    number.number = 1.5;
    // A fraction is kept as written: 1.5 becomes "1.5"; the key here need not be a known
    // directive.
    ASSERT_TRUE(INILine("x", number, line, error));
    EXPECT_EQ(line, "\nx=1.5");
}

// The line as written: the old unquoted form where PHP reads the text back unchanged, else
// double quotes with ", \ and $ escaped. What PHP then reads is checked end to end.
TEST(InstallerIniFilter, LineQuotesWhereNeeded)
{
    // line is the expected result including its leading line feed.
    struct {
        std::string value;
        const char *line; // nullptr: refused
    } cases[] = {
        {"", "\nx="},
        {"My App", "\nx=My App"},
        {"PHP-Application", "\nx=PHP-Application"},
        {"10.0.0.1", "\nx=10.0.0.1"},
        {"8080,8081", "\nx=8080,8081"},
        {"user@host.example:80/a+b", "\nx=user@host.example:80/a+b"},
        {"Shop (EU)", "\nx=\"Shop (EU)\""},
        {"Shop \"EU\"", "\nx=\"Shop \\\"EU\\\"\""},
        {"${HOME}", "\nx=\"\\${HOME}\""},
        {"a\\", "\nx=\"a\\\\\""},
        {"off", "\nx=\"off\""},
        {"a None b", "\nx=\"a None b\""},
        {"E_ALL", "\nx=\"E_ALL\""},
        {" pad", "\nx=\" pad\""},
        {"a\nb", nullptr},
        {"a\rb", nullptr},
        {std::string("a\0b", 3), nullptr},
        {std::string(65535 - 1, 'v'), nullptr}, // "x=" and the value: one byte over
    };
    // Accepted values must give the exact line; refused ones must leave line as it was and give a
    // reason.
    for (const auto &c : cases) {
        SettingValue v;
        v.kind = SettingValue::Text;
        v.text = c.value;
        // Pre-filling line proves that a refusal writes nothing into it.
        std::string line = "untouched", reason;
        bool ok = INILine("x", v, line, reason);
        if (c.line) {
            EXPECT_TRUE(ok) << c.value << ": " << reason;
            // Only the first 20 characters of the value are printed, keeping the message short for
            // the very long case.
            EXPECT_EQ(line, c.line) << c.value.substr(0, 20);
        } else {
            EXPECT_FALSE(ok) << c.value.substr(0, 20);
            EXPECT_EQ(line, "untouched");
            EXPECT_FALSE(reason.empty());
        }
    }
    // The longest accepted value: "x=" plus 65,533 bytes is a 65,535-byte line, and the leading
    // line feed brings the size to 65,536; one byte more is refused above.
    SettingValue longest;
    longest.kind = SettingValue::Text;
    longest.text = std::string(65535 - 2, 'v');
    std::string line, reason;
    EXPECT_TRUE(INILine("x", longest, line, reason)) << reason;
    EXPECT_EQ(line.size(), 1u + 65535u);
}

TEST(InstallerStoredFile, StringEscapes)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\t\b\f\x01\x1f\x7f", "\"\\t\\b\\f\\u0001\\u001f\x7f\""},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\\u2028para\\u2029\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"trunc\xc3", "\"trunc\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                       // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},            // surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // above U+10FFFF
        {"\x80", "\"\\ufffd\""},
    };
    for (const auto &c : cases) {
        // The whole output is compared, including the surrounding quotes.
        EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
    }
}

// php.install_path comes first, then agent_configuration with keys in byte order rather than
// insertion order; integers and whole numbers print without a fraction, and texts pass through
// JsonQuote.
TEST(InstallerStoredFile, EncodeOrderAndNumbers)
{
    ConfigInfo config;
    // The path is one text: the comma and blanks stay as given and are not split when encoding.
    config.PHPInstallationPath = "/opt/php/bin/php, /x";
    SettingValue v;
    v.kind = SettingValue::Integer;
    v.integer = 20022;
    config.PHPAgentConfiguration["wyr.data_port"] = v;
    v.kind = SettingValue::Number;
    // A Number holding 1000000 prints the same as the integer would.
    v.number = 1000000;
    config.PHPAgentConfiguration["wyr.span_limit"] = v;
    v.kind = SettingValue::Text;
    v.text = "php_wyr.dll";
    config.PHPAgentConfiguration["extension"] = v;
    v.text = "A&B";
    config.PHPAgentConfiguration["wyr.application_name"] = v;
    EXPECT_EQ(
        EncodeConfiguration(config),
        "{\"php.install_path\":\"/opt/php/bin/php, /x\",\"agent_configuration\":{\"extension\":\"php_wyr.dll\","
        "\"wyr.application_name\":\"A\\u0026B\",\"wyr.data_port\":20022,\"wyr.span_limit\":1000000}}");
    // A default ConfigInfo still produces both members: an empty path and an empty object.
    EXPECT_EQ(EncodeConfiguration(ConfigInfo()), "{\"php.install_path\":\"\",\"agent_configuration\":{}}");
}

// Each case starts from path "old" and extension "old.dll", decodes the text, then re-encodes to
// compare; anything the text cannot validly replace keeps its old value.
TEST(InstallerStoredFile, DecodeTakesOnlyKnownSafeMembers)
{
    struct {
        const char *name;
        std::string text;
        std::string path;
        // expected is the agent_configuration object cut out of the re-encoded text.
        std::string expected; // the re-encoded agent configuration
    } cases[] = {
        {"known members, numbers stay numbers",
         R"({"php.install_path":"/p","agent_configuration":{"wyr.span_limit":1000000,"wyr.data_port":"7","extension":"php_wyr.dll","wyr.stack_depth":1e6}})",
         "/p",
         R"({"extension":"php_wyr.dll","wyr.data_port":7,"wyr.span_limit":1000000,"wyr.stack_depth":1000000})"},
        {"integer directives take only what the command line takes, texts any text",
         R"({"agent_configuration":{"wyr.span_limit":"abc; x","wyr.stack_depth":"+5","wyr.data_port":" 5","wyr.status_port":"2147483648","wyr.track_errors":"","wyr.capture_pdo":"-1","wyr.capture_mysql":"1\n","wyr.capture_redis":2.5,"wyr.exclude_ports":"abc; x","wyr.include_ports":2.5,"wyr.application_group":5}})",
         "old",
         R"({"extension":"old.dll","wyr.application_group":5,"wyr.capture_pdo":-1,"wyr.exclude_ports":"abc; x","wyr.include_ports":2.5,"wyr.stack_depth":5})"},
        {"empty and unknown names ignored",
         R"({"agent_configuration":{"":"x","display_errors":"On","wyr.prune_intermediate_spans":1,"wyr.status_port":5}})",
         "old", R"({"extension":"old.dll","wyr.status_port":5})"},
        {"line breaks and NUL refused",
         R"({"php.install_path":"/a\n/b","agent_configuration":{"wyr.application_group":"a\nauto_prepend_file=x","wyr.include_ports":"1\r","wyr.exclude_ports":"\u0000"}})",
         "old", R"({"extension":"old.dll"})"},
        {"empty extension refused, other kinds refused, null keeps",
         R"({"php.install_path":null,"agent_configuration":{"extension":"","wyr.track_errors":true,"wyr.span_limit":[1],"wyr.stack_depth":{},"wyr.data_port":null}})",
         "old", R"({"extension":"old.dll"})"},
        {"wrong type of one member, the other still applied",
         R"({"php.install_path":5,"agent_configuration":{"wyr.data_port":1}})", "old",
         R"({"extension":"old.dll","wyr.data_port":1})"},
        {"agent_configuration not an object, path still applied",
         R"({"php.install_path":"","agent_configuration":[1]})", "", R"({"extension":"old.dll"})"},
        {"not JSON", R"({"php.install_path":"x",)", "old", R"({"extension":"old.dll"})"},
        {"not an object", R"(["x"])", "old", R"({"extension":"old.dll"})"},
        {"invalid UTF-8 is not JSON", "{\"php.install_path\":\"\xff\"}", "old", R"({"extension":"old.dll"})"},
        {"numbers outside the signed 32-bit range or with a fraction refused, the edges kept",
         R"({"agent_configuration":{"wyr.span_limit":1e300,"wyr.stack_depth":18446744073709551615,"wyr.data_port":-1e300,"wyr.status_port":2147483648,"wyr.track_errors":-2147483649,"wyr.method_threshold":9223372036854775807,"wyr.capture_pdo":2147483647,"wyr.capture_mysql":-2147483648,"wyr.capture_redis":2.5,"wyr.capture_http":2147483647.5}})",
         "old", R"({"extension":"old.dll","wyr.capture_mysql":-2147483648,"wyr.capture_pdo":2147483647})"},
    };
    for (const auto &c : cases) {
        ConfigInfo config;
        config.PHPInstallationPath = "old";
        SettingValue ext;
        ext.kind = SettingValue::Text;
        ext.text = "old.dll";
        config.PHPAgentConfiguration["extension"] = ext;
        // DecodeConfiguration updates config in place member by member: text that is not a JSON
        // object leaves everything, and a member of the wrong type or value leaves only that
        // member.
        DecodeConfiguration(c.text, config);
        EXPECT_EQ(config.PHPInstallationPath, c.path) << c.name;
        std::string encoded = EncodeConfiguration(config);
        // 22 is the length of "agent_configuration" with its quotes and colon, so the substring
        // starts at the object's brace; pop_back then drops the enclosing object's closing brace.
        std::string agent = encoded.substr(encoded.find("\"agent_configuration\":") + 22);
        agent.pop_back();
        EXPECT_EQ(agent, c.expected) << c.name;
    }
}

// Standard output and standard error arrive in one stream; the limits are milliseconds and bytes,
// and success means the program ran and exited with status 0.
TEST(InstallerPlatform, RunCapture)
{
    std::string output, error;
    EXPECT_TRUE(
        plat_run_capture("sh", {"-c", "echo out; echo err >&2; echo more"}, 5000, 1 << 20, output, error));
    EXPECT_EQ(output, "out\nerr\nmore\n");

    // Standard input is the null device: a program reading it ends at once.
    EXPECT_TRUE(plat_run_capture("sh", {"-c", "cat; echo read-done"}, 5000, 1 << 20, output, error));
    EXPECT_EQ(output, "read-done\n");

    // A nonzero exit fails and error names the status.
    EXPECT_FALSE(plat_run_capture("sh", {"-c", "echo x; exit 3"}, 5000, 1 << 20, output, error));
    EXPECT_EQ(error, "exit status 3");

    // A program that cannot start yields "cannot run" with the path and the system message.
    EXPECT_FALSE(plat_run_capture("/nonexistent/php", {"-i"}, 5000, 1 << 20, output, error));
    EXPECT_EQ(error, "cannot run /nonexistent/php: No such file or directory");
    // An empty program name fails as well; the message is not checked.
    EXPECT_FALSE(plat_run_capture("", {"-i"}, 5000, 1 << 20, output, error));

    // A program that never ends is killed at the limit, with what it started.
    auto start = std::chrono::steady_clock::now();
    // The background sleep shares the shell's output; returning in under five seconds shows the
    // call does not wait for it after the kill.
    EXPECT_FALSE(plat_run_capture("sh", {"-c", "sleep 30 & sleep 30"}, 1000, 1 << 20, output, error));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    // The lower bound shows the kill came at the 1000 ms limit, not earlier.
    EXPECT_GE(seconds, 0.9);
    EXPECT_NE(error.find("killed"), std::string::npos) << error;

    // Output past the cap: killed at once, long before the time limit, nothing kept.
    start = std::chrono::steady_clock::now();
    // yes writes without end; 1 << 20 is 1,048,576, the number shown in the message.
    EXPECT_FALSE(plat_run_capture("yes", {}, 30000, 1 << 20, output, error));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(error, "output longer than 1048576 bytes, killed");
    // Output over the cap is dropped entirely rather than cut to the cap.
    EXPECT_TRUE(output.empty());
    // Exactly at the cap is still whole output.
    EXPECT_TRUE(plat_run_capture("head", {"-c", "1048576", "/dev/zero"}, 30000, 1 << 20, output, error))
        << error;
    // Exactly 1,048,576 bytes is accepted whole; only one byte more counts as over.
    EXPECT_EQ(output.size(), 1048576u);
}

// The installer removes only what it put there; a root shared with others (an installer
// copied to /usr/local/bin) keeps everything else.
TEST(InstallerFolders, RemovesOnlyItsOwnFiles)
{
    // currentDirectory is global and the removal functions work from it, so it is saved here and
    // restored at the end.
    TempDir dir;
    std::string saved = currentDirectory;
    char cwd[4096];
    // The working folder is saved as well, because the first case changes into root/bin.
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));

    // Unknown own path: the paths would resolve against the working folder; nothing goes.
    std::string root = dir.path + "/root";
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/conf");
    Spit(root + "/conf/configuration.json", "{}");
    ASSERT_EQ(chdir((root + "/bin").c_str()), 0);
    // With currentDirectory empty, paths resolved against the working folder root/bin would reach
    // root/conf; the configuration file must survive.
    currentDirectory = "";
    RemoveCreatedFolders();
    EXPECT_TRUE(fs::exists(root + "/conf/configuration.json"));
    ASSERT_EQ(chdir(cwd), 0);

    // A shared root: own files go, foreign ones and their folders stay.
    std::string shared = dir.path + "/usr-local";
    // A shared prefix: only files named php_wyr followed by digits, with or without _ts, in lib or
    // its subfolders, conf/configuration.json, logs and update belong to the installer.
    for (const char *d : {"/bin", "/lib/x64", "/lib/x86", "/lib/python3", "/conf", "/logs", "/update"}) {
        fs::create_directories(shared + d);
    }
    for (const char *f :
         {"/bin/tool", "/lib/x64/php_wyr20220829_ts.dll", "/lib/x64/libfoo.so",
          "/lib/x86/php_wyr20170718.dll", "/lib/php_wyr20230831.dll", "/lib/php_wyr.dll", "/lib/php_wyrX.dll",
          "/lib/python3/site.py", "/conf/configuration.json", "/conf/other.json", "/logs/install.log"}) {
        Spit(shared + f, "x");
    }
    // A folder with the name of a build file is not a file, so it must stay.
    fs::create_directory(shared + "/lib/x64/php_wyr20210902.dll"); // a folder with a build's name
    // Both removal steps work from the parent of currentDirectory, which here is the shared root.
    currentDirectory = shared + "/bin";
    RemoveCreatedFolders();
    RemoveBundledFolders();
    // lib/x86 goes because its only file was removed; logs and update go with their contents.
    for (const char *gone : {"/lib/x64/php_wyr20220829_ts.dll", "/lib/x86/php_wyr20170718.dll", "/lib/x86",
                             "/lib/php_wyr20230831.dll", "/conf/configuration.json", "/logs", "/update"}) {
        EXPECT_FALSE(fs::exists(shared + gone)) << gone;
    }
    // Names that do not match the pattern, foreign files and folders holding them all remain, such
    // as lib/x64 with libfoo.so.
    for (const char *kept : {"/bin/tool", "/lib/x64/libfoo.so", "/lib/php_wyr.dll", "/lib/php_wyrX.dll",
                             "/lib/python3/site.py", "/conf/other.json", "/lib/x64/php_wyr20210902.dll"}) {
        EXPECT_TRUE(fs::exists(shared + kept)) << kept;
    }

    // The installer's own root: everything goes.
    for (const char *d : {"/bin", "/lib/x64", "/conf", "/logs"}) {
        fs::create_directories(root + d);
    }
    Spit(root + "/lib/x64/php_wyr20220829.dll", "x");
    Spit(root + "/logs/install.log", "x");
    currentDirectory = root + "/bin";
    RemoveCreatedFolders();
    RemoveBundledFolders();
    // root itself remains but must have nothing left in it.
    EXPECT_TRUE(fs::is_empty(root)) << root;

    // Restores the global; the working folder was already restored after the first case.
    currentDirectory = saved;
}

} // namespace

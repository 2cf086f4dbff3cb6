/*
 * Holds the installer's fixed tables. Each row of the settings table ties one php.ini directive to
 * its command-line keys, its environment names and the kind of value it takes. Each count is taken
 * from the size of its array, so it follows the array when entries are added or removed. The
 * supported API numbers are loaded into the set that every probed PHP is checked against. The
 * removal texts decide which php.ini lines uninstall deletes, and DefaultPHPPathsWindows builds
 * the ordered list of PHP executables to probe.
 */
#include "constants.h"

// Builds a row for a directive with one long key, one short key and one environment name, of kind
// KindInteger; the third key slot and the other two environment slots are nullptr, which marks
// them unused.
#define ROW_INT(name, lk, sk, env, label)                                    \
    {                                                                        \
        name, {lk, sk, nullptr}, {env, nullptr, nullptr}, KindInteger, label \
    }
// The same row shape as ROW_INT, but of kind KindText, so the value is kept as text.
#define ROW_TEXT(name, lk, sk, env, label)                                \
    {                                                                     \
        name, {lk, sk, nullptr}, {env, nullptr, nullptr}, KindText, label \
    }

// Rows that need more than one long key, more than one environment name or a special kind are
// written out in full. The license key row takes three keys and three environment names. The last
// row has a nullptr directive: it carries the PHP install path list, which is not written to
// php.ini. In all there are 33 rows, 32 of them directives.
const SettingRow settingRows[] = {
    ROW_INT("wyr.additional_buffer", "-wyr.additional_buffer", "-waa", "WYR_ADDITIONAL_BUFFER",
            "Addtional buffer"),
    {"wyr.application_name",
     {"-wyr.application_name", "-wab", nullptr},
     {"WYR_APPLICATION_NAME", nullptr, nullptr},
     KindApplicationName,
     "Application name"},
    ROW_INT("wyr.capture_cassandra", "-wyr.capture_cassandra", "-wac", "WYR_CAPTURE_CASSANDRA",
            "Capture CASSANDRA"),
    ROW_INT("wyr.capture_clirequest", "-wyr.capture_clirequest", "-wad", "WYR_CAPTURE_CLIREQUEST",
            "Capture CLI request"),
    ROW_INT("wyr.capture_distributed_trace", "-wyr.capture_distributed_trace", "-wae",
            "WYR_CAPTURE_DISTRIBUTED_TRACE", "Distributed tracing"),
    ROW_INT("wyr.capture_http", "-wyr.capture_http", "-waf", "WYR_CAPTURE_HTTP", "Capture HTTP"),
    ROW_INT("wyr.capture_memcached", "-wyr.capture_memcached", "-wag", "WYR_CAPTURE_MEMCACHED",
            "Capture MEMCACHED"),
    ROW_INT("wyr.capture_mssql", "-wyr.capture_mssql", "-wah", "WYR_CAPTURE_MSSQL", "Capture MSSQL"),
    ROW_INT("wyr.capture_mysql", "-wyr.capture_mysql", "-wai", "WYR_CAPTURE_MYSQL", "Capture MYSQL"),
    ROW_INT("wyr.capture_oracle", "-wyr.capture_oracle", "-waj", "WYR_CAPTURE_ORACLE", "Capture ORACLE"),
    ROW_INT("wyr.capture_pdo", "-wyr.capture_pdo", "-wak", "WYR_CAPTURE_PDO", "Capture PDO"),
    ROW_INT("wyr.capture_postgres", "-wyr.capture_postgres", "-wal", "WYR_CAPTURE_POSTGRES",
            "Capture POSTGRES"),
    ROW_INT("wyr.capture_redis", "-wyr.capture_redis", "-wam", "WYR_CAPTURE_REDIS", "Capture REDIS"),
    ROW_INT("wyr.data_port", "-wyr.data_port", "-wan", "WYR_DATA_PORT", "Data port"),
    ROW_INT("wyr.enable_auto_rum", "-wyr.enable_auto_rum", "-wao", "WYR_ENABLE_AUTO_RUM", "Enable auto rum"),
    ROW_INT("wyr.method_threshold", "-wyr.method_threshold", "-wap", "WYR_METHOD_THRESHOLD",
            "Method threshold"),
    ROW_TEXT("wyr.remote_exporter_hostname", "-wyr.remote_exporter_hostname", "-waq",
             "WYR_REMOTE_EXPORTER_HOSTNAME", "Remote exporter hostname"),
    ROW_TEXT("wyr.remote_exporter_ip", "-wyr.remote_exporter_ip", "-waz", "WYR_REMOTE_EXPORTER_IP",
             "Remote exporter ip"),
    ROW_INT("wyr.stack_depth", "-wyr.stack_depth", "-war", "WYR_STACK_DEPTH", "Stack depth"),
    ROW_INT("wyr.status_port", "-wyr.status_port", "-was", "WYR_STATUS_PORT", "Status port"),
    ROW_INT("wyr.track_errors", "-wyr.track_errors", "-wat", "WYR_TRACK_ERRORS", "Track errors"),
    ROW_INT("wyr.track_exceptions", "-wyr.track_exceptions", "-wau", "WYR_TRACK_EXCEPTIONS",
            "Track exceptions"),
    ROW_INT("wyr.track_zend_execute", "-wyr.track_zend_execute", "-wav", "WYR_TRACK_ZEND_EXECUTE",
            "Track zend execute"),
    ROW_INT("wyr.track_zend_execute_internal", "-wyr.track_zend_execute_internal", "-waw",
            "WYR_TRACK_ZEND_EXECUTE_INTERNAL", "Track zend execute internal"),
    ROW_INT("wyr.hostlicense_apply", "-wyr.hostlicense_apply", "-wax", "WYR_HOSTLICENSE_APPLY",
            "Host license apply"),
    ROW_TEXT("wyr.application_group", "-wyr.application_group", "-way", "WYR_APPLICATION_GROUP",
             "Application group"),
    ROW_INT("wyr.span_limit", "-wyr.span_limit", "-wba", "WYR_SPAN_LIMIT", "Span limit"),
    ROW_TEXT("wyr.exclude_ports", "-wyr.exclude_ports", "-wbb", "WYR_EXCLUDE_PORTS", "Excluded ports"),
    ROW_TEXT("wyr.include_ports", "-wyr.include_ports", "-wbc", "WYR_INCLUDE_PORTS", "Included ports"),
    {"wyr.license_key",
     {"-license.key", "-lk", "-wyr.license_key"},
     {"ORVK_LICENSE_KEY", "DORNVALE_LICENSE_KEY", "WYR_LICENSE_KEY"},
     KindAccountKey,
     "License key"},
    ROW_INT("wyr.capture_httpcall_metadata", "-wyr.capture_httpcall_metadata", "-wbd",
            "WYR_CAPTURE_HTTPCALL_METADATA", "Capture HTTP Call Metadata"),
    ROW_TEXT("wyr.use_static_port", "-wyr.use_static_port", "-wbe", "WYR_USE_STATIC_PORT", "Use static port"),
    {nullptr,
     {"-php.install_path", nullptr, nullptr},
     {"PHP_INSTALL_PATH", nullptr, nullptr},
     KindPathList,
     "PHP install path"},
};
// Total array size divided by the size of one row, which gives 33 here; loops over the table must
// stop at this count rather than at a nullptr directive, because the path-list row also has one.
const size_t settingRowCount = sizeof(settingRows) / sizeof(settingRows[0]);

// Compared as strings with the API value read from each probed PHP. The same value is also part of
// the build file looked for: AgentLibrarySource turns the API plus thread safety into
// php_wyr<API>.dll or php_wyr<API>_ts.dll.
const char *const supportedAPINumbers[] = {
    "20151012", "20160303", "20170718", "20180731", "20190902", "20200930",
    "20210902", "20220829", "20230831", "20240924", "20250925",
};
const size_t supportedAPINumberCount = sizeof(supportedAPINumbers) / sizeof(supportedAPINumbers[0]);

// The two extension lines come first, then the names of all 32 directives in the settings table.
// ClearINIFile passes the whole list at once, so uninstall strips these lines whatever the run's
// own configuration holds; install instead builds its list from the settings of the current run.
const char *const uninstallRemovalTexts[] = {
    "extension=wyr.so",
    "extension=php_wyr.dll",
    "wyr.additional_buffer",
    "wyr.application_name",
    "wyr.capture_cassandra",
    "wyr.capture_clirequest",
    "wyr.capture_distributed_trace",
    "wyr.capture_http",
    "wyr.capture_memcached",
    "wyr.capture_mssql",
    "wyr.capture_mysql",
    "wyr.capture_oracle",
    "wyr.capture_pdo",
    "wyr.capture_postgres",
    "wyr.capture_redis",
    "wyr.data_port",
    "wyr.enable_auto_rum",
    "wyr.method_threshold",
    "wyr.remote_exporter_hostname",
    "wyr.remote_exporter_ip",
    "wyr.stack_depth",
    "wyr.status_port",
    "wyr.track_errors",
    "wyr.track_exceptions",
    "wyr.track_zend_execute",
    "wyr.track_zend_execute_internal",
    "wyr.hostlicense_apply",
    "wyr.application_group",
    "wyr.span_limit",
    "wyr.exclude_ports",
    "wyr.include_ports",
    "wyr.use_static_port",
    "wyr.license_key",
    "wyr.capture_httpcall_metadata",
};
const size_t uninstallRemovalTextCount = sizeof(uninstallRemovalTexts) / sizeof(uninstallRemovalTexts[0]);

// Each base folder is combined with each version folder below, which gives 4 × 11 = 44 candidate
// paths.
static const char *const phpBaseFolders[] = {
    "C:\\Program Files\\PHP",
    "C:\\Program Files (x86)\\PHP",
    "C:\\Program Files\\IIS Express\\PHP",
    "C:\\Program Files (x86)\\IIS Express\\PHP",
};

static const char *const phpVersionFolders[] = {
    "v7.0", "v7.1", "v7.2", "v7.3", "v7.4", "v8.0", "v8.1", "v8.2", "v8.3", "v8.4", "v8.5",
};

// Probed in list order: the bare "php" first, then the XAMPP path, then the 44 combined paths, 46
// in all. The user's own paths are appended after these later in the run.
std::vector<std::string> DefaultPHPPathsWindows()
{
    std::vector<std::string> paths;
    paths.push_back("php");
    paths.push_back("C:\\xampp\\php\\php");
    for (const char *base : phpBaseFolders) {
        for (const char *version : phpVersionFolders) {
            // For example, "C:\\Program Files\\PHP" and "v8.3" give C:\Program Files\PHP\v8.3\php.
            paths.push_back(std::string(base) + "\\" + version + "\\php");
        }
    }
    return paths;
}

// The configuration key whose entry UpdateINIFile matches as "extension=<value>". Matching on the
// value means removing it does not touch other extension lines in php.ini.
const char *const extensionSettingName = "extension";
// The fixed name the library gets in every extension directory. SetExtensionName also stores it as
// the value of the extension setting, so php.ini loads exactly the file that gets copied.
const char *const agentLibraryName = "php_wyr.dll";
const char *const restartBoxRule =
    "---------------------------------------------------------------------------------";
const char *const restartBoxText = "|\t Note: Restart your Webserver and FastCGI Process Manager (FPM) \t|";
const char *const missingLibraryNote = "No agent library for %s [%s not found]";
// Printed by StartInstallation only when no PHP was handled, no library was missing and no setting
// was refused.
const char *const noSupportedPHPNote =
    "\nNote:\n-----\n 1. No supported PHP versions found\n"
    " 2. If your PHP installation is located in a non default path, try setting php installation path during "
    "agent installation\n";

/* A probe that has not answered by then is killed, so one broken PHP cannot stop the run. */
const int probeTimeoutMs = 60 * 1000;
/* A real `php -i` writes well under 1 MiB; a probe flooding its output is killed at this cap. */
const size_t probeOutputCap = 4 * 1024 * 1024;
// The pause in seconds at the end of install and uninstall, before control returns.
const int operationWaitSeconds = 3;

/*
 * The operations: install, configure, uninstall and remove_bundled, and the two roads
 * over the candidate PHP executables.
 */
#include "installer.h"
#include "configuration.h"
#include "constants.h"
#include "logger.h"
#include "platform.h"
#include "utilityfunctions.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

// The folder of the running executable, or empty when its path cannot be found. InstallRootPath
// resolves against it, and the folder removals refuse to run while it is empty.
std::string currentDirectory;
StringSet supportedPHPVersions;
// Extension directories already handled in this run, whether they succeeded or failed. A second
// candidate that resolves to the same PHP is skipped, and StartInstallation uses an empty set to
// mean that no PHP was edited.
StringSet installedVersions;
ConfigInfo configurationInformation;
// Built during static initialisation. append_install_paths adds to the end of it, so the default
// paths are always probed before the user's paths.
std::vector<std::string> defaultPHPPathsWindows = DefaultPHPPathsWindows();
StringSet cliConfigurationKeyList;
StringSet envConfigurationKeyList;
// Set by any step that fails; RunInstaller turns it into ExitStepFailed.
bool stepFailed = false;
// When set, install edits no php.ini at all and does not print the note about no supported PHP.
bool settingRefused = false;
/* Set when a supported PHP was skipped for want of its library: the console then names it
   instead of saying that no supported PHP was found. */
static bool missingLibrary = false;

// Goes one level up from the executable's folder. For example, {"conf","configuration.json"} joins
// currentDirectory, "..", "conf" and "configuration.json".
std::string InstallRootPath(std::initializer_list<std::string> names)
{
    std::vector<std::string> parts;
    parts.push_back("..");
    parts.insert(parts.end(), names.begin(), names.end());
    return JoinPath(currentDirectory, parts);
}

void SetCurrentDirectory()
{
    std::string exe = plat_executable_path();
    currentDirectory = exe.empty() ? std::string() : fs::path(exe).parent_path().string();
}

void GenerateSupportedPHPVersions()
{
    supportedPHPVersions.clear();
    for (size_t i = 0; i < supportedAPINumberCount; i++) {
        supportedPHPVersions.insert(supportedAPINumbers[i]);
    }
}

// Stored before the stored file, the environment and the command line are read, so any of them
// that sets "extension" is applied after this default.
void SetExtensionName()
{
    SettingValue v;
    v.kind = SettingValue::Text;
    v.text = agentLibraryName;
    configurationInformation.PHPAgentConfiguration[extensionSettingName] = v;
}

// Flushes after each line so that the console shows it before the next slow probe starts.
static void print_line(const std::string &text)
{
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static void print_restart_box()
{
    print_line(restartBoxRule);
    print_line(restartBoxText);
    print_line(restartBoxRule);
}

// The comma-separated user paths go after the defaults; an empty setting adds nothing.
static void append_install_paths()
{
    if (configurationInformation.PHPInstallationPath.empty()) {
        return;
    }
    for (const std::string &path : ParseCommaSeparatedPaths(configurationInformation.PHPInstallationPath)) {
        defaultPHPPathsWindows.push_back(path);
    }
}

// Shared by install (copylibrary true) and configure (false). The stored file is written even when
// a setting was refused. For each candidate the checks run in order: probe, supported API,
// directory not yet handled, a loaded php.ini, library present. Any failed check skips only that
// candidate.
void WindowsInstallation(bool copylibrary)
{
    WriteInstallConfiguration(configurationInformation);
    if (settingRefused) {
        LogMessage("No php.ini is edited [a setting was refused, see above]");
        stepFailed = true;
        return;
    }
    append_install_paths();
    for (const std::string &candidate : defaultPHPPathsWindows) {
        PHPInfo info;
        std::string error;
        if (!GetPHPInfo(candidate, info, error)) {
            LogMessage("Cannot get phpinfo [%s]", error.c_str());
            continue;
        }
        if (!supportedPHPVersions.count(info.API)) {
            LogMessage("PHP version [%s] is not supported", info.API.c_str());
            continue;
        }
        // Keyed by extension directory, so two executable paths of one PHP get a single edit.
        if (installedVersions.count(info.ExtensionDirectory)) {
            LogMessage("Agent already loaded [%s]", info.ExtensionDirectory.c_str());
            continue;
        }
        /* Editing a file named "(none)" in the working folder would configure nothing. */
        if (HasNoConfigurationFile(info)) {
            LogMessage("No loaded php.ini for %s [%s], skipped", candidate.c_str(),
                       info.ConfigurationFile.c_str());
            continue;
        }
        std::string source = AgentLibrarySource(info);
        std::string target = AgentLibraryTarget(info);
        /* php.ini is never pointed at a library that is not there: install needs the matching
           build, configure the library an earlier install put in the extension folder. */
        const std::string &library = copylibrary ? source : target;
        std::error_code ec;
        // A filesystem error is treated the same as a missing file.
        if (!fs::is_regular_file(library, ec)) {
            LogMessage("No agent library %s for %s, skipped", library.c_str(), candidate.c_str());
            print_line(StringPrintf(missingLibraryNote, candidate.c_str(), library.c_str()));
            missingLibrary = true;
            stepFailed = true;
            continue;
        }
        print_line(candidate);
        // php.ini is edited before the copy. Either failure sets stepFailed, yet the directory is
        // still recorded below, so no later candidate retries it.
        if (!UpdateINIFile(info.ConfigurationFile)) {
            stepFailed = true;
        }
        if (copylibrary && !CopyAgentLibrary(source, target)) {
            stepFailed = true;
        }
        installedVersions.insert(info.ExtensionDirectory);
    }
}

// Unlike install, it makes no supported-API check and no library check: any PHP with a loaded
// php.ini is cleared.
void WindowsUninstallation()
{
    append_install_paths();
    for (const std::string &candidate : defaultPHPPathsWindows) {
        PHPInfo info;
        std::string error;
        if (!GetPHPInfo(candidate, info, error)) {
            LogMessage("Cannot get phpinfo [%s]", error.c_str());
            continue;
        }
        if (installedVersions.count(info.ExtensionDirectory)) {
            LogMessage("Agent already removed [%s]", info.ExtensionDirectory.c_str());
            continue;
        }
        if (HasNoConfigurationFile(info)) {
            LogMessage("No loaded php.ini for %s [%s], skipped", candidate.c_str(),
                       info.ConfigurationFile.c_str());
            continue;
        }
        print_line(candidate);
        if (!ClearINIFile(info.ConfigurationFile)) {
            stepFailed = true;
        }
        // A library that is not there counts as removed, so this fails only on a real removal
        // error.
        if (!RemoveAgentLibrary(AgentLibraryTarget(info))) {
            stepFailed = true;
        }
        installedVersions.insert(info.ExtensionDirectory);
    }
}

// Prints the restart box when at least one PHP was handled. Otherwise it prints the
// no-supported-PHP note, unless a missing library or a refused setting already explains the
// result.
void StartInstallation()
{
    LogMessage("Installation started");
    WindowsInstallation(true);
    if (!installedVersions.empty()) {
        print_restart_box();
    } else if (!missingLibrary && !settingRefused) {
        fputs(noSupportedPHPNote, stdout);
        fflush(stdout);
    }
    plat_sleep_seconds(operationWaitSeconds);
}

void UpdateINI()
{
    LogMessage("Updating INI configurations");
    WindowsInstallation(false);
    print_restart_box();
}

void StartUninstallation()
{
    LogMessage("Uninstallation started");
    WindowsUninstallation();
    // Runs after every php.ini has been cleared.
    RemoveCreatedFolders();
    print_restart_box();
    plat_sleep_seconds(operationWaitSeconds);
}

struct Operation {
    const char *word;
    void (*run)();
};

// The first argument is compared with each word; a word that matches none runs nothing.
static const Operation operations[] = {
    {"install", StartInstallation},
    {"configure", UpdateINI},
    {"uninstall", StartUninstallation},
    {"remove_bundled", RemoveBundledFolders},
};

// The settings are applied in this order: the default extension value, the stored file, the
// environment, then the command line. With no arguments only the logger is started and stopped,
// and the result is ExitSuccess.
int RunInstaller(int argc, char **argv)
{
    SetCurrentDirectory();
    GenerateConfigurationKeyList();
    GenerateSupportedPHPVersions();
    StartLogger();
    installedVersions.clear();
    configurationInformation.PHPAgentConfiguration.clear();
    if (argc > 1) {
        std::vector<std::string> args(argv + 1, argv + argc);
        SetExtensionName();
        ReadInstallConfiguration(configurationInformation);
        UpdatePHPConfigurationFromENV();
        UpdatePHPConfigurationFromCLI(args);
        for (const Operation &op : operations) {
            if (args[0] == op.word) {
                op.run();
                break;
            }
        }
    }
    StopLogger();
    return stepFailed ? ExitStepFailed : ExitSuccess;
}

/*
 * Deployment: the matching build of the extension goes into each PHP's extension
 * directory as php_wyr.dll; uninstall deletes it. Also the removal of the installer's
 * own folders.
 */
#include "constants.h"
#include "installer.h"
#include "logger.h"
#include "utilityfunctions.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string AgentLibrarySource(const PHPInfo &info)
{
    std::string name = "php_wyr" + info.API + (info.ThreadSafety == "enabled" ? "_ts" : "") + ".dll";
    return InstallRootPath({ "lib", info.Architecture, name });
}

std::string AgentLibraryTarget(const PHPInfo &info)
{
    return JoinPath(info.ExtensionDirectory, { agentLibraryName });
}

bool CopyAgentLibrary(const std::string &source, const std::string &target)
{
    std::error_code ec;
    bool hadOld = fs::exists(fs::symlink_status(target, ec));
    if (!hadOld) {
        LogMessage("Remove old lib failed [remove %s: %s]", target.c_str(),
                   std::make_error_code(std::errc::no_such_file_or_directory).message().c_str());
    }
    /* Copied beside the target and renamed over it: a PHP starting meanwhile never loads half a file. */
    std::string temp = target + ".wyr-new";
    std::string error;
    if (!CopyFile(source, temp, error)) {
        fs::remove(temp, ec);
        LogMessage("Copying to %s failed [%s]", target.c_str(), error.c_str());
        return false;
    }
    fs::rename(temp, target, ec);
    if (ec) {
        std::string reason = ec.message();
        std::error_code ignored;
        fs::remove(temp, ignored);
        if (hadOld) {
            LogMessage("Remove old lib failed [%s]", reason.c_str());
        }
        LogMessage("Copying to %s failed [%s]", target.c_str(), reason.c_str());
        return false;
    }
    if (hadOld) {
        LogMessage("Remove old lib successful");
    }
    LogMessage("Copied %s to %s successfully", source.c_str(), target.c_str());
    return true;
}

bool RemoveAgentLibrary(const std::string &path)
{
    LogMessage("Removing agent library %s", path.c_str());
    std::error_code ec;
    if (!fs::remove(path, ec)) {
        if (ec) {
            LogMessage("Cannot remove %s [%s]", path.c_str(), ec.message().c_str());
            return false;
        }
        /* Nothing to remove is not a failure: this PHP never had the agent's file. */
        LogMessage("Cannot remove %s [%s]", path.c_str(),
                   std::make_error_code(std::errc::no_such_file_or_directory).message().c_str());
        return true;
    }
    LogMessage("Successfully removed %s", path.c_str());
    return true;
}

/* Deletes folders only under a root that is plainly the installer's own. */
static bool install_root_is_own()
{
    if (currentDirectory.empty()) {
        LogMessage("Not removing folders [the installer's own path is unknown]");
        return false;
    }
    std::error_code ec;
    std::string root = InstallRootPath({});
    if (!fs::is_directory(InstallRootPath({ "lib" }), ec) && !fs::is_directory(InstallRootPath({ "conf" }), ec)) {
        LogMessage("Not removing folders [%s holds neither lib nor conf]", root.c_str());
        return false;
    }
    return true;
}

static void remove_folders(std::initializer_list<const char *> names)
{
    if (!install_root_is_own()) {
        return;
    }
    for (const char *name : names) {
        std::string path = InstallRootPath({ name });
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            LogMessage("Cannot remove %s [%s]", path.c_str(), ec.message().c_str());
        } else {
            LogMessage("Removed %s successfully", path.c_str());
        }
    }
}

void RemoveBundledFolders()
{
    LogMessage("Removing bundled folders");
    remove_folders({ "bin", "lib" });
}

void RemoveCreatedFolders()
{
    LogMessage("Removing created folders");
    remove_folders({ "conf", "update", "logs" });
}

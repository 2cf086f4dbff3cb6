/*
 * Deployment: the matching build of the extension goes into each PHP's extension
 * directory as php_wyr.dll; uninstall deletes it. Also the removal of the installer's
 * own folders.
 */
#include "constants.h"
#include "installer.h"
#include "logger.h"
#include "platform.h"
#include "utilityfunctions.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string AgentLibrarySource(const PHPInfo &info)
{
    std::string name = "php_wyr" + info.API + (info.ThreadSafety == "enabled" ? "_ts" : "") + ".dll";
    return InstallRootPath({"lib", info.Architecture, name});
}

std::string AgentLibraryTarget(const PHPInfo &info)
{
    return JoinPath(info.ExtensionDirectory, {agentLibraryName});
}

bool CopyAgentLibrary(const std::string &source, const std::string &target)
{
    std::error_code ec;
    bool hadOld = fs::exists(fs::symlink_status(target, ec));
    if (!hadOld) {
        LogMessage("Remove old lib failed [remove %s: %s]", target.c_str(),
                   std::make_error_code(std::errc::no_such_file_or_directory).message().c_str());
    }
    /* Renamed over the target: a PHP starting meanwhile never loads half a file, and a copy
       that fails leaves the old file where it was. */
    std::string error;
    if (!CopyFile(source, target, error)) {
        if (hadOld) {
            LogMessage("Remove old lib skipped [%s is kept: the new one was not copied]", target.c_str());
        }
        LogMessage("Copying to %s failed [%s]", target.c_str(), error.c_str());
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

/* Without its own path every path under the root would resolve against the working folder. */
static bool install_root_is_known()
{
    if (currentDirectory.empty()) {
        LogMessage("Not removing folders [the installer's own path is unknown]");
        return false;
    }
    return true;
}

/* Removes one file the installer put there; a missing one is nothing to do, a link or folder
   of that name is not its own. */
static void remove_own_file(const std::string &path)
{
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) {
        return;
    }
    if (!fs::is_regular_file(st)) {
        LogMessage("Not removing %s [not a regular file]", path.c_str());
        return;
    }
    if (!fs::remove(path, ec) && ec) {
        LogMessage("Cannot remove %s [%s]", path.c_str(), ec.message().c_str());
        return;
    }
    LogMessage("Removed %s successfully", path.c_str());
}

/* Removes a folder only when nothing is left in it; what others put there stays. */
static void remove_folder_if_empty(const std::string &path)
{
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) {
        LogMessage("Removed %s successfully", path.c_str());
        return;
    }
    if (!fs::is_directory(st)) {
        LogMessage("Not removing %s [not a folder]", path.c_str());
        return;
    }
    size_t entries = 0;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        entries++;
    }
    if (entries > 0) {
        LogMessage("Not removing %s [it holds %zu entries the installer did not put there]", path.c_str(),
                   entries);
        return;
    }
    if (!fs::remove(path, ec) && ec) {
        LogMessage("Cannot remove %s [%s]", path.c_str(), ec.message().c_str());
        return;
    }
    LogMessage("Removed %s successfully", path.c_str());
}

/* A build the installer ships: "php_wyr", the engine API number, "_ts" or not, ".dll". */
static bool is_build_name(const std::string &name)
{
    static const std::string prefix = "php_wyr", suffix = ".dll", ts = "_ts";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.size() > ts.size() && middle.compare(middle.size() - ts.size(), ts.size(), ts) == 0) {
        middle.resize(middle.size() - ts.size());
    }
    return !middle.empty() && middle.find_first_not_of("0123456789") == std::string::npos;
}

/* The builds directly in `folder`, each a regular file with a build's name. */
static void remove_builds_in(const std::string &folder)
{
    std::error_code ec;
    std::vector<std::string> builds;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (is_build_name(it->path().filename().string()) &&
            it->symlink_status(ignored).type() == fs::file_type::regular) {
            builds.push_back(it->path().string());
        }
    }
    for (const std::string &build : builds) {
        remove_own_file(build);
    }
}

void RemoveBundledFolders()
{
    LogMessage("Removing bundled folders");
    if (!install_root_is_known()) {
        return;
    }
    /* The running executable, as long as it lies in the folder the root was taken from. */
    std::string self = plat_executable_path();
    if (!self.empty()) {
        std::string own = JoinPath(currentDirectory, {fs::path(self).filename().string()});
        std::error_code ec;
        if (fs::equivalent(own, self, ec)) {
            remove_own_file(own);
        }
    }
    remove_folder_if_empty(InstallRootPath({"bin"}));

    /* lib holds the builds, directly or in one folder per architecture. */
    std::string lib = InstallRootPath({"lib"});
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(lib, ec))) {
        remove_builds_in(lib);
        std::vector<std::string> architectures;
        for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ignored;
            if (it->symlink_status(ignored).type() == fs::file_type::directory) {
                architectures.push_back(it->path().string());
            }
        }
        for (const std::string &folder : architectures) {
            remove_builds_in(folder);
            remove_folder_if_empty(folder);
        }
    }
    remove_folder_if_empty(lib);
}

void RemoveCreatedFolders()
{
    LogMessage("Removing created folders");
    if (!install_root_is_known()) {
        return;
    }
    remove_own_file(InstallRootPath({"conf", "configuration.json"}));
    remove_folder_if_empty(InstallRootPath({"conf"}));
    remove_folder_if_empty(InstallRootPath({"update"}));
    remove_own_file(InstallRootPath({"logs", "install.log"}));
    remove_folder_if_empty(InstallRootPath({"logs"}));
}

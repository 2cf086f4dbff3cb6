/*
 * The installer's operations and the state of one run. The concerns live in their own
 * files: settings intake (settings_intake.cpp), PHP discovery (php_discovery.cpp),
 * php.ini editing (ini_editing.cpp), deployment and folders (deployment.cpp), and the
 * operations themselves (installer.cpp).
 */
#ifndef INSTALLER_INSTALLER_H
#define INSTALLER_INSTALLER_H

#include "datatypes.h"

#include <initializer_list>
#include <string>
#include <vector>

/* ---- state of the run ---- */
extern std::string currentDirectory;
extern StringSet supportedPHPVersions;
extern StringSet installedVersions;
extern ConfigInfo configurationInformation;
extern std::vector<std::string> defaultPHPPathsWindows;
extern StringSet cliConfigurationKeyList;
extern StringSet envConfigurationKeyList;
/* Set when a step failed for a PHP that was handled; the run then ends with ExitStepFailed. */
extern bool stepFailed;
/* Set when a setting's text was refused because php.ini cannot carry it: no php.ini is then
   edited, rather than written without what the user gave. */
extern bool settingRefused;

/* A path under the install root (the parent of currentDirectory), normalised lexically. */
std::string InstallRootPath(std::initializer_list<std::string> names);

/* ---- operations ---- */
int RunInstaller(int argc, char **argv);
void SetCurrentDirectory();
void GenerateSupportedPHPVersions();
void SetExtensionName();
void StartInstallation();
void UpdateINI();
void StartUninstallation();
void WindowsInstallation(bool copylibrary);
void WindowsUninstallation();

/* ---- settings intake ---- */
void GenerateConfigurationKeyList();
void SetPHPConfiguration(const std::string &key, const std::string &value);
void UpdatePHPConfigurationFromENV();
void UpdatePHPConfigurationFromCLI(const std::vector<std::string> &args);
bool IsValidCLIKey(const std::string &arg);
bool IsValidCLIValue(const std::string &arg);

/* ---- PHP discovery ---- */
bool GetPHPInfo(const std::string &candidate, PHPInfo &info, std::string &error);
PHPInfo ParsePHPInfo(const std::string &output);
std::string TrimPHPInfo(const std::string &line, const std::string &prefix);
std::vector<std::string> ParseCommaSeparatedPaths(const std::string &text);
/* True when PHP reported no loaded php.ini. */
bool HasNoConfigurationFile(const PHPInfo &info);

/* ---- php.ini editing; true when the file was written as intended ---- */
/* The line "\nname=value" as PHP reads back the value unchanged (quoted where needed); false with
   the reason when php.ini cannot carry it. */
bool INILine(const std::string &name, const SettingValue &value, std::string &line, std::string &reason);
bool UpdateINIFile(const std::string &path);
bool ClearINIFile(const std::string &path);

/* ---- deployment and folders ---- */
std::string AgentLibrarySource(const PHPInfo &info);
std::string AgentLibraryTarget(const PHPInfo &info);
bool CopyAgentLibrary(const std::string &source, const std::string &target);
/* True also when there was no file to remove. */
bool RemoveAgentLibrary(const std::string &path);
void RemoveBundledFolders();
void RemoveCreatedFolders();

#endif

/*
 * The stored settings file conf/configuration.json: kept between runs so that settings
 * given once stay for later install and configure runs.
 */
#ifndef INSTALLER_CONFIGURATION_H
#define INSTALLER_CONFIGURATION_H

#include "datatypes.h"

#include <string>

/* A JSON string literal with HTML-safe escapes, U+2028/U+2029 escaped and invalid UTF-8 as \ufffd. */
std::string JsonQuote(const std::string &text);

/* The settings as one compact JSON object; members of "agent_configuration" in byte order. */
std::string EncodeConfiguration(const ConfigInfo &config);

/* Merges a stored file's text into `config`, logging what it cannot use. */
void DecodeConfiguration(const std::string &text, ConfigInfo &config);

/* True for the names the stored file may set: "extension" and the directives of the settings table. */
bool IsStoredSettingName(const std::string &name);

void WriteInstallConfiguration(const ConfigInfo &config);
void ReadInstallConfiguration(ConfigInfo &config);

#endif

#pragma once
// `orvil-host setup`: what the host application writes for the extensions at first launch.

#include <optional>
#include <string>

namespace orvil::host {

struct SetupOptions {
    std::optional<std::string> language;
    std::optional<std::string> languageCode;
    std::optional<std::string> bundleId;
    std::optional<std::string> appVersion;
    std::optional<std::string> deviceType;
    std::optional<std::string> systemVersion;
    std::optional<std::string> appUuid;
    std::optional<std::string> deviceId;
    bool noDeviceId = false;
};

// The app-group settings, the device identifier keychain item (or its removal with noDeviceId)
// and the English string table. Reports to stdout; errors to stderr. Returns the exit status.
int runSetup(const SetupOptions& options);

// A random (version 4) UUID in the platform's upper-case text form.
std::string makeUuid();

// The host application's "language" for a preferred-language tag: the language subtag, with the
// script for Chinese ("zh-TW" → "zh-Hant", "zh-CN" → "zh-Hans").
std::string hostLanguage(const std::string& tag);

}  // namespace orvil::host

#pragma once
// `orvil-host setup`: what the host application writes for the extensions at first launch.

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // Written to the configuration file before anything else: one base URL for all six, and each
    // server setting and the chat key on its own (an option given wins over --servers).
    std::optional<std::string> servers;
    std::vector<std::pair<const char*, std::optional<std::string>>> fileSettings = {
        {"ORVIL_CHAT_BASE_URL", {}},      {"ORVIL_CHAT_TEST_BASE_URL", {}},
        {"ORVIL_ANALYTICS_BASE_URL", {}}, {"ORVIL_ANALYTICS_TEST_BASE_URL", {}},
        {"ORVIL_PUSH_BASE_URL", {}},      {"ORVIL_PUSH_TEST_BASE_URL", {}},
        {"ORVIL_CHAT_PUBLIC_KEY", {}},
    };
};

// The option of a setting: ORVIL_CHAT_PUBLIC_KEY -> --chat-public-key.
std::string optionName(const std::string& settingName);

// The settings given for the configuration file, then the app-group settings, the device
// identifier keychain item (or its removal with noDeviceId)
// and the English string table. Reports to stdout; errors to stderr. Returns the exit status.
int runSetup(const SetupOptions& options);

// A random (version 4) UUID in the platform's upper-case text form.
std::string makeUuid();

// The host application's "language" for a preferred-language tag: the language subtag, with the
// script for Chinese ("zh-TW" → "zh-Hant", "zh-CN" → "zh-Hans").
std::string hostLanguage(const std::string& tag);

}  // namespace orvil::host

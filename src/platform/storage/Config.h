#pragma once
// Build settings, each overridable at run time by an environment variable of the same name.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Expected.h"

namespace orvil::platform::config {

// Names of the settings (also the environment variables that override them).
inline constexpr const char* kChatBaseUrl = "ORVIL_CHAT_BASE_URL";
inline constexpr const char* kChatTestBaseUrl = "ORVIL_CHAT_TEST_BASE_URL";
inline constexpr const char* kAnalyticsBaseUrl = "ORVIL_ANALYTICS_BASE_URL";
inline constexpr const char* kAnalyticsTestBaseUrl = "ORVIL_ANALYTICS_TEST_BASE_URL";
inline constexpr const char* kPushBaseUrl = "ORVIL_PUSH_BASE_URL";
inline constexpr const char* kPushTestBaseUrl = "ORVIL_PUSH_TEST_BASE_URL";
inline constexpr const char* kChatPublicKey = "ORVIL_CHAT_PUBLIC_KEY";
inline constexpr const char* kDesKeyPhrase = "ORVIL_DES_KEY_PHRASE";
inline constexpr const char* kProductCode = "ORVIL_PRODUCT_CODE";
inline constexpr const char* kHostBundleId = "ORVIL_HOST_BUNDLE_ID";
inline constexpr const char* kClientVersion = "ORVIL_CLIENT_VERSION";
// A PEM file of CA certificates trusted for HTTPS beside the system store; empty: none.
inline constexpr const char* kCaFile = "ORVIL_CA_FILE";
inline constexpr const char* kHome = "ORVIL_HOME";

// The setting's value: the environment variable when it is set, else the build's default.
// Unknown names give the empty text.
std::string value(std::string_view name);

// A time in milliseconds from the environment variable `name` (test settings that shorten a
// time-out): nothing when it is unset or not a positive whole number.
std::optional<std::chrono::milliseconds> millisecondsFromEnvironment(const char* name);

enum class Server { chat, analytics, push };

// The base URL of a server, ending in "/": the test one when the extension's standard settings
// hold "isServiceDebugForTest" = true, else the production one. Read anew at every call.
std::string baseUrl(Server server);

// The user's home folder: $HOME when it is an absolute path, else the home the password database
// gives the user running the program. Fails, saying why, when neither names one: callers stop
// rather than fall back to a fixed folder in a shared place, which another user could make first.
Expected<std::filesystem::path, std::string> userHome();

// Where the platform stand-ins keep settings, keychain items and string tables:
// $ORVIL_HOME, else $XDG_DATA_HOME/orvil (when absolute), else <userHome()>/.local/share/orvil.
// Empty when there is no home (validate() then fails): the stand-ins read nothing and write
// nowhere.
std::filesystem::path home();
// The same folder as text, for readers that look it up many times a second.
std::string homeText();

// Checks the settings a program depends on, the home among them; fails with a message naming the
// first bad one. The CA file it finds good is trusted by every HTTPS request from then on.
Expected<void, std::string> validate();

// The password database's home for a user ID; tests put a lookup of their own in its place (null
// restores the real one).
using HomeLookup = std::optional<std::string> (*)(unsigned userId);
void setHomeLookupForTesting(HomeLookup lookup);

}  // namespace orvil::platform::config

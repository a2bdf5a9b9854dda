#pragma once
// The programs' settings. Each has a built-in default (a build setting), which the configuration
// file `$XDG_CONFIG_HOME/orvil/orvil.conf` (else `~/.config/orvil/orvil.conf`) overrides, which an
// environment variable of the same name overrides in turn. A program the desktop starts (D-Bus
// activation, a systemd user unit) inherits no shell's environment and so sees only the file.
//
// The file is read once per process, at first use, and kept; the environment is read at every
// call. Every value is checked the same way whichever layer gives it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Expected.h"

namespace orvil::platform::config {

// Names of the settings (also the environment variables and the file's names).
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
inline constexpr const char* kDebugLog = "ORVIL_DEBUG_LOG";
inline constexpr const char* kExitGraceSeconds = "ORVIL_EXIT_GRACE_SECONDS";
inline constexpr const char* kChatPollIntervalMs = "ORVIL_CHAT_POLL_INTERVAL_MS";
inline constexpr const char* kChatRequestTimeoutMs = "ORVIL_CHAT_REQUEST_TIMEOUT_MS";
inline constexpr const char* kDesktopTimeoutMs = "ORVIL_DESKTOP_TIMEOUT_MS";
inline constexpr const char* kNotificationTimeoutMs = "ORVIL_NOTIFICATION_TIMEOUT_MS";
inline constexpr const char* kMediaTimeoutMs = "ORVIL_MEDIA_TIMEOUT_MS";

// Every setting's name, in the order the documentation lists them.
std::vector<std::string_view> names();
bool isSetting(std::string_view name);

// The setting's value: the environment variable when it is set (even empty), else the file's
// line, else the built-in default. Unknown names give the empty text. A file that does not read
// or parse gives nothing here (validate() says why).
std::string value(std::string_view name);
// The built-in default alone.
std::string defaultValue(std::string_view name);

// Where a setting's value comes from.
enum class Source { builtIn, file, environment };
struct Origin {
    Source source = Source::builtIn;
    int line = 0;  // the file's line, for Source::file
};
Origin origin(std::string_view name);
// "default", "file" or "environment".
const char* sourceName(Source source);

// Why `value` is refused for the setting `name` ("ORVIL_DEBUG_LOG must be 1 or 0 ... (is
// "maybe")"), or nothing when it is accepted.
std::optional<std::string> refusal(std::string_view name, std::string_view value);

// One line of the file, as read.
struct Line {
    enum class Kind { blank, comment, setting, bad } kind = Kind::blank;
    std::string name;   // Kind::setting
    std::string value;  // Kind::setting, without its surrounding double quotes
    std::string error;  // Kind::bad: why it is not NAME=VALUE
};
Line parseLine(std::string_view text);
// The line's text for a setting: NAME=VALUE, quoted when the value would not read back as is.
std::string formatLine(std::string_view name, std::string_view value);

// The file's place: $XDG_CONFIG_HOME/orvil/orvil.conf when XDG_CONFIG_HOME is absolute, else
// <userHome()>/.config/orvil/orvil.conf; empty without a home.
std::filesystem::path filePath();
// The file's text as every program reads it: nothing when there is none; why not when it is no
// regular file, larger than 1 MB, belongs to another user, or others can write it or its folder.
Expected<std::optional<std::string>, std::string> readFileText(const std::filesystem::path& path);
// Reads the file again at next use: after writing it, or in tests that change XDG_CONFIG_HOME.
void reloadFile();

// A time in milliseconds (the test settings that shorten a time-out): nothing when the setting
// is empty or not a positive whole number. A name missing from the settings is read from the
// environment alone (unchecked), as it was before the file.
std::optional<std::chrono::milliseconds> milliseconds(const char* name);
// The older name of milliseconds(): it reads every layer, not the environment only.
inline std::optional<std::chrono::milliseconds> millisecondsFromEnvironment(const char* name) {
    return milliseconds(name);
}
// ORVIL_DEBUG_LOG: 1, true or yes.
bool debugLogEnabled();

enum class Server { chat, analytics, push };

// The base URL of a server, ending in "/": the test one when the extension's standard settings
// hold "isServiceDebugForTest" = true, else the production one. Read anew at every call.
std::string baseUrl(Server server);

// The user's home folder: $HOME when it is an absolute path, else the home the password database
// gives the user running the program. Fails, saying why, when neither names one: callers stop
// rather than fall back to a fixed folder in a shared place, which another user could make first.
Expected<std::filesystem::path, std::string> userHome();

// Where the platform stand-ins keep settings, keychain items and string tables:
// ORVIL_HOME, else $XDG_DATA_HOME/orvil (when absolute), else <userHome()>/.local/share/orvil.
// Empty when there is no home (validate() then fails): the stand-ins read nothing and write
// nowhere.
std::filesystem::path home();
// The same folder as text, for readers that look it up many times a second.
std::string homeText();

// Checks the file (it must read and parse when it exists) and every setting, whichever layer
// gives it; fails with a message naming the first bad one and where it came from
// ("<file>:2: ORVIL_NO_SUCH_SETTING is not a setting"). Also turns the debug log on or off.
Expected<void, std::string> validateSettings();
// validateSettings(), and the home the extensions keep their state in.
Expected<void, std::string> validate();

// The password database's home for a user ID; tests put a lookup of their own in its place (null
// restores the real one).
using HomeLookup = std::optional<std::string> (*)(unsigned userId);
void setHomeLookupForTesting(HomeLookup lookup);

}  // namespace orvil::platform::config

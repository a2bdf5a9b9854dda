#include "platform/storage/Config.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OrvilBuildSettings.h"
#include "platform/http/HttpTrust.h"
#include "platform/storage/Defaults.h"
#include "platform/value/Value.h"

namespace orvil::platform::config {

namespace {
struct Setting {
    const char* name;
    const char* defaultValue;
};
constexpr Setting kSettings[] = {
    {kChatBaseUrl, build::kChatBaseUrl},
    {kChatTestBaseUrl, build::kChatTestBaseUrl},
    {kAnalyticsBaseUrl, build::kAnalyticsBaseUrl},
    {kAnalyticsTestBaseUrl, build::kAnalyticsTestBaseUrl},
    {kPushBaseUrl, build::kPushBaseUrl},
    {kPushTestBaseUrl, build::kPushTestBaseUrl},
    {kChatPublicKey, build::kChatPublicKey},
    {kDesKeyPhrase, build::kDesKeyPhrase},
    {kProductCode, build::kProductCode},
    {kHostBundleId, build::kHostBundleId},
    {kClientVersion, build::kClientVersion},
    {kCaFile, build::kCaFile},
};

bool isHttpUrl(const std::string& url) {
    return (url.rfind("http://", 0) == 0 && url.size() > 7) ||
           (url.rfind("https://", 0) == 0 && url.size() > 8);
}
}  // namespace

std::string value(std::string_view name) {
    for (const auto& setting : kSettings) {
        if (name == setting.name) {
            if (const char* env = std::getenv(setting.name)) return env;
            return setting.defaultValue;
        }
    }
    if (name == kHome) {
        const char* env = std::getenv(kHome);
        return env ? env : "";
    }
    return {};
}

std::string baseUrl(Server server) {
    const bool test = Defaults::standard().boolForKey("isServiceDebugForTest");
    switch (server) {
        case Server::chat:
            return value(test ? kChatTestBaseUrl : kChatBaseUrl);
        case Server::analytics:
            return value(test ? kAnalyticsTestBaseUrl : kAnalyticsBaseUrl);
        case Server::push:
            return value(test ? kPushTestBaseUrl : kPushBaseUrl);
    }
    return {};
}

namespace {

std::optional<std::string> passwordDatabaseHome(unsigned userId) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error =
            ::getpwuid_r(static_cast<uid_t>(userId), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        return std::string(entry.pw_dir);
    }
}

std::atomic<HomeLookup> gHomeLookup{passwordDatabaseHome};

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

}  // namespace

void setHomeLookupForTesting(HomeLookup lookup) {
    gHomeLookup = lookup ? lookup : passwordDatabaseHome;
}

Expected<std::filesystem::path, std::string> userHome() {
    if (const char* h = std::getenv("HOME"); isAbsolute(h)) return std::filesystem::path(h);
    const unsigned userId = ::getuid();
    if (auto entry = gHomeLookup.load()(userId); entry && isAbsolute(entry->c_str()))
        return std::filesystem::path(*entry);
    return Unexpected(
        "there is no home folder: HOME is not set to a folder and the password "
        "database has no home for user ID " +
        std::to_string(userId) + " (set HOME or " + kHome + ")");
}

std::filesystem::path home() {
    return homeText();
}

std::string homeText() {
    if (const char* env = std::getenv(kHome); env && *env) return env;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); isAbsolute(xdg))
        return (std::filesystem::path(xdg) / "orvil").string();
    if (auto user = userHome()) return (*user / ".local/share/orvil").string();
    return {};
}

Expected<void, std::string> validate() {
    if (homeText().empty()) return Unexpected(userHome().error());
    // Settings end up in JSON and in requests, which carry UTF-8 only.
    for (const auto& setting : kSettings) {
        if (!isValidUtf8(value(setting.name)))
            return Unexpected(std::string(setting.name) + " is not valid UTF-8");
    }
    for (const char* name : {kChatBaseUrl, kChatTestBaseUrl, kAnalyticsBaseUrl,
                             kAnalyticsTestBaseUrl, kPushBaseUrl, kPushTestBaseUrl}) {
        std::string url = value(name);
        if (!isHttpUrl(url) || url.back() != '/')
            return Unexpected(std::string(name) +
                              " must be an http:// or https:// URL ending in \"/\" (is \"" + url +
                              "\")");
    }
    if (auto trusted = trustCaFile(value(kCaFile)); !trusted)
        return Unexpected(std::string(kCaFile) + ": " + trusted.error());
    return {};
}

std::optional<std::chrono::milliseconds> millisecondsFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    long long ms = 0;
    const char* end = text + std::strlen(text);
    auto [rest, ec] = std::from_chars(text, end, ms);
    if (ec != std::errc() || rest != end || ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace orvil::platform::config

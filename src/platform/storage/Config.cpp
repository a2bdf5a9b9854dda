#include "platform/storage/Config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "OrvilBuildSettings.h"
#include "platform/base/DebugLog.h"
#include "platform/base/Mutex.h"
#include "platform/http/HttpTrust.h"
#include "platform/storage/Defaults.h"
#include "platform/value/Value.h"

namespace orvil::platform::config {

namespace {

// What a value must be, said after the setting's name; nothing when it is accepted.
using Check = std::optional<std::string> (*)(std::string_view value);

bool isHttpUrl(std::string_view url) {
    return (url.rfind("http://", 0) == 0 && url.size() > 7) ||
           (url.rfind("https://", 0) == 0 && url.size() > 8);
}

std::optional<std::string> anyText(std::string_view) {
    return std::nullopt;
}

std::optional<std::string> baseUrlText(std::string_view value) {
    if (isHttpUrl(value) && value.back() == '/') return std::nullopt;
    return "must be an http:// or https:// URL ending in \"/\"";
}

std::optional<std::string> switchText(std::string_view value) {
    for (const char* word : {"", "1", "0", "true", "false", "yes", "no"})
        if (value == word) return std::nullopt;
    return "must be 1 or 0 (or true or false, yes or no)";
}

// A whole number from `low` to `high`; empty is the built-in behaviour.
std::optional<long long> wholeNumber(std::string_view value, long long low, long long high) {
    // Digits only: no sign, so that "-0" reads as no number here as it does to every reader.
    if (value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long number = 0;
    const auto* end = value.data() + value.size();
    auto [rest, ec] = std::from_chars(value.data(), end, number);
    if (value.empty() || ec != std::errc() || rest != end || number < low || number > high)
        return std::nullopt;
    return number;
}

std::optional<std::string> exitGraceText(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const std::string text(value);
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (errno == 0 && end != text.c_str() && *end == '\0' && seconds >= 0 && seconds <= 3600)
        return std::nullopt;
    return "must be a number of seconds from 0 to 3600";
}

std::optional<std::string> pollIntervalText(std::string_view value) {
    if (value.empty() || wholeNumber(value, 0, 60'000)) return std::nullopt;
    return "must be a whole number of milliseconds from 0 to 60000";
}

std::optional<std::string> timeoutText(std::string_view value) {
    if (value.empty() || wholeNumber(value, 1, 3'600'000)) return std::nullopt;
    return "must be a whole number of milliseconds from 1 to 3600000";
}

struct Setting {
    const char* name;
    const char* defaultValue;
    Check check;
};
// Adding a setting is one line here (and its row in the README's table).
constexpr Setting kSettings[] = {
    {kChatBaseUrl, build::kChatBaseUrl, baseUrlText},
    {kChatTestBaseUrl, build::kChatTestBaseUrl, baseUrlText},
    {kAnalyticsBaseUrl, build::kAnalyticsBaseUrl, baseUrlText},
    {kAnalyticsTestBaseUrl, build::kAnalyticsTestBaseUrl, baseUrlText},
    {kPushBaseUrl, build::kPushBaseUrl, baseUrlText},
    {kPushTestBaseUrl, build::kPushTestBaseUrl, baseUrlText},
    // Any text: a key that cannot be used is said, not refused (the questions still go out).
    {kChatPublicKey, build::kChatPublicKey, anyText},
    {kDesKeyPhrase, build::kDesKeyPhrase, anyText},
    {kProductCode, build::kProductCode, anyText},
    {kHostBundleId, build::kHostBundleId, anyText},
    {kClientVersion, build::kClientVersion, anyText},
    // A path, checked (read and trusted) by validateSettings().
    {kCaFile, build::kCaFile, anyText},
    {kHome, "", anyText},
    {kDebugLog, "0", switchText},
    {kExitGraceSeconds, "5", exitGraceText},
    {kChatPollIntervalMs, "1000", pollIntervalText},
    {kChatRequestTimeoutMs, "", timeoutText},
    {kDesktopTimeoutMs, "", timeoutText},
    {kNotificationTimeoutMs, "", timeoutText},
    {kMediaTimeoutMs, "", timeoutText},
};

const Setting* find(std::string_view name) {
    for (const auto& setting : kSettings)
        if (name == setting.name) return &setting;
    return nullptr;
}

// A larger file is no configuration file; reading it whole would only waste memory.
constexpr off_t kLargestFile = 1 << 20;

struct FileSettings {
    std::optional<std::string> problem;
    struct Entry {
        std::string value;
        int line = 0;
    };
    std::map<std::string, Entry, std::less<>> entries;
};

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// A folder anyone may write to without the sticky bit lets anyone swap the file in it.
bool othersCanReplace(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    return (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

Expected<std::optional<std::string>, std::string> readFileText(const std::filesystem::path& path) {
    // Not blocking: a FIFO in the file's place must not hang the program.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return Unexpected(path.string() + ": cannot be read: " + std::strerror(errno));
    }
    struct stat st {};
    std::string text;
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        // It names the servers and the chat key: only its user (or root) may have written it.
        problem = "it belongs to another user (user ID " + std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & S_IWOTH) != 0) {
        problem = "anyone can write it (chmod o-w it)";
    } else if (othersCanReplace(path.parent_path())) {
        problem = "anyone can replace it: its folder " + path.parent_path().string() +
                  " is writable by others (chmod o-w it)";
    } else if (st.st_size > kLargestFile) {
        problem = "larger than 1 MB";
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                if (text.size() > static_cast<std::size_t>(kLargestFile)) {
                    problem = "larger than 1 MB";
                    break;
                }
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                problem = std::strerror(errno);
                break;
            }
        }
    }
    ::close(fd);
    if (!problem.empty()) return Unexpected(path.string() + ": cannot be read: " + problem);
    return std::optional<std::string>(std::move(text));
}

namespace {

FileSettings loadFile() {
    FileSettings settings;
    const auto path = filePath();
    if (path.empty()) return settings;
    auto text = readFileText(path);
    if (!text) {
        settings.problem = text.error();
        return settings;
    }
    if (!*text) return settings;
    const std::string& all = **text;
    int number = 0;
    // An editor's UTF-8 byte order mark is no part of the first name.
    const std::size_t first = all.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (std::size_t start = first; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string_view lineText(all.data() + start, end - start);
        start = end + 1;
        ++number;
        const auto where = path.string() + ":" + std::to_string(number) + ": ";
        const Line line = parseLine(lineText);
        std::string problem;
        if (line.kind == Line::Kind::bad) {
            problem = line.error;
        } else if (line.kind != Line::Kind::setting) {
            continue;
        } else if (!find(line.name)) {
            problem = line.name + " is not a setting";
        } else if (auto it = settings.entries.find(line.name); it != settings.entries.end()) {
            // Two lines for one name: one of them would be ignored without a word.
            problem = line.name + " is set already on line " + std::to_string(it->second.line);
        } else if (auto refused = refusal(line.name, line.value)) {
            problem = *refused;
        }
        if (!problem.empty()) {
            settings.problem = where + problem;
            settings.entries.clear();
            return settings;
        }
        settings.entries.emplace(line.name, FileSettings::Entry{line.value, number});
    }
    return settings;
}

Mutex& fileMutex() {
    static auto* mutex = new Mutex();
    return *mutex;
}
// Never destroyed: readers on other threads may still look at it while the process exits.
std::shared_ptr<const FileSettings>& cachedFile() ORVIL_REQUIRES(fileMutex()) {
    static auto* file = new std::shared_ptr<const FileSettings>();
    return *file;
}

std::shared_ptr<const FileSettings> fileSettings() {
    MutexLock lock(fileMutex());
    auto& file = cachedFile();
    if (!file) file = std::make_shared<const FileSettings>(loadFile());
    return file;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::vector<std::string_view> names() {
    std::vector<std::string_view> all;
    for (const auto& setting : kSettings) all.emplace_back(setting.name);
    return all;
}

bool isSetting(std::string_view name) {
    return find(name) != nullptr;
}

std::string value(std::string_view name) {
    const Setting* setting = find(name);
    if (!setting) return {};
    if (const char* env = std::getenv(setting->name)) return env;
    const auto file = fileSettings();
    if (!file->problem) {
        if (auto it = file->entries.find(name); it != file->entries.end()) return it->second.value;
    }
    return setting->defaultValue;
}

std::string defaultValue(std::string_view name) {
    const Setting* setting = find(name);
    return setting ? setting->defaultValue : "";
}

Origin origin(std::string_view name) {
    const Setting* setting = find(name);
    if (!setting) return {};
    if (std::getenv(setting->name)) return {Source::environment, 0};
    const auto file = fileSettings();
    if (!file->problem) {
        if (auto it = file->entries.find(name); it != file->entries.end())
            return {Source::file, it->second.line};
    }
    return {};
}

const char* sourceName(Source source) {
    switch (source) {
        case Source::builtIn:
            return "default";
        case Source::file:
            return "file";
        case Source::environment:
            return "environment";
    }
    return "default";
}

std::optional<std::string> refusal(std::string_view name, std::string_view text) {
    const Setting* setting = find(name);
    if (!setting) return std::string(name) + " is not a setting";
    // Settings end up in JSON and in requests, which carry UTF-8 only; ORVIL_HOME is a path.
    if (name != kHome && !isValidUtf8(text)) return std::string(name) + " is not valid UTF-8";
    // Every reader takes the value as a C string: a NUL would cut it short unseen.
    if (text.find('\0') != std::string_view::npos) return std::string(name) + " holds a NUL byte";
    if (auto what = setting->check(text))
        return std::string(name) + " " + *what + " (is \"" + std::string(text) + "\")";
    return std::nullopt;
}

Line parseLine(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    Line line;
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return line;
    if (text[first] == '#') {
        line.kind = Line::Kind::comment;
        return line;
    }
    const auto equals = text.find('=');
    line.name = equals == std::string_view::npos ? "" : trimmed(text.substr(0, equals));
    if (line.name.empty() || line.name.find_first_of(" \t") != std::string::npos) {
        line.kind = Line::Kind::bad;
        line.error = "not NAME=VALUE";
        line.name.clear();
        return line;
    }
    // Blanks around the value go, as around the name: "NAME = VALUE" means VALUE. Quotes keep them.
    std::string_view value = text.substr(equals + 1);
    const auto from = value.find_first_not_of(" \t");
    value = from == std::string_view::npos
                ? std::string_view()
                : value.substr(from, value.find_last_not_of(" \t") - from + 1);
    if (!value.empty() && value.front() == '"') {
        if (value.size() < 2 || value.back() != '"') {
            line.kind = Line::Kind::bad;
            line.error = line.name + "'s value opens a double quote and does not close it";
            line.name.clear();
            return line;
        }
        value = value.substr(1, value.size() - 2);
    }
    line.kind = Line::Kind::setting;
    line.value = std::string(value);
    return line;
}

std::string formatLine(std::string_view name, std::string_view value) {
    const bool quote =
        !value.empty() && (value.front() == '"' || value.front() == ' ' || value.front() == '\t' ||
                           value.back() == ' ' || value.back() == '\t' || value.back() == '\r');
    std::string line(name);
    line += '=';
    if (quote) line += '"';
    line += value;
    if (quote) line += '"';
    return line;
}

std::filesystem::path filePath() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); isAbsolute(xdg))
        return std::filesystem::path(xdg) / "orvil" / "orvil.conf";
    if (auto user = userHome()) return *user / ".config" / "orvil" / "orvil.conf";
    return {};
}

void reloadFile() {
    MutexLock lock(fileMutex());
    cachedFile().reset();
}

std::optional<std::chrono::milliseconds> milliseconds(const char* name) {
    const char* env = std::getenv(name);
    const std::string text = isSetting(name) ? value(name) : env ? env : "";
    const auto number = wholeNumber(text, 1, 3'600'000);
    if (!number) return std::nullopt;
    return std::chrono::milliseconds(*number);
}

bool debugLogEnabled() {
    const std::string text = value(kDebugLog);
    return text == "1" || text == "true" || text == "yes";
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
    if (std::string own = value(kHome); !own.empty()) return own;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); isAbsolute(xdg))
        return (std::filesystem::path(xdg) / "orvil").string();
    if (auto user = userHome()) return (*user / ".local/share/orvil").string();
    return {};
}

Expected<void, std::string> validateSettings() {
    const auto file = fileSettings();
    if (file->problem) return Unexpected(*file->problem);
    for (const auto& setting : kSettings) {
        const auto from = origin(setting.name);
        if (auto refused = refusal(setting.name, value(setting.name))) {
            switch (from.source) {
                case Source::file:
                    return Unexpected(filePath().string() + ":" + std::to_string(from.line) + ": " +
                                      *refused);
                case Source::environment:
                    return Unexpected(*refused + " in the environment");
                case Source::builtIn:
                    return Unexpected(*refused + " as built");
            }
        }
    }
    // The CA file is read here, once it is known which layer names it; a good one is trusted by
    // every HTTPS request from then on.
    if (auto trusted = trustCaFile(value(kCaFile)); !trusted) {
        const auto from = origin(kCaFile);
        const std::string where = from.source == Source::file
                                      ? filePath().string() + ":" + std::to_string(from.line) + ": "
                                      : "";
        return Unexpected(where + kCaFile + ": " + trusted.error());
    }
    setDebugLogEnabled(debugLogEnabled());
    return {};
}

Expected<void, std::string> validate() {
    if (auto settings = validateSettings(); !settings) return settings;
    if (homeText().empty()) return Unexpected(userHome().error());
    return {};
}

}  // namespace orvil::platform::config

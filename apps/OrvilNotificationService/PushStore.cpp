#include "PushStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/Codec.h"
#include "platform/storage/Config.h"
#include "platform/value/Value.h"

namespace orvil::program::push {

namespace fs = std::filesystem;
namespace webpush = crypto::webpush;
using platform::Unexpected;
using platform::Value;

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::string failure(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

const std::string* textOf(const Value& value, const char* key) {
    const Value* member = value.find(key);
    return member != nullptr ? member->asString() : nullptr;
}

}  // namespace

std::string makeUuid4() {
    std::uint8_t bytes[16];
    if (!crypto::randomBytes(bytes, sizeof bytes)) return {};
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
    return text;
}

platform::Expected<Registration, std::string> newRegistration(const std::string& distributor) {
    Registration registration;
    registration.token = makeUuid4();
    auto keys = webpush::generateKeyPair();
    if (!keys) return Unexpected(std::move(keys).error());
    registration.keys = std::move(*keys);
    registration.authSecret.resize(webpush::kAuthSecretSize);
    if (registration.token.empty() ||
        !crypto::randomBytes(registration.authSecret.data(), registration.authSecret.size())) {
        return Unexpected(std::string("no random bytes for the token and auth secret"));
    }
    registration.distributor = distributor;
    return registration;
}

std::string subscriptionJson(const Registration& registration) {
    const Value subscription(Value::Dictionary{
        {"endpoint", registration.endpoint},
        {"keys", Value::Dictionary{
                     {"p256dh", webpush::base64UrlEncode(registration.keys.publicKey)},
                     {"auth", webpush::base64UrlEncode(registration.authSecret)},
                 }}});
    return platform::toJsonText(subscription).value_or("{}");
}

fs::path PushStore::defaultFolder() {
    return platform::config::home() / "Push";
}

platform::Expected<PushStore, std::string> PushStore::open(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Unexpected(failure("cannot make", folder));
    }
    struct stat link {};
    if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return Unexpected(folder.string() +
                          " is a symbolic link: the push keys are kept only in a folder of their "
                          "own; put the folder itself there (or remove the link and register "
                          "again)");
    }
    platform::FileDescriptor dir(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir && errno == ENOTDIR) return Unexpected(folder.string() + " is not a folder");
    if (!dir) return Unexpected(failure("cannot open", folder));
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return Unexpected(failure("cannot read", folder));
    if (info.st_uid != ::geteuid()) {
        return Unexpected(folder.string() + " belongs to another user");
    }
    if ((info.st_mode & 077) != 0) {
        return Unexpected(folder.string() + " is open to other users (it must be 0700)");
    }
    return PushStore(folder, std::move(dir));
}

platform::Expected<std::optional<std::string>, std::string> PushStore::read(
    const char* name) const {
    const fs::path path = folder_ / name;
    // Not blocking: a FIFO put in a file's place must not hang the program at open.
    platform::FileDescriptor file(
        ::openat(dir_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return Unexpected(path.string() + " is a symbolic link");
        return Unexpected(failure("cannot read", path));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Unexpected(failure("cannot read", path));
    if (!S_ISREG(info.st_mode)) return Unexpected(path.string() + " is not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
        return Unexpected(path.string() + " is larger than " + std::to_string(kMaxFileBytes) +
                          " bytes");
    }
    if ((info.st_mode & 077) != 0) {
        // Someone may have read the keys: say so, and keep them from now on as they should be.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        if (::fchmod(file.get(), 0600) != 0) {
            return Unexpected(path.string() + " is open to other users (mode " + mode +
                              ") and cannot be made 0600: " + std::strerror(errno));
        }
        if (warn_) {
            warn_(path.string() + " was open to other users (mode " + mode +
                  "); it is 0600 now. Its keys may have been read: `push unregister` and "
                  "`push register` make new ones");
        }
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected(failure("cannot read", path));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) {
            return Unexpected(path.string() + " is larger than " + std::to_string(kMaxFileBytes) +
                              " bytes");
        }
    }
    return std::optional<std::string>(std::move(text));
}

platform::Expected<void, std::string> PushStore::write(const char* name,
                                                       const std::string& text) const {
    const std::string temp = std::string(".") + name + ".tmp";
    ::unlinkat(dir_.get(), temp.c_str(), 0);
    platform::FileDescriptor file(::openat(
        dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Unexpected(failure("cannot write", folder_ / temp));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string reason = failure("cannot write", folder_ / temp);
            ::unlinkat(dir_.get(), temp.c_str(), 0);
            return Unexpected(reason);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0 || ::renameat(dir_.get(), temp.c_str(), dir_.get(), name) != 0) {
        const std::string reason = failure("cannot replace", folder_ / name);
        ::unlinkat(dir_.get(), temp.c_str(), 0);
        return Unexpected(reason);
    }
    ::fsync(dir_.get());
    return {};
}

platform::Expected<std::optional<Registration>, std::string> PushStore::load() const {
    const auto text = read(kRegistrationFile);
    if (!text) return Unexpected(text.error());
    if (!*text) return std::optional<Registration>();
    const auto value = platform::fromJsonText(**text);
    const auto bad = [&] {
        return Unexpected((folder_ / kRegistrationFile).string() + " is not a push registration");
    };
    if (!value) return bad();
    const std::string* token = textOf(*value, "token");
    const std::string* privateKey = textOf(*value, "privateKey");
    const std::string* publicKey = textOf(*value, "publicKey");
    const std::string* auth = textOf(*value, "auth");
    const std::string* distributor = textOf(*value, "distributor");
    const std::string* endpoint = textOf(*value, "endpoint");
    if (!token || !privateKey || !publicKey || !auth || !distributor || !endpoint) return bad();
    Registration registration;
    registration.token = *token;
    auto privateBytes = webpush::base64UrlDecode(*privateKey);
    auto publicBytes = webpush::base64UrlDecode(*publicKey);
    auto authBytes = webpush::base64UrlDecode(*auth);
    if (!privateBytes || !publicBytes || !authBytes ||
        authBytes->size() != webpush::kAuthSecretSize || token->empty()) {
        return bad();
    }
    registration.keys = {std::move(*privateBytes), std::move(*publicBytes)};
    if (!webpush::isValidKeyPair(registration.keys)) return bad();
    registration.authSecret = std::move(*authBytes);
    registration.distributor = *distributor;
    registration.endpoint = *endpoint;
    return std::optional<Registration>(std::move(registration));
}

platform::Expected<void, std::string> PushStore::save(const Registration& registration) const {
    const Value stored(Value::Dictionary{
        {"token", registration.token},
        {"privateKey", webpush::base64UrlEncode(registration.keys.privateKey)},
        {"publicKey", webpush::base64UrlEncode(registration.keys.publicKey)},
        {"auth", webpush::base64UrlEncode(registration.authSecret)},
        {"distributor", registration.distributor},
        {"endpoint", registration.endpoint},
    });
    const auto text = platform::toJsonText(stored);
    if (!text) return Unexpected(std::string("the registration is not valid UTF-8"));
    return write(kRegistrationFile, *text + "\n");
}

platform::Expected<platform::FileDescriptor, std::string> PushStore::lockForRegistering() const {
    platform::FileDescriptor lock(
        ::openat(dir_.get(), kRegisterLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return Unexpected(failure("cannot open", folder_ / kRegisterLockFile));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Unexpected(std::string(
                "another `push register` is running: wait for it to end, then try again"));
        return Unexpected(failure("cannot lock", folder_ / kRegisterLockFile));
    }
    return lock;
}

platform::Expected<void, std::string> PushStore::forget() const {
    for (const char* name : {kRegistrationFile, kHandledFile}) {
        if (::unlinkat(dir_.get(), name, 0) != 0 && errno != ENOENT) {
            return Unexpected(failure("cannot remove", folder_ / name));
        }
    }
    return {};
}

platform::Expected<std::vector<std::string>, std::string> PushStore::loadHandled() const {
    std::vector<std::string> ids;
    const auto text = read(kHandledFile);
    const auto unreadable = [&](const std::string& why) {
        return Unexpected("cannot read the ids of the messages already handled: " + why +
                          " (remove the file to start afresh; messages delivered again may then "
                          "be shown twice)");
    };
    if (!text) return unreadable(text.error());
    if (!*text) return ids;
    const auto value = platform::fromJsonText(**text);
    if (!value || !value->asArray())
        return unreadable((folder_ / kHandledFile).string() + " is not a list of ids");
    for (const Value& id : *value->asArray()) {
        if (id.asString() == nullptr)
            return unreadable((folder_ / kHandledFile).string() + " is not a list of ids");
        ids.push_back(*id.asString());
    }
    return ids;
}

platform::Expected<void, std::string> PushStore::saveHandled(
    const std::vector<std::string>& ids) const {
    Value::Array list;
    list.reserve(ids.size());
    for (const auto& id : ids) list.emplace_back(platform::sanitizeUtf8(id));
    return write(kHandledFile, platform::toJsonText(Value(std::move(list))).value_or("[]") + "\n");
}

}  // namespace orvil::program::push

#pragma once
// What the push connector keeps between runs, in a folder of its own ($ORVIL_HOME/Push, 0700):
// the registration (token, P-256 key pair, auth secret, distributor, endpoint) and the ids of the
// messages already handled, each in a file of mode 0600 replaced whole (temporary file, fsync,
// rename), so a crash never leaves half a key.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/WebPush.h"
#include "platform/base/Expected.h"
#include "platform/base/FileDescriptor.h"

namespace orvil::program::push {

struct Registration {
    std::string token;  // a UUIDv4, the distributor's name for this registration
    crypto::webpush::KeyPair keys;
    crypto::webpush::Bytes authSecret;
    std::string distributor;  // its bus name, "org.unifiedpush.Distributor.<name>"
    std::string endpoint;     // empty until the distributor has sent one
};

// A fresh token, key pair and auth secret for `distributor`.
platform::Expected<Registration, std::string> newRegistration(const std::string& distributor);
// A random UUID, version 4 (RFC 9562).
std::string makeUuid4();

// The Web Push subscription the application server needs, as one line of JSON:
// {"endpoint": …, "keys": {"auth": …, "p256dh": …}} (base64url, the point uncompressed).
std::string subscriptionJson(const Registration& registration);

class PushStore {
  public:
    static constexpr const char* kRegistrationFile = "registration.json";
    static constexpr const char* kHandledFile = "handled.json";
    static constexpr const char* kRegisterLockFile = ".register.lock";

    // Opens `folder`, making it (0700) when missing. Refuses a folder that is a symbolic link,
    // not ours, or open to others.
    static platform::Expected<PushStore, std::string> open(const std::filesystem::path& folder);
    // Where a correction is said (a stored file that was open to others, tightened); nowhere
    // unless set.
    void onWarning(std::function<void(const std::string&)> warn) { warn_ = std::move(warn); }
    void warn(const std::string& warning) const {
        if (warn_) warn_(warning);
    }
    // $ORVIL_HOME/Push.
    static std::filesystem::path defaultFolder();

    // Nothing when no registration is stored; an error when the stored one cannot be read.
    platform::Expected<std::optional<Registration>, std::string> load() const;
    platform::Expected<void, std::string> save(const Registration& registration) const;
    // Removes the registration and the handled ids.
    platform::Expected<void, std::string> forget() const;

    // Oldest first; empty when none are stored, an error when the file cannot be read (a window
    // taken for empty would show every replay again).
    platform::Expected<std::vector<std::string>, std::string> loadHandled() const;
    platform::Expected<void, std::string> saveHandled(const std::vector<std::string>& ids) const;

    // Held while one `push register` runs, so that a second one says so instead of fighting
    // over the bus name; an error naming the other one when it is held.
    platform::Expected<platform::FileDescriptor, std::string> lockForRegistering() const;

    const std::filesystem::path& folder() const { return folder_; }

  private:
    PushStore(std::filesystem::path folder, platform::FileDescriptor dir)
        : folder_(std::move(folder)), dir_(std::move(dir)) {}
    // A regular file's text; nothing when it is missing.
    platform::Expected<std::optional<std::string>, std::string> read(const char* name) const;
    platform::Expected<void, std::string> write(const char* name, const std::string& text) const;

    std::filesystem::path folder_;
    platform::FileDescriptor dir_;
    std::function<void(const std::string&)> warn_;
};

}  // namespace orvil::program::push

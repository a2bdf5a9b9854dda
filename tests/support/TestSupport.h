#pragma once
// Small helpers shared by the tests.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace orvil::testing {

// A fresh, private ORVIL_HOME for the lifetime of the object; removed afterwards. The
// configuration file is looked for in a folder inside it that does not exist (XDG_CONFIG_HOME),
// so that the user's own ~/.config/orvil/orvil.conf never changes what a test sees, even when the
// test is run without ctest.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
    std::optional<std::string> previousConfig_;
};

// Sets an environment variable for the lifetime of the object and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The files without a name in the HTTP client's private temporary folder (made with
// openUnnamedPrivateTemporaryFile()) that this process holds open with data in them, each as its
// mode, the folder's and its size: "600/700 1234".
std::vector<std::string> unnamedPrivateTemporaryFilesWithData();

// A value handed over from another thread (a callback), waited for with a time-out.
template <class T>
class Eventually {
  public:
    void set(T value) {
        // Notified under the lock: the waiter may destroy this object as soon as it sees the value.
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        cv_.notify_all();
    }
    // Nothing when the value did not arrive within the time-out.
    std::optional<T> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [this] { return value_.has_value(); });
        return value_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

}  // namespace orvil::testing

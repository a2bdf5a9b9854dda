#pragma once
// Records every call of a notification's content handler, for tests that wait for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "notification_service/NotificationService.h"

namespace orvil::notification {

// Every call of a content handler, in order.
class ContentRecorder {
  public:
    NotificationService::ContentHandler handler() {
        return [this](platform::NotificationContent content) {
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(std::move(content));
            }
            cv_.notify_all();
        };
    }
    // The calls so far, once there are at least `count` (or after the time-out).
    std::vector<platform::NotificationContent> waitFor(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
        return calls_;
    }
    std::vector<platform::NotificationContent> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<platform::NotificationContent> calls_;
};

}  // namespace orvil::notification

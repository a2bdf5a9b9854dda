#pragma once
// The network thread of one HTTP session: it drives a libcurl multi handle over the session's
// transfers, starts new ones (at their due time, for those handed over ahead of it), watches their
// idle time-outs and hands each finished one back.

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/Mutex.h"
#include "platform/http/HttpTransfer.h"

namespace orvil::platform::detail {

void initCurlOnce();

// The multi handle and everything the network thread touches. Shared by the session and its
// thread, so the thread never outlives what it uses.
class Engine {
  public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Before the thread runs: requests beyond `most` connections to one host wait for one.
    void limitConnectionsPerHost(long most);
    // Hands a task to the thread; gives it back when the session no longer takes tasks.
    std::unique_ptr<Transfer> submit(std::unique_ptr<Transfer> t);
    void invalidate(bool cancel);
    void stop();
    // The network thread's loop; returns once the session is invalidated or stopped and no task
    // is left.
    void run();

  private:
    void start(std::unique_ptr<Transfer> t, const std::string& noProxy);
    void launch(std::unique_ptr<Transfer> t);
    // Launches the waiting tasks that are due; gives when the next one is, if any is left.
    std::optional<std::chrono::steady_clock::time_point> launchDue();
    void collectFinished();
    // Ends the tasks that waited for data longer than their time-out; gives when the next one
    // could expire (the clock's end when none can).
    std::chrono::steady_clock::time_point expireIdle(std::chrono::steady_clock::time_point now);
    void finish(Transfer* raw, std::optional<HttpError> error);

    // Wakes the thread's poll for new tasks, an invalidation or the stop. Callers set
    // `wakePending_` first and skip this while it was already set: until the thread has looked, a
    // burst of tasks costs one wake-up.
    void wake();

    // Declared before the multi handle: its clean-up closes the connections still kept, through
    // this record.
    IdleConnections connections_;  // network thread only (and the destructor)
    CURLM* multi_;
    FileDescriptor wakeFd_;
    // Wakes the thread's poll when the next waiting request is to be set going; network thread
    // only.
    FileDescriptor timerFd_;
    std::optional<std::chrono::steady_clock::time_point> armedAt_;  // network thread only
    Mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_ ORVIL_GUARDED_BY(mutex_);
    bool cancelRequested_ ORVIL_GUARDED_BY(mutex_) = false;
    bool invalidated_ ORVIL_GUARDED_BY(mutex_) = false;
    bool stopping_ ORVIL_GUARDED_BY(mutex_) = false;
    bool wakePending_ ORVIL_GUARDED_BY(mutex_) = false;
    std::vector<std::unique_ptr<Transfer>> active_;  // network thread only
    // Set up, waiting for their request's notBefore; network thread only.
    std::vector<std::unique_ptr<Transfer>> waiting_;
};

}  // namespace orvil::platform::detail

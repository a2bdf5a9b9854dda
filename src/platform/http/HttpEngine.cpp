#include "platform/http/HttpEngine.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace orvil::platform::detail {

using Clock = std::chrono::steady_clock;

namespace {

// How long before a waiting request is due the network thread sets it going: libcurl readies
// the connection, and the transfer's pre-request callback holds it until it is due (asleep, so
// this is also the longest the thread is held there).
constexpr auto kLaunchedBeforeDue = std::chrono::milliseconds(1);

// The longest the thread sleeps in one poll when nothing is due and no transfer can expire.
constexpr std::chrono::milliseconds kLongestPoll{3'600'000};

// Whole milliseconds until `until`, rounded up (a poll that ends early would only go round
// again with nothing to do), at least 0 and at most kLongestPoll.
int millisecondsUntil(Clock::time_point until, Clock::time_point now) {
    if (until <= now) return 0;
    if (until - now >= kLongestPoll) return static_cast<int>(kLongestPoll.count());
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

// Arms the timer descriptor for the absolute moment `at` (steady_clock is CLOCK_MONOTONIC), or
// disarms it. A zero moment would disarm it, so it is at least 1 ns: already past, the timer
// then fires at once.
bool armTimer(int fd, std::optional<Clock::time_point> at) {
    itimerspec deadline{};
    if (at) {
        const auto since = std::max<Clock::duration>(at->time_since_epoch(), Clock::duration(1));
        const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
        deadline.it_value.tv_sec = static_cast<time_t>(seconds.count());
        deadline.it_value.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    }
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &deadline, nullptr) == 0;
}

}  // namespace

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Engine::Engine()
    : multi_(curl_multi_init()),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      timerFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (multi_ == nullptr) {
        std::fputs("fatal: curl_multi_init failed\n", stderr);
        std::abort();
    }
}

Engine::~Engine() {
    curl_multi_cleanup(multi_);
}

void Engine::limitConnectionsPerHost(long most) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, most);
}

std::unique_ptr<Transfer> Engine::submit(std::unique_ptr<Transfer> t) {
    {
        MutexLock lock(mutex_);
        if (invalidated_ || stopping_) return t;
        incoming_.push_back(std::move(t));
        if (std::exchange(wakePending_, true)) return nullptr;  // the thread has yet to look
    }
    wake();
    return nullptr;
}

void Engine::invalidate(bool cancel) {
    {
        MutexLock lock(mutex_);
        invalidated_ = true;
        cancelRequested_ = cancelRequested_ || cancel;
        wakePending_ = true;
    }
    wake();
}

void Engine::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        wakePending_ = true;
    }
    wake();
}

void Engine::wake() {
    if (!wakeFd_) {
        curl_multi_wakeup(multi_);
        return;
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void Engine::run() {
    const std::string noProxy = noProxyList();
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> fresh;
        bool cancel = false;
        bool winding = false;
        {
            MutexLock lock(mutex_);
            fresh.swap(incoming_);
            cancel = std::exchange(cancelRequested_, false);
            winding = invalidated_ || stopping_;
            wakePending_ = false;  // whatever comes after this look wakes the poll again
        }
        for (auto& t : fresh) start(std::move(t), noProxy);
        if (cancel) {
            while (!active_.empty()) {
                finish(active_.back().get(), HttpError::withCode(HttpError::cancelled));
            }
            for (auto& t : std::exchange(waiting_, {})) {
                deliver(std::move(t), Unexpected(HttpError::withCode(HttpError::cancelled)));
            }
        }
        const auto nextDue = launchDue();
        int running = 0;
        curl_multi_perform(multi_, &running);
        collectFinished();
        const auto now = Clock::now();
        int waitMs = millisecondsUntil(expireIdle(now), now);
        if (winding && active_.empty() && waiting_.empty()) {
            MutexLock lock(mutex_);
            if (incoming_.empty()) return;
            continue;
        }
        // The next launch wakes the poll through the timer descriptor, on time to the
        // microsecond; without one the wait is rounded up to whole milliseconds and the launch
        // is that much later.
        std::optional<Clock::time_point> launchAt;
        if (nextDue) launchAt = *nextDue - kLaunchedBeforeDue;
        if (timerFd_ && launchAt != armedAt_) {
            armedAt_ = armTimer(timerFd_.get(), launchAt) ? launchAt : std::nullopt;
        }
        if (launchAt && !armedAt_) waitMs = std::min(waitMs, millisecondsUntil(*launchAt, now));
        curl_waitfd watched[2];
        unsigned count = 0;
        if (wakeFd_) watched[count++] = {wakeFd_.get(), CURL_WAIT_POLLIN, 0};
        curl_waitfd* timer = timerFd_ ? &watched[count++] : nullptr;
        if (timer) *timer = {timerFd_.get(), CURL_WAIT_POLLIN, 0};
        curl_multi_poll(multi_, count ? watched : nullptr, count, waitMs, nullptr);
        if (wakeFd_ && watched[0].revents != 0) {
            std::uint64_t wakes = 0;
            (void)!::read(wakeFd_.get(), &wakes, sizeof wakes);
        }
        if (timer && timer->revents != 0) {
            std::uint64_t expirations = 0;
            (void)!::read(timerFd_.get(), &expirations, sizeof expirations);
            armedAt_.reset();  // it fired, so it is no longer armed
        }
    }
}

std::optional<Clock::time_point> Engine::launchDue() {
    std::optional<Clock::time_point> next;
    if (waiting_.empty()) return next;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting_.size();) {
        const auto due = *waiting_[i]->request.notBefore;
        if (due <= now + kLaunchedBeforeDue) {
            auto t = std::move(waiting_[i]);
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            launch(std::move(t));
            continue;
        }
        next = next ? std::min(*next, due) : due;
        ++i;
    }
    return next;
}

void Engine::start(std::unique_ptr<Transfer> t, const std::string& noProxy) {
    t->connections = &connections_;
    if (auto ready = setUp(*t, noProxy); !ready) {
        deliver(std::move(t), Unexpected(std::move(ready).error()));
        return;
    }
    if (t->request.notBefore && Clock::now() < *t->request.notBefore) {
        waiting_.push_back(std::move(t));
        return;
    }
    launch(std::move(t));
}

void Engine::launch(std::unique_ptr<Transfer> t) {
    t->touch();
    // Right before the transfer may pick a kept connection: it finds the stale ones dead.
    connections_.shutStale(Clock::now(), reuseIdleConnectionsBelow());
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        deliver(std::move(t), Unexpected(HttpError::withCode(HttpError::unknown)));
        return;
    }
    active_.push_back(std::move(t));
}

void Engine::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode rc = message->data.result;
        if (t == nullptr) continue;
        if (rc == CURLE_OK) {
            finish(t, std::nullopt);
        } else if (rc == CURLE_WRITE_ERROR && t->tooBig) {
            finish(t, HttpError::withCode(HttpError::dataLengthExceedsMaximum));
        } else if (rc == CURLE_WRITE_ERROR && t->writeFailed) {
            finish(t, HttpError::withCode(HttpError::cannotWriteToFile));
        } else if (rc == CURLE_ABORTED_BY_CALLBACK && t->resendRefused) {
            // The connection died under the request, which is not sent again.
            finish(t, HttpError::withCode(HttpError::networkConnectionLost));
        } else {
            finish(t, withTlsReason(errorFromCurl(rc), t->easy, rc, t->curlMessage));
        }
    }
}

Clock::time_point Engine::expireIdle(Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (std::size_t i = 0; i < active_.size();) {
        Transfer* t = active_[i].get();
        if (t->idleTimeout.count() <= 0) {
            ++i;
            continue;
        }
        // A time-out too long to add to the clock never ends.
        const auto left = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() -
                                                                        t->lastActivity);
        if (t->idleTimeout >= left) {
            ++i;
            continue;
        }
        const auto deadline = t->lastActivity + t->idleTimeout;
        if (deadline <= now) {
            finish(t, HttpError::withCode(HttpError::timedOut));  // removes active_[i]
            continue;
        }
        next = std::min(next, deadline);
        ++i;
    }
    return next;
}

void Engine::finish(Transfer* raw, std::optional<HttpError> error) {
    curl_multi_remove_handle(multi_, raw->easy);
    connections_.release(raw->heldConnection);
    auto it = std::find_if(active_.begin(), active_.end(),
                           [raw](const auto& p) { return p.get() == raw; });
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(*it);
    active_.erase(it);

    if (t->downloadFile != nullptr) {
        if (std::fclose(t->downloadFile) != 0 && !error) {
            error = HttpError::withCode(HttpError::cannotWriteToFile);
        }
        t->downloadFile = nullptr;
    }
    if (error) {
        deliver(std::move(t), Unexpected(std::move(*error)));
        return;
    }
    HttpResponse response;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    response.url = url != nullptr ? url : t->request.url;
    response.headers = std::move(t->responseHeaders);
    deliver(std::move(t), std::move(response));
}

}  // namespace orvil::platform::detail

#include "platform/dispatch/Timer.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/Mutex.h"

namespace orvil::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    DispatchQueue* queue;
    Task task;
};

// Every pending timer, by deadline and then by the order they were scheduled in.
class TimerThread {
  public:
    static TimerThread& shared() {
        static auto* instance = new TimerThread();  // never destroyed: timers may fire until exit
        return *instance;
    }

    std::uint64_t add(Clock::time_point deadline, DispatchQueue& queue, Task task) {
        bool earliest = false;
        std::uint64_t id = 0;
        {
            MutexLock lock(mutex_);
            if (!started_) {
                started_ = true;
                std::thread([this] {
                    (void)pthread_setname_np(pthread_self(), "orvil-timer");
                    run();
                }).detach();
            }
            id = ++scheduled_;
            // The thread is woken only when it would otherwise sleep past this deadline: a
            // thread that is busy looks again before it sleeps, and one that sleeps towards a
            // sooner moment (a cancelled timer's, as a rule) finds this one when it wakes.
            earliest = asleep_ && deadline < wakesAt_;
            entries_.emplace(Key{deadline, id}, Entry{&queue, std::move(task)});
            deadlines_.emplace(id, deadline);
        }
        if (earliest) cv_.notifyAll();
        return id;
    }

    bool cancel(std::uint64_t id) {
        std::optional<Entry> dropped;  // destroyed unlocked: its captures may do anything
        {
            MutexLock lock(mutex_);
            const auto found = deadlines_.find(id);
            if (found == deadlines_.end()) return false;
            const auto entry = entries_.find(Key{found->second, id});
            dropped.emplace(std::move(entry->second));
            entries_.erase(entry);
            deadlines_.erase(found);
            if (entries_.empty()) idleCv_.notifyAll();
        }
        // The timer thread may sleep towards this deadline still; it finds nothing due and waits
        // for the next one.
        return true;
    }

    std::size_t pending() {
        MutexLock lock(mutex_);
        return entries_.size();
    }

    std::uint64_t scheduled() {
        MutexLock lock(mutex_);
        return scheduled_;
    }

    bool waitNonePending(Clock::time_point deadline) {
        MutexLock lock(mutex_);
        return idleCv_.waitUntil(lock, deadline,
                                 [this]() ORVIL_REQUIRES(mutex_) { return entries_.empty(); });
    }

  private:
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    TimerThread() = default;

    void run() {
        // Deadlines are kept to the microsecond, not to the default 50 µs of slack.
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        MutexLock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                asleep_ = true;
                wakesAt_ = Clock::time_point::max();
                cv_.wait(lock, [this]() ORVIL_REQUIRES(mutex_) { return !entries_.empty(); });
                asleep_ = false;
                continue;
            }
            const auto first = entries_.begin();
            if (Clock::now() < first->first.first) {
                const auto due = first->first.first;
                // Woken early by a sooner timer; a cancelled one only costs a look when it is due.
                asleep_ = true;
                wakesAt_ = due;
                cv_.waitUntil(lock, due, [this, due]() ORVIL_REQUIRES(mutex_) {
                    return !entries_.empty() && entries_.begin()->first.first < due;
                });
                asleep_ = false;
                continue;
            }
            // Posted under the lock: a timer is never seen neither pending nor on its queue,
            // which drainInFlightWork relies on.
            Entry entry = std::move(first->second);
            deadlines_.erase(first->first.second);
            entries_.erase(first);
            entry.queue->async(std::move(entry.task));
            if (entries_.empty()) idleCv_.notifyAll();
        }
    }

    Mutex mutex_;
    ConditionVariable cv_;      // a sooner deadline, or the first timer
    ConditionVariable idleCv_;  // no timer pending
    bool started_ ORVIL_GUARDED_BY(mutex_) = false;
    // Whether the thread waits, and until when (the clock's end: until a timer is added).
    bool asleep_ ORVIL_GUARDED_BY(mutex_) = false;
    Clock::time_point wakesAt_ ORVIL_GUARDED_BY(mutex_);
    std::uint64_t scheduled_ ORVIL_GUARDED_BY(mutex_) = 0;
    std::map<Key, Entry> entries_ ORVIL_GUARDED_BY(mutex_);
    std::map<std::uint64_t, Clock::time_point> deadlines_ ORVIL_GUARDED_BY(mutex_);
};

}  // namespace

Timer::Timer(std::chrono::nanoseconds delay, DispatchQueue& queue, Task task)
    : id_(TimerThread::shared().add(Clock::now() + delay, queue, std::move(task))) {}

bool Timer::cancel() {
    return TimerThread::shared().cancel(id_);
}

std::size_t Timer::pending() {
    return TimerThread::shared().pending();
}

std::uint64_t Timer::scheduled() {
    return TimerThread::shared().scheduled();
}

bool Timer::waitNonePending(Clock::time_point deadline) {
    return TimerThread::shared().waitNonePending(deadline);
}

}  // namespace orvil::platform

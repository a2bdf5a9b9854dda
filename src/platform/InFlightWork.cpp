#include "platform/InFlightWork.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/Mutex.h"

namespace orvil::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct InFlightCounter {
    Mutex mutex;
    ConditionVariable cv;
    std::size_t count ORVIL_GUARDED_BY(mutex) = 0;
    // Tasks ever handed over; tells whether one began between reads.
    std::uint64_t started ORVIL_GUARDED_BY(mutex) = 0;
};

InFlightCounter& inFlight() {
    static auto* counter = new InFlightCounter();  // never destroyed: completions may run at exit
    return *counter;
}

// Nothing in flight and the pool idle, as one observation. The two counts live apart, and a pool
// task may hand over a request and end between reading one and the other; so the pool is read
// between two reads of the requests, and any request begun in between spoils the observation.
// Work only ever starts from a running task or request, so none can be left over.
bool idleNow(WorkerPool& pool) {
    std::uint64_t startedBefore = 0;
    {
        MutexLock lock(inFlight().mutex);
        if (inFlight().count != 0) return false;
        startedBefore = inFlight().started;
    }
    if (pool.pendingTasks() != 0) return false;
    MutexLock lock(inFlight().mutex);
    return inFlight().count == 0 && inFlight().started == startedBefore;
}

}  // namespace

void beginInFlight() {
    MutexLock lock(inFlight().mutex);
    ++inFlight().count;
    ++inFlight().started;
}

void endInFlight() {
    {
        MutexLock lock(inFlight().mutex);
        --inFlight().count;
    }
    inFlight().cv.notifyAll();
    mainQueue().notify();  // a drain running the main queue waits on this too
}

std::size_t inFlightHttpTasks() {
    MutexLock lock(inFlight().mutex);
    return inFlight().count;
}

bool drainInFlightWork(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    auto& main = mainQueue();
    auto& pool = WorkerPool::global();
    const bool runMain = main.isCurrent() || !main.hasRunner();
    for (;;) {
        if (idleNow(pool)) return true;
        if (Clock::now() >= deadline) return false;
        if (inFlightHttpTasks() > 0) {
            if (runMain) {
                main.runUntil([] { return inFlightHttpTasks() == 0; }, deadline);
            } else {
                MutexLock lock(inFlight().mutex);
                inFlight().cv.waitUntil(lock, deadline, []() ORVIL_REQUIRES(inFlight().mutex) {
                    return inFlight().count == 0;
                });
            }
        } else if (runMain) {
            // The pool says nothing to the main queue when it goes idle: a helper waits for it.
            std::atomic<bool> idle{false};
            std::thread watcher([&] {
                pool.waitIdle(deadline);
                idle = true;
                main.notify();
            });
            main.runUntil([&] { return idle.load(); }, deadline);
            watcher.join();
        } else {
            pool.waitIdle(deadline);
        }
    }
}

}  // namespace orvil::platform

// One-shot timers: when they fire, where, and that a cancelled one leaves nothing behind.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/InFlightWork.h"
#include "platform/dispatch/Timer.h"

using namespace orvil::platform;
using namespace std::chrono_literals;

TEST(Timer, FiresOnceOnItsQueueNoSoonerThanItsDelay) {
    SerialQueue queue("test.timer");
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{false};
    Semaphore fired;
    const auto scheduledAt = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point firedAt;
    Timer timer(20ms, queue, [&] {
        firedAt = std::chrono::steady_clock::now();
        onQueue = queue.isCurrent();
        ++runs;
        fired.signal();
    });
    ASSERT_TRUE(fired.waitFor(10s)) << "never fired";
    EXPECT_TRUE(onQueue.load());
    EXPECT_GE(firedAt - scheduledAt, 20ms);
    EXPECT_FALSE(timer.cancel()) << "a posted task cannot be cancelled";
    queue.sync([] {});  // anything posted after it has run by now
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(Timer::pending(), 0u);
}

TEST(Timer, ACancelledTimerNeverRunsDropsItsTaskAndHoldsNoDrain) {
    auto captured = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    Timer timer(1h, globalQueue(), [&ran, captured] { ran = true; });
    EXPECT_EQ(Timer::pending(), 1u);
    EXPECT_FALSE(drainInFlightWork(0ms)) << "a pending timer is work under way";

    EXPECT_TRUE(timer.cancel());
    EXPECT_FALSE(timer.cancel()) << "cancelled once only";
    EXPECT_EQ(captured.use_count(), 1) << "the cancelled task is destroyed at once";
    EXPECT_EQ(Timer::pending(), 0u);
    EXPECT_TRUE(drainInFlightWork(0ms));
    EXPECT_FALSE(ran.load());
}

TEST(Timer, ASoonerTimerIsNotHeldBehindALaterOne) {
    Timer later(1h, globalQueue(), [] {});
    // Once this one has fired, the shared thread is asleep towards the later deadline.
    Semaphore probed;
    Timer probe(1ms, globalQueue(), [&probed] { probed.signal(); });
    ASSERT_TRUE(probed.waitFor(10s));
    Semaphore fired;
    Timer sooner(1ms, globalQueue(), [&fired] { fired.signal(); });
    EXPECT_TRUE(fired.waitFor(10s)) << "the sooner timer waited for the later one";
    EXPECT_TRUE(later.cancel());
    EXPECT_TRUE(drainInFlightWork(10s));
}

TEST(Timer, ATimerAddedBehindACancelledOneFiresOnTime) {
    // The shared thread sleeps towards the cancelled deadline and is not woken for a later one:
    // it must find that one when it wakes.
    Semaphore probed;
    Timer probe(1ms, globalQueue(), [&probed] { probed.signal(); });
    ASSERT_TRUE(probed.waitFor(10s));
    Timer cancelled(20ms, globalQueue(), [] {});
    ASSERT_TRUE(cancelled.cancel());
    Semaphore fired;
    const auto scheduledAt = std::chrono::steady_clock::now();
    Timer behind(40ms, globalQueue(), [&fired] { fired.signal(); });
    ASSERT_TRUE(fired.waitFor(10s)) << "the timer behind a cancelled one never fired";
    EXPECT_GE(std::chrono::steady_clock::now() - scheduledAt, 40ms);
    EXPECT_TRUE(drainInFlightWork(10s));
}

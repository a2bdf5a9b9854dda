#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"

using namespace orvil::platform;
using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsTasksInOrderOnItsOwnThread) {
    std::vector<int> order;
    bool allOnQueue = true;
    {
        SerialQueue queue("test.serial");
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                order.push_back(i);
                allOnQueue = allOnQueue && queue.isCurrent();
            });
        }
        EXPECT_FALSE(queue.isCurrent());
    }  // the destructor finishes the queued tasks
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnQueue);
}

// A queue held by a task that does not end (a peer that never answers) lets the wait go at its
// deadline; the marker it left behind runs harmlessly later.
TEST(Dispatch, SyncUntilGivesUpAtTheDeadlineAndWaitsForTheQueuedTasksOtherwise) {
    Semaphore held;
    std::atomic<bool> ran{false};
    {
        SerialQueue queue("test.sync-until");
        queue.async([&] { held.wait(); });
        queue.async([&] { ran = true; });
        EXPECT_FALSE(queue.syncUntil(std::chrono::steady_clock::now() + 20ms));
        EXPECT_FALSE(ran);
        EXPECT_FALSE(queue.syncUntil(std::chrono::steady_clock::now() - 1s)) << "already past";
        held.signal();
        EXPECT_TRUE(queue.syncUntil(std::chrono::steady_clock::now() + 10s));
        EXPECT_TRUE(ran);
    }
}

TEST(DispatchDeathTest, SyncOntoTheCurrentQueueAbortsInsteadOfHanging) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("test.self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "deadlock");
    EXPECT_DEATH(
        {
            mainQueue().async([] { mainQueue().sync([] {}); });
            mainQueue().runUntil([] { return false; }, std::chrono::steady_clock::now() + 10s);
        },
        "deadlock");
}

TEST(Dispatch, WorkerPoolGrowsWhenEveryWorkerIsBlocked) {
    // Each task blocks until the next one has started: only a pool that grows runs them all.
    constexpr int kTasks = 6;
    std::vector<std::unique_ptr<Semaphore>> started;
    for (int i = 0; i < kTasks; ++i) started.push_back(std::make_unique<Semaphore>());
    std::atomic<int> sawNext{0};
    Semaphore finished;
    for (int i = 0; i < kTasks; ++i) {
        globalQueue().async([&, i] {
            started[i]->signal();
            if (i + 1 < kTasks && started[i + 1]->waitFor(10s)) ++sawNext;
            finished.signal();
        });
    }
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(finished.waitFor(20s));
    EXPECT_EQ(sawNext.load(), kTasks - 1);
    EXPECT_TRUE(WorkerPool::global().waitIdle(std::chrono::steady_clock::now() + 10s));
}

TEST(Dispatch, MainQueueRunUntilStopsAtThePredicateOrTheDeadline) {
    EXPECT_FALSE(mainQueue().hasRunner());
    EXPECT_FALSE(
        mainQueue().runUntil([] { return false; }, std::chrono::steady_clock::now() + 20ms));

    std::atomic<bool> flag{false};
    std::atomic<int> checks{0};
    bool sawRunner = false;
    std::thread other;
    mainQueue().async([&] {
        sawRunner = mainQueue().hasRunner() && mainQueue().isCurrent();
        other = std::thread([&] {
            // Once the predicate has been checked after this task, the runner is on its way to
            // sleep, so the flag is not simply seen at that check.
            while (checks.load() < 2) std::this_thread::yield();
            flag = true;
            mainQueue().notify();  // no task follows: only the notification wakes the runner
        });
    });
    // No deadline: a lost notification would hang here.
    EXPECT_TRUE(mainQueue().runUntil(
        [&] {
            ++checks;
            return flag.load();
        },
        std::chrono::steady_clock::time_point::max()));
    other.join();
    EXPECT_TRUE(sawRunner);
    EXPECT_FALSE(mainQueue().hasRunner());
}

TEST(Dispatch, MainQueueRunReadsAWatchedInputOnItsThreadAndStillRunsTasksAndStops) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Semaphore read;
    std::string received;  // touched on the main queue only
    std::atomic<int> calls{0};
    std::atomic<bool> onRunner{true};
    std::atomic<bool> ended{false};
    ASSERT_TRUE(mainQueue().watchInput(fds[0], [&] {
        ++calls;
        onRunner = onRunner && mainQueue().isCurrent();
        char buffer[16];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            read.signal();
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        read.signal();
        return true;
    }));
    auto running = std::async(std::launch::async, [] { mainQueue().run(); });
    auto ranTask = [] {
        // Posted while the runner waits on the input alone: a lost wake-up would never run it.
        auto ran = std::make_shared<Semaphore>();
        mainQueue().async([ran] { ran->signal(); });
        return ran->waitFor(10s);
    };

    EXPECT_TRUE(ranTask());
    ASSERT_EQ(::write(fds[1], "first\n", 6), 6);
    ASSERT_TRUE(read.waitFor(10s));
    EXPECT_TRUE(ranTask());
    ASSERT_EQ(::write(fds[1], "second", 6), 6);
    ASSERT_TRUE(read.waitFor(10s));
    ::close(fds[1]);  // the end of the input ends the watch
    ASSERT_TRUE(read.waitFor(10s));
    EXPECT_TRUE(ranTask());
    EXPECT_TRUE(ended);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_TRUE(onRunner);
    mainQueue().sync([&] { EXPECT_EQ(received, "first\nsecond"); });

    // stop() ends a run() that waits on a watched input; the next run() takes the watch up again.
    int idle[2];
    ASSERT_EQ(::pipe2(idle, O_CLOEXEC), 0);
    mainQueue().sync([&] {
        mainQueue().watchInput(idle[0], [] {
            mainQueue().stop();  // at the input's end: the watch ends, and so does the run
            return false;
        });
    });
    mainQueue().stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(mainQueue().hasRunner());
    ::close(idle[1]);
    auto again = std::async(std::launch::async, [] { mainQueue().run(); });
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
    ::close(fds[0]);
    ::close(idle[0]);
}

// A closed input is at its end. Its number is the lowest free one, which the wake-up eventfd,
// made by this first watch of the process, would otherwise be given and then be read as the input.
TEST(Dispatch, MainQueueEndsTheWatchOfADescriptorThatIsNotOpen) {
    const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    std::atomic<int> calls{0};
    std::atomic<int> readError{0};
    Semaphore told;
    ASSERT_TRUE(mainQueue().watchInput(closed, [&] {
        char byte;
        readError = ::read(closed, &byte, 1) < 0 ? errno : 0;
        if (++calls == 1) told.signal();
        return true;  // a reader that does not see the end itself
    }));
    auto running = std::async(std::launch::async, [] { mainQueue().run(); });
    ASSERT_TRUE(told.waitFor(10s));
    // Tasks still run; the watch is over, so the reader is not called again.
    for (int i = 0; i < 3; ++i) {
        auto ran = std::make_shared<Semaphore>();
        mainQueue().async([ran] { ran->signal(); });
        ASSERT_TRUE(ran->waitFor(10s));
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(readError.load(), EBADF) << "the reader read something else under the input's number";
    mainQueue().stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}

TEST(Dispatch, SemaphoreCountsSignalsAndTimesOut) {
    Semaphore semaphore(1);
    EXPECT_TRUE(semaphore.waitFor(0ms));
    EXPECT_FALSE(semaphore.waitFor(10ms));
    std::thread signaller([&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.waitFor(10s));
    signaller.join();
}

TEST(SerialQueue, ATaskMayReleaseTheLastReferenceToItsOwnQueue) {
    auto queue = std::make_shared<SerialQueue>("test.self-release");
    Semaphore released;
    Semaphore laterRan;
    std::atomic<pid_t> queueThread{0};
    std::atomic<bool> laterOnSameThread{false};
    auto* raw = queue.get();
    raw->async([queue = std::move(queue), &released, &queueThread]() mutable {
        queueThread = ::gettid();
        queue.reset();  // destroys the queue on its own thread, which must neither wait for itself
        released.signal();  // nor abort
    });
    // Queued behind the release: the destructor finishes the queued tasks, on the same thread.
    raw->async([&] {
        laterOnSameThread = ::gettid() == queueThread.load();
        laterRan.signal();
    });
    ASSERT_TRUE(released.waitFor(10s));
    ASSERT_TRUE(laterRan.waitFor(10s));
    EXPECT_TRUE(laterOnSameThread);
    // Then the thread ends on its own.
    const std::string task = "/proc/self/task/" + std::to_string(queueThread.load());
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = ::access(task.c_str(), F_OK) != 0;
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the queue's thread is still alive";
}

TEST(Dispatch, EachPoolRunsItsWorkersWithItsOwnSchedulingSettings) {
    // The global pool's timed waits (the wait before a result fetch) end on time; both pools run
    // at the process's own priority.
    struct Case {
        const char* name;
        WorkerPool* pool;
        unsigned long timerSlackNs;
    } cases[] = {
        {"global", &WorkerPool::global(), 1},
        {"background", &WorkerPool::background(), 0},  // 0: the inherited default slack
    };
    const unsigned long inheritedSlack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen {
            int nice = 0;
            unsigned long slack = 0;
            bool onPool = false;
            bool onOtherPool = true;
        };
        std::promise<Seen> seen;
        c.pool->async([&] {
            WorkerPool& other =
                c.pool == &WorkerPool::global() ? WorkerPool::background() : WorkerPool::global();
            errno = 0;
            seen.set_value({getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())),
                            static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK)),
                            c.pool->isCurrent(), other.isCurrent()});
        });
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        const Seen s = future.get();
        EXPECT_EQ(s.nice, getpriority(PRIO_PROCESS, 0));
        EXPECT_EQ(s.slack, c.timerSlackNs != 0 ? c.timerSlackNs : inheritedSlack);
        EXPECT_TRUE(s.onPool);
        EXPECT_FALSE(s.onOtherPool);
    }
}

TEST(Dispatch, HeldBackgroundTasksStartWhenReleasedWhenTheHoldEndsOrWhenTheirPoolIsDrained) {
    // A question's analytics uploads wait for its own request, yet a hold never keeps them for
    // long, and a drain before exit neither waits for it nor leaves a task behind.
    WorkerPool& pool = WorkerPool::background();
    std::vector<int> order;  // the tasks that ran
    Mutex orderMutex;
    Semaphore ran;
    auto post = [&](int n) {
        pool.async([&, n] {
            {
                MutexLock lock(orderMutex);
                order.push_back(n);
            }
            ran.signal();
        });
    };
    struct Case {
        const char* name;
        std::function<void()> end;  // ends the hold
    } cases[] = {
        {"released", [&] { pool.releaseStarts(); }},
        {"drained", [&] { EXPECT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + 20s)); }},
        {"its bound passed", [&] { pool.holdStarts(10ms); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            MutexLock lock(orderMutex);
            order.clear();
        }
        pool.holdStarts(1h);
        for (int n = 0; n < 3; ++n) post(n);
        EXPECT_FALSE(ran.waitFor(50ms)) << "a held task started";
        EXPECT_EQ(pool.pendingTasks(), 3u);
        c.end();
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(ran.waitFor(20s));
        MutexLock lock(orderMutex);
        std::sort(order.begin(), order.end());  // a drain may run them side by side
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    }
    // Not held: a task starts at once.
    post(3);
    EXPECT_TRUE(ran.waitFor(20s));
    EXPECT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + 20s));
}

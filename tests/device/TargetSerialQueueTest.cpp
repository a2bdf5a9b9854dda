#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "device/TargetSerialQueue.h"

using orvil::device::TargetSerialQueue;

TEST(TargetSerialQueue, RunsTasksOneAtATimeInOrder) {
    TargetSerialQueue queue("test.serial");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            if (++running > 1) overlapped = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --running;
        });
    }
    bool current = false;
    queue.sync([&] { current = queue.isCurrent(); });
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_FALSE(overlapped);
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(TargetSerialQueue, MayBeDestroyedByOneOfItsOwnTasks) {
    auto queue = std::make_shared<TargetSerialQueue>("test.self");
    orvil::testing::Eventually<bool> done;
    TargetSerialQueue* raw = queue.get();
    raw->async([owned = std::move(queue), &done]() mutable {
        owned.reset();
        done.set(true);
    });
    EXPECT_EQ(done.wait(), true);
}

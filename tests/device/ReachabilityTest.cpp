#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <vector>

#include "device/Reachability.h"

using namespace orvil::device;
using namespace orvil::platform::reachability_flag;
using orvil::platform::DispatchQueue;
using orvil::platform::NetworkReachabilityContext;
using orvil::platform::NetworkReachabilityHandle;
using orvil::platform::NotificationCenter;
using orvil::platform::Task;

namespace {

// A handle whose flags, failures and change deliveries the test controls.
class FakeHandle : public NetworkReachabilityHandle {
  public:
    explicit FakeHandle(ReachabilityFlags flags = kReachable) : flags_(flags) {}

    orvil::platform::Expected<ReachabilityFlags, int> getFlags() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (getFlagsStatus_) return orvil::platform::Unexpected(getFlagsStatus_);
        return flags_;
    }
    int setCallback(std::shared_ptr<NetworkReachabilityContext> context) override {
        std::lock_guard lock(mutex_);
        if (context) {
            ++callbackRegistrations_;
            lastContext_ = context;
            if (setCallbackStatus_) return setCallbackStatus_;
        }
        context_ = std::move(context);
        return 0;
    }
    int setDispatchQueue(std::shared_ptr<DispatchQueue> queue) override {
        std::lock_guard lock(mutex_);
        if (queue && setQueueStatus_) return setQueueStatus_;
        queue_ = std::move(queue);
        return 0;
    }

    // What the platform does when the flags change: the callback on the attached queue.
    void deliver(ReachabilityFlags flags) {
        std::lock_guard lock(mutex_);
        flags_ = flags;
        if (context_ && queue_)
            queue_->async([context = context_, flags] { context->reachabilityChanged(flags); });
    }
    void failWith(int getFlags, int setCallback = 0, int setQueue = 0) {
        std::lock_guard lock(mutex_);
        getFlagsStatus_ = getFlags;
        setCallbackStatus_ = setCallback;
        setQueueStatus_ = setQueue;
    }
    bool attached() {
        std::lock_guard lock(mutex_);
        return context_ != nullptr || queue_ != nullptr;
    }
    int callbackRegistrations() {
        std::lock_guard lock(mutex_);
        return callbackRegistrations_;
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::shared_ptr<NetworkReachabilityContext> lastContext() {
        std::lock_guard lock(mutex_);
        return lastContext_;
    }

  private:
    std::mutex mutex_;
    ReachabilityFlags flags_;
    int getFlagsStatus_ = 0, setCallbackStatus_ = 0, setQueueStatus_ = 0;
    int callbackRegistrations_ = 0, reads_ = 0;
    std::shared_ptr<NetworkReachabilityContext> context_, lastContext_;
    std::shared_ptr<DispatchQueue> queue_;
};

// A notification queue that runs its tasks only when the test says so.
class ManualQueue : public DispatchQueue {
  public:
    void async(Task task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    bool isCurrent() const override { return running_; }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    void runAll() {
        std::deque<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        running_ = true;
        for (auto& task : tasks) std::move(task)();
        running_ = false;
    }

  private:
    std::mutex mutex_;
    std::deque<Task> tasks_;
    std::atomic<bool> running_{false};
};

// What the monitor announced, in order: "reachable"/"unreachable" from the callbacks and
// "notification" from the centre.
class Announcements {
  public:
    explicit Announcements(Reachability& monitor) {
        monitor.setNotificationCenter(center_);
        monitor.setWhenReachable(
            [this, &monitor](Reachability& r) { record(&r == &monitor ? "reachable" : "?"); });
        monitor.setWhenUnreachable(
            [this, &monitor](Reachability& r) { record(&r == &monitor ? "unreachable" : "?"); });
        center_.addObserver(
            kReachabilityChangedNotification, nullptr, [this, &monitor](const auto& n) {
                record(n.object.get() == &monitor ? "notification"
                                                  : "notification for another object");
            });
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    NotificationCenter& center() { return center_; }

  private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    NotificationCenter center_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

ReachabilityQueues onSerialQueue() {
    return {DispatchQoS::defaultQoS, nullptr, nullptr};
}

void flush(Reachability& monitor) {
    monitor.reachabilitySerialQueue().sync([] {});
}

const std::vector<std::string> kReachableAnnounced = {"reachable", "notification"};
const std::vector<std::string> kUnreachableAnnounced = {"unreachable", "notification"};

}  // namespace

TEST(ReachabilityConnection, FlagsGiveTheConnectionAndTheFlagsText) {
    struct Case {
        ReachabilityFlags flags;
        bool allowsCellular;
        Connection expected;
        const char* text;
    };
    const Case cases[] = {
        {0, true, Connection::unavailable, "-- -------"},
        {kReachable, true, Connection::wifi, "-R -------"},
        {kReachable | kConnectionRequired, true, Connection::unavailable, "-R c------"},
        {kReachable | kConnectionRequired | kConnectionOnDemand | kInterventionRequired, true,
         Connection::unavailable, "-R c-i-D--"},
        {kReachable | kConnectionRequired | kConnectionOnDemand, true, Connection::wifi,
         "-R c---D--"},
        {kReachable | kConnectionRequired | kConnectionOnTraffic, true, Connection::wifi,
         "-R c--C---"},
        {kReachable | kConnectionRequired | kConnectionOnTraffic | kInterventionRequired, true,
         Connection::unavailable, "-R c-iC---"},
        {kReachable | kConnectionOnTraffic | kInterventionRequired, true, Connection::wifi,
         "-R --iC---"},
        {kReachable | kIsWWAN, false, Connection::unavailable, "WR -------"},
        {kReachable | kIsWWAN, true, Connection::cellular, "WR -------"},
        {kReachable | kIsWWAN | kConnectionRequired, true, Connection::cellular, "WR c------"},
        {kIsWWAN, true, Connection::unavailable, "W- -------"},
        {kConnectionOnDemand, true, Connection::unavailable, "-- ----D--"},
        {kReachable | kIsLocalAddress | kIsDirect | kTransientConnection, true, Connection::wifi,
         "-R -t---ld"},
        {0xFFFFFFFF, true, Connection::cellular, "WR ctiCDld"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto monitor =
            Reachability::createWithHandle(std::make_shared<FakeHandle>(c.flags), onSerialQueue());
        monitor->setAllowsCellularConnection(c.allowsCellular);
        EXPECT_EQ(monitor->connection(), c.expected);
        EXPECT_EQ(monitor->description(), c.text);
        EXPECT_EQ(connectionForFlags(c.flags, c.allowsCellular), c.expected);
    }
}

TEST(ReachabilityConnection, AFailedFlagReadLeavesTheFlagsAbsentAndTheConnectionUnavailable) {
    auto handle = std::make_shared<FakeHandle>();
    handle->failWith(1001);
    auto monitor = Reachability::createWithHandle(handle, onSerialQueue());
    EXPECT_EQ(monitor->description(), "unavailable flags");
    EXPECT_EQ(monitor->connection(), Connection::unavailable);
    EXPECT_FALSE(monitor->flags());
    EXPECT_EQ(monitor->description(), "unavailable flags");
    EXPECT_EQ(handle->reads(), 1);
    EXPECT_EQ(monitor->connection(), Connection::unavailable);  // absent flags are read again
    EXPECT_EQ(handle->reads(), 2);
}

TEST(ReachabilityConnection, FlagsAreReadOnceAndKept) {
    auto handle = std::make_shared<FakeHandle>(kReachable);
    auto monitor = Reachability::createWithHandle(handle, onSerialQueue());
    EXPECT_EQ(monitor->connection(), Connection::wifi);
    handle->deliver(0);  // no notifier: nobody listens
    EXPECT_EQ(monitor->connection(), Connection::wifi);
    EXPECT_EQ(handle->reads(), 1);
}

TEST(ReachabilityConnection, TextsShorthandsAndNetworkStatus) {
    struct Case {
        ReachabilityFlags flags;
        Connection connection;
        NetworkStatus status;
        const char* text;
        bool reachable, viaWiFi, viaWWAN;
    };
    const Case cases[] = {
        {0, Connection::unavailable, NetworkStatus::notReachable, "No Connection", false, false,
         false},
        {kReachable, Connection::wifi, NetworkStatus::reachableViaWiFi, "WiFi", true, true, false},
        {kReachable | kIsWWAN, Connection::cellular, NetworkStatus::reachableViaWWAN, "Cellular",
         true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(description(c.connection), c.text);
        EXPECT_EQ(description(c.status), c.text);
        EXPECT_EQ(networkStatus(c.connection), c.status);
        EXPECT_EQ(static_cast<int>(c.status), static_cast<int>(c.connection));
        auto monitor =
            Reachability::createWithHandle(std::make_shared<FakeHandle>(c.flags), onSerialQueue());
        EXPECT_EQ(monitor->currentReachabilityStatus(), c.connection);
        EXPECT_EQ(monitor->currentReachabilityString(), c.text);
        EXPECT_EQ(monitor->isReachable(), c.reachable);
        EXPECT_EQ(monitor->isReachableViaWiFi(), c.viaWiFi);
        EXPECT_EQ(monitor->isReachableViaWWAN(), c.viaWWAN);
    }
}

TEST(ReachabilityCreation, UsesTheProcessWideSourceAndReportsItsFailures) {
    auto source =
        std::make_shared<orvil::platform::FixedNetworkReachabilitySource>(kReachable | kIsWWAN);
    Reachability::setDefaultFlagSourceForTesting(source);

    auto created = Reachability::create();
    ASSERT_TRUE(created);
    EXPECT_EQ(created.value()->connection(), Connection::cellular);
    EXPECT_EQ(created.value()->notificationQueue(), &orvil::platform::mainQueue());
    EXPECT_EQ(created.value()->queueQoS(), DispatchQoS::defaultQoS);
    source->setFlags(0);
    ASSERT_TRUE(Reachability::createWithHostname("example.invalid"));
    EXPECT_EQ(Reachability::createWithHostname("example.invalid").value()->connection(),
              Connection::unavailable);

    source->setCreateStatus(1002);
    auto byAddress = Reachability::create();
    ASSERT_FALSE(byAddress);
    EXPECT_EQ(byAddress.error().kind, ReachabilityError::Kind::failedToCreateWithAddress);
    EXPECT_EQ(byAddress.error().status, 1002);
    EXPECT_EQ(byAddress.error().address.sin_family, AF_INET);
    EXPECT_EQ(byAddress.error().address.sin_port, 0);
    EXPECT_EQ(byAddress.error().address.sin_addr.s_addr, 0u);
    EXPECT_EQ(byAddress.error().description(), "failedToCreateWithAddress(0.0.0.0:0, status 1002)");

    auto byName = Reachability::createWithHostname("orvil.invalid");
    ASSERT_FALSE(byName);
    EXPECT_EQ(byName.error().kind, ReachabilityError::Kind::failedToCreateWithHostname);
    EXPECT_EQ(byName.error().hostname, "orvil.invalid");
    EXPECT_EQ(byName.error().status, 1002);
    Reachability::setDefaultFlagSourceForTesting(nullptr);
}

class ReachabilityNotifier : public ::testing::Test {
  protected:
    std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>(kReachable);
    std::shared_ptr<Reachability> monitor = Reachability::createWithHandle(handle, onSerialQueue());
    Announcements announced{*monitor};
};

TEST_F(ReachabilityNotifier, StartingTwiceRegistersOnce) {
    EXPECT_TRUE(monitor->startNotifier());
    EXPECT_TRUE(monitor->startNotifier());
    EXPECT_TRUE(monitor->notifierRunning());
    EXPECT_EQ(handle->callbackRegistrations(), 1);
    EXPECT_EQ(announced.take(), kReachableAnnounced);
}

TEST_F(ReachabilityNotifier, TheFirstReadAnnouncesEvenZeroFlags) {
    handle->deliver(0);
    EXPECT_TRUE(monitor->startNotifier());
    EXPECT_EQ(announced.take(), kUnreachableAnnounced);
    EXPECT_EQ(monitor->flags(), 0u);
}

TEST_F(ReachabilityNotifier, OnlyChangedFlagsAreAnnounced) {
    ASSERT_TRUE(monitor->startNotifier());
    EXPECT_EQ(announced.take(), kReachableAnnounced);
    struct Step {
        ReachabilityFlags flags;
        std::vector<std::string> expected;
    };
    const Step steps[] = {
        {kReachable, {}},
        {kReachable | kConnectionRequired, kUnreachableAnnounced},
        {kReachable | kConnectionRequired, {}},
        {kReachable | kIsWWAN, kReachableAnnounced},
        {0, kUnreachableAnnounced},
        {0, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(flagsDescription(step.flags));
        handle->deliver(step.flags);
        flush(*monitor);
        EXPECT_EQ(announced.take(), step.expected);
        EXPECT_EQ(monitor->flags(), step.flags);
    }
}

TEST_F(ReachabilityNotifier, CellularCountsAsUnreachableWhenNotAllowed) {
    monitor->setAllowsCellularConnection(false);
    handle->deliver(kReachable | kIsWWAN);
    ASSERT_TRUE(monitor->startNotifier());
    EXPECT_EQ(announced.take(), kUnreachableAnnounced);
}

TEST_F(ReachabilityNotifier, AnnouncementsWithoutANotificationQueueRunOnTheSerialQueue) {
    std::atomic<bool> onSerial{false};
    monitor->setWhenReachable(
        [&onSerial](Reachability& r) { onSerial = r.reachabilitySerialQueue().isCurrent(); });
    ASSERT_TRUE(monitor->startNotifier());
    EXPECT_TRUE(onSerial);
}

TEST_F(ReachabilityNotifier, EveryFailureLeavesTheNotifierStopped) {
    struct Case {
        const char* name;
        int getFlags, setCallback, setQueue;
        ReachabilityError::Kind kind;
        int status;
    };
    const Case cases[] = {
        {"callback", 0, 1003, 0, ReachabilityError::Kind::unableToSetCallback, 1003},
        {"queue", 0, 0, 1004, ReachabilityError::Kind::unableToSetDispatchQueue, 1004},
        {"flags", 1001, 0, 0, ReachabilityError::Kind::unableToGetFlags, 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failing = std::make_shared<FakeHandle>();
        failing->failWith(c.getFlags, c.setCallback, c.setQueue);
        auto m = Reachability::createWithHandle(failing, onSerialQueue());
        auto started = m->startNotifier();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, c.kind);
        EXPECT_EQ(started.error().status, c.status);
        EXPECT_FALSE(m->notifierRunning());
        EXPECT_FALSE(failing->attached());
    }
}

TEST_F(ReachabilityNotifier, StoppingDetachesAndChangesAreNoLongerHeard) {
    ASSERT_TRUE(monitor->startNotifier());
    announced.take();
    monitor->stopNotifier();
    EXPECT_FALSE(monitor->notifierRunning());
    EXPECT_FALSE(handle->attached());
    handle->deliver(0);
    flush(*monitor);
    EXPECT_TRUE(announced.take().empty());
    EXPECT_EQ(monitor->flags(), kReachable);
}

TEST_F(ReachabilityNotifier, TheCallbackContextHoldsTheMonitorWeakly) {
    ASSERT_TRUE(monitor->startNotifier());
    auto context = handle->lastContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->description(), "-R -------");
    announced.take();

    std::weak_ptr<Reachability> weak = monitor;
    monitor.reset();
    EXPECT_TRUE(weak.expired());       // the context kept it from nothing
    EXPECT_FALSE(handle->attached());  // destroying stopped the notifier
    EXPECT_EQ(context->description(), "nil");
    context->reachabilityChanged(0);  // the platform calling late: nothing happens
    EXPECT_TRUE(announced.take().empty());
}

TEST(ReachabilityNotificationQueue, AFreshMonitorAnnouncesItsFirstReadLaterOnTheQueue) {
    ManualQueue queue;
    auto handle = std::make_shared<FakeHandle>(kReachable);
    auto monitor = Reachability::createWithHandle(handle, {DispatchQoS::utility, nullptr, &queue});
    Announcements announced(*monitor);
    std::atomic<bool> onQueue{false};
    monitor->setWhenReachable([&](Reachability&) { onQueue = queue.isCurrent(); });

    EXPECT_EQ(monitor->connection(), Connection::wifi);
    EXPECT_EQ(queue.pending(), 1u);
    queue.runAll();
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(announced.take(), std::vector<std::string>{"notification"});
}

TEST(ReachabilityNotificationQueue, AnAnnouncementForAReleasedMonitorDoesNothing) {
    ManualQueue queue;
    NotificationCenter center;
    std::atomic<int> posts{0};
    center.addObserver(kReachabilityChangedNotification, nullptr,
                       [&posts](const auto&) { ++posts; });
    std::atomic<int> callbacks{0};
    {
        // As the chat client's poll does: create, read once, drop.
        auto monitor = Reachability::createWithHandle(std::make_shared<FakeHandle>(0),
                                                      {DispatchQoS::defaultQoS, nullptr, &queue});
        monitor->setNotificationCenter(center);
        monitor->setWhenUnreachable([&callbacks](Reachability&) { ++callbacks; });
        EXPECT_EQ(monitor->connection(), Connection::unavailable);
    }
    EXPECT_EQ(queue.pending(), 1u);
    queue.runAll();
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(posts, 0);
}

TEST(ReachabilityNotificationQueue, NotificationsGoToTheDefaultCentreUnlessAnotherIsSet) {
    std::atomic<int> posts{0};
    auto& center = NotificationCenter::defaultCenter();
    auto monitor = Reachability::createWithHandle(std::make_shared<FakeHandle>(), onSerialQueue());
    EXPECT_EQ(&monitor->notificationCenter(), &center);
    auto token = center.addObserver(kReachabilityChangedNotification, monitor.get(),
                                    [&posts](const auto&) { ++posts; });
    monitor->connection();
    EXPECT_EQ(posts, 1);
    center.removeObserver(token);
}

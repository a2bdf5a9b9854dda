// The machine's own flag source. The sandbox may have no network at all, so these tests only
// check that the source answers consistently and its watcher starts and stops cleanly.

#include <gtest/gtest.h>

#include "device/Reachability.h"
#include "platform/NetworkReachability.h"

using namespace orvil::platform;
using namespace orvil::platform::reachability_flag;
using orvil::device::Reachability;

TEST(SystemReachabilitySource, DefaultRouteFlagsUseOnlyTheReachableAndWwanBits) {
    NetworkReachabilityFlags flags = 0xFFFFFFFF;
    int status = readDefaultRouteFlags(flags);
    if (status != kReachabilityStatusOK)
        GTEST_SKIP() << "no netlink here (status " << status << ")";
    EXPECT_EQ(flags & ~(kReachable | kIsWWAN), 0u);
    if (flags & kIsWWAN) {
        EXPECT_TRUE(flags & kReachable);
    }
}

TEST(SystemReachabilitySource, AMonitorForTheDefaultRouteAgreesWithItsFlags) {
    auto created = Reachability::create({orvil::device::DispatchQoS::defaultQoS, nullptr, nullptr});
    ASSERT_TRUE(created);
    auto connection = created.value()->connection();
    EXPECT_EQ(connection, orvil::device::connectionForFlags(created.value()->flags(), true));
}

TEST(SystemReachabilitySource, LoopbackAddressIsLocalWhenReachable) {
    auto source = systemNetworkReachabilitySource();
    for (const char* name : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(name);
        auto created = source->createWithName(name);
        ASSERT_TRUE(created.handle);
        NetworkReachabilityFlags flags = 0;
        if (created.handle->getFlags(flags) != kReachabilityStatusOK) continue;
        if (flags & kReachable) {
            EXPECT_TRUE(flags & kIsLocalAddress);
        }
        EXPECT_FALSE(flags & kIsWWAN);
    }
    EXPECT_FALSE(source->createWithName("").handle);
    sockaddr_in v6{};
    v6.sin_family = AF_INET6;
    EXPECT_FALSE(source->createWithAddress(v6).handle);
}

TEST(SystemReachabilitySource, TheNotifierStartsAndStopsCleanly) {
    auto created = Reachability::create({orvil::device::DispatchQoS::defaultQoS, nullptr, nullptr});
    ASSERT_TRUE(created);
    auto monitor = created.value();
    for (int round = 0; round < 3; ++round) {
        auto error = monitor->startNotifier();
        if (error) GTEST_SKIP() << error->description();
        EXPECT_TRUE(monitor->notifierRunning());
        EXPECT_TRUE(monitor->flags());
        monitor->stopNotifier();
        EXPECT_FALSE(monitor->notifierRunning());
    }
    ASSERT_FALSE(monitor->startNotifier());
    monitor.reset();  // destroying a running monitor stops its watcher
}

#include <gtest/gtest.h>

#include <set>
#include <mutex>
#include <thread>

#include "AnalyticsServer.h"
#include "TestSupport.h"
#include "events/OwnNetworkServiceEventManager.h"
#include "events/ServiceDataReportManager.h"
#include "platform/AnalyticsLogger.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/HttpSession.h"

using namespace orvil;
using events::EventRecord;

namespace {

class EventQueueTest : public ::testing::Test {
protected:
    EventQueueTest() : env_("ORVIL_ANALYTICS_BASE_URL", server_.baseUrl()) {}

    template <class Queue>
    void add(Queue& queue, const std::string& id) {
        queue.addEvent(events::makeEventRecord(id, std::nullopt));
    }
    // Lets the uploads under way finish, their failure handlers included, then reports
    // whether the queue holds `count` failed records.
    template <class Queue>
    bool waitForFailed(Queue& queue, std::size_t count) {
        if (!platform::drainInFlightWork(std::chrono::seconds(10))) return false;
        std::lock_guard guard(queue.lock);
        return queue.reportFailDataArray.size() == count;
    }

    orvil::testing::TempHome home_;
    orvil::testing::AnalyticsServer server_;
    orvil::testing::ScopedEnv env_;
    platform::MainQueueThread mainQueue_;
};

using Ids = std::vector<std::string>;

TEST_F(EventQueueTest, FiveAtATimeQueueSendsTheFifthRecordsBatchInOrder) {
    platform::Defaults::suite(platform::kAppGroupSuiteName)
        ->setObject(platform::Value("4.5.6"), "appVersion");
    auto queue = std::make_shared<events::OwnNetworkServiceEventManager>();
    for (const char* id : {"a", "b", "c", "d"}) add(*queue, id);
    EXPECT_TRUE(platform::drainInFlightWork(std::chrono::seconds(5)));
    EXPECT_TRUE(server_.uploads().empty());
    add(*queue, "e");
    ASSERT_TRUE(server_.waitForUploads(1));
    EXPECT_EQ(server_.uploads()[0].eventIds, (Ids{"a", "b", "c", "d", "e"}));
    // Spelt as the analytics server expects ("AppStore" is the push report's spelling).
    const auto params = server_.uploads()[0].params;
    EXPECT_EQ(params.at("channelName"), platform::Value("App Store"));
    EXPECT_EQ(params.at("appVersion"), platform::Value("4.5.6")) << "the app group's value";
    std::lock_guard guard(queue->lock);
    EXPECT_TRUE(queue->dataArray.empty());
}

TEST_F(EventQueueTest, EveryRecordQueueResendsFailedRecordsBehindTheNewOne) {
    auto queue = std::make_shared<events::ServiceDataReportManager>();
    server_.scriptAnswers({"[]", "not json"});  // two failures, then success
    add(*queue, "A");
    ASSERT_TRUE(waitForFailed(*queue, 1));
    add(*queue, "B");
    ASSERT_TRUE(waitForFailed(*queue, 2));
    add(*queue, "C");
    ASSERT_TRUE(server_.waitForUploads(3));
    EXPECT_TRUE(platform::drainInFlightWork(std::chrono::seconds(5)));
    auto uploads = server_.uploads();
    EXPECT_EQ(uploads[0].eventIds, (Ids{"A"}));
    EXPECT_EQ(uploads[1].eventIds, (Ids{"B", "A"}));
    EXPECT_EQ(uploads[2].eventIds, (Ids{"C", "B", "A"}));
    std::lock_guard guard(queue->lock);
    EXPECT_TRUE(queue->reportFailDataArray.empty());
}

TEST_F(EventQueueTest, AFailedBatchOfFiveGoesOutWithTheVeryNextRecordAndNotBefore) {
    auto queue = std::make_shared<events::OwnNetworkServiceEventManager>();
    server_.scriptAnswers({"[]"});
    for (const char* id : {"1", "2", "3", "4", "5"}) add(*queue, id);
    ASSERT_TRUE(waitForFailed(*queue, 5));
    EXPECT_TRUE(platform::drainInFlightWork(std::chrono::seconds(5)));
    EXPECT_EQ(server_.uploads().size(), 1u);  // nothing resends a failed batch on its own
    add(*queue, "6");
    ASSERT_TRUE(server_.waitForUploads(2));
    EXPECT_EQ(server_.uploads()[1].eventIds, (Ids{"6", "1", "2", "3", "4", "5"}));
}

TEST_F(EventQueueTest, OnlyAJsonObjectAnswerCountsAsDelivered) {
    struct Case {
        std::string answer;
        bool delivered;
    };
    for (const Case& c : {Case{"{}", true}, Case{R"({"code":500})", true}, Case{"[]", false},
                          Case{"plain text", false}, Case{"", false}}) {
        SCOPED_TRACE(c.answer);
        auto queue = std::make_shared<events::ServiceDataReportManager>();
        server_.scriptAnswers({c.answer});
        add(*queue, "x");
        ASSERT_TRUE(platform::drainInFlightWork(std::chrono::seconds(5)));
        std::lock_guard guard(queue->lock);
        EXPECT_EQ(queue->reportFailDataArray.empty(), c.delivered);
    }
}

TEST_F(EventQueueTest, TestServerSwitchIsReadAtEveryUpload) {
    orvil::testing::AnalyticsServer testServer;
    orvil::testing::ScopedEnv testEnv("ORVIL_ANALYTICS_TEST_BASE_URL", testServer.baseUrl());
    auto queue = std::make_shared<events::ServiceDataReportManager>();
    add(*queue, "production");
    ASSERT_TRUE(server_.waitForUploads(1));
    platform::Defaults::standard().setObject(platform::Value(true), "isServiceDebugForTest");
    add(*queue, "test");
    ASSERT_TRUE(testServer.waitForUploads(1));
    EXPECT_EQ(testServer.uploads()[0].eventIds, (Ids{"test"}));
    EXPECT_EQ(server_.uploads().size(), 1u);
}

TEST_F(EventQueueTest, ManyFailedRecordsStillTravelInOneEncryptedBody) {
    auto queue = std::make_shared<events::ServiceDataReportManager>();
    server_.scriptAnswers(std::vector<std::string>(12, "[]"));
    // Real event names: about 70 bytes a record once escaped inside "eventData".
    for (int i = 1; i <= 12; ++i) {
        add(*queue, "Orvil_siri_app接收成功_" + std::to_string(i));
        ASSERT_TRUE(waitForFailed(*queue, static_cast<std::size_t>(i)));
    }
    add(*queue, "Orvil_siri_app接收成功_13");
    ASSERT_TRUE(server_.waitForUploads(13));
    auto last = server_.uploads().back();
    EXPECT_GT(last.bodyBytes, 1024u);
    ASSERT_EQ(last.eventIds.size(), 13u);
    EXPECT_EQ(last.eventIds.front(), "Orvil_siri_app接收成功_13");
    EXPECT_EQ(last.params.size(), 10u);
}

TEST_F(EventQueueTest, ConcurrentRecordersLoseAndDuplicateNothing) {
    auto queue = std::make_shared<events::OwnNetworkServiceEventManager>();
    constexpr int kThreads = 4, kPerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) add(*queue, std::to_string(t) + "-" + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(platform::drainInFlightWork(std::chrono::seconds(10)));
    std::multiset<std::string> received;
    for (const auto& upload : server_.uploads())
        received.insert(upload.eventIds.begin(), upload.eventIds.end());
    EXPECT_EQ(received.size(), std::set<std::string>(received.begin(), received.end()).size());
    std::lock_guard guard(queue->lock);
    // Every record is delivered, waiting, or back in the queue after a failed upload.
    EXPECT_EQ(received.size() + queue->dataArray.size() + queue->reportFailDataArray.size(),
              std::size_t{kThreads * kPerThread});
    EXPECT_LT(queue->dataArray.size(), 5u);
}

TEST(EventRecord, CarriesNameMillisecondsAndNumberedParameters) {
    platform::setClockForTesting([] {
        return platform::SystemTime(std::chrono::microseconds(1700000000123456));
    });
    auto record = events::makeEventRecord("Orvil_成功率_上传", events::EventParams{{"k1", "v1"}, {"k2", "v2"}});
    platform::setClockForTesting(nullptr);
    EXPECT_EQ(record, (EventRecord{{"eventId", "Orvil_成功率_上传"}, {"time", "1700000000123"},
                                   {"param1", "v1"}, {"param2", "v2"}}));
    EXPECT_EQ(events::makeEventRecord("x", std::nullopt).size(), 2u);
}

TEST(EventRecord, OnlyTheChatRequestQueueFeedsTheAnalyticsLogger) {
    orvil::testing::TempHome home;
    orvil::testing::ScopedEnv env("ORVIL_ANALYTICS_BASE_URL", "http://127.0.0.1:9/");
    std::vector<std::string> logged;
    std::mutex mutex;
    platform::setAnalyticsLoggerForTesting([&](const std::string& name) {
        std::lock_guard lock(mutex);
        logged.push_back(name);
    });
    events::ServiceDataReportManager::reportEvent("Orvil_siri_app接收");
    events::OwnNetworkServiceEventManager::reportEvent("Orvil_成功率_上传");
    // The every-record queue's upload is under way; let it end before the process does.
    EXPECT_TRUE(platform::drainInFlightWork(std::chrono::seconds(10)));
    platform::setAnalyticsLoggerForTesting(nullptr);
    EXPECT_EQ(logged, (Ids{"Orvil_成功率_上传"}));
    std::lock_guard guard(events::OwnNetworkServiceEventManager::shared()->lock);
    EXPECT_EQ(events::OwnNetworkServiceEventManager::shared()->dataArray.size(), 1u);
}

}  // namespace

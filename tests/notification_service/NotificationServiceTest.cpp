// NotificationService against loopback servers: the arrival report as the push-report server
// decrypts it, its resends, the attachment download and every path to the content handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ContentRecorder.h"
#include "LocaleEnvironment.h"
#include "LoopbackServer.h"
#include "MediaFiles.h"
#include "TestSupport.h"
#include "crypto/DesMgr.h"
#include "notification_service/NotificationService.h"
#include "platform/Device.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugLog.h"
#include "platform/http/HttpSession.h"
#include "platform/storage/Config.h"

namespace orvil::notification {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::NotificationContent;
using platform::Value;

constexpr const char* kReportRoute = "/kelmoPush/1.0.1/pushClient/pushDataReport.html";
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kHugeBytesOffered = 80 * kChunk;

class DebugLogLines {
  public:
    DebugLogLines() {
        platform::setDebugLogSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~DebugLogLines() { platform::setDebugLogSinkForTesting(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> responseLines() {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.rfind("Response Data", 0) == 0) found.push_back(line);
        return found;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct ReceivedReport {
    std::string body;
    std::string query;
    std::string contentType;
    std::string accept;
};

platform::NotificationRequest pushWith(Value::Dictionary userInfo) {
    return {NotificationContent{"Title", "Subtitle", "Body", std::move(userInfo), {}}};
}

// The push-report server and a media server in one loopback server; downloads and temporary files
// go to a private TMPDIR that the tests look into.
class NotificationServiceTest : public ::testing::Test {
  protected:
    NotificationServiceTest()
        : tmp_("TMPDIR", home_.path().string()),
          pushBase_(platform::config::kPushBaseUrl, server_.url("/")),
          locale_({.language = "en-GB"}) {
        server_->Post(kReportRoute,
                      [this](const httplib::Request& request, httplib::Response& response) {
                          {
                              std::lock_guard lock(mutex_);
                              reports_.push_back({request.body, request.get_param_value("osType"),
                                                  request.get_header_value("Content-Type"),
                                                  request.get_header_value("Accept")});
                          }
                          response.set_content(R"({"code":0})", "application/json");
                      });
        auto media = [this](const std::string& bytes, const char* type) {
            return [this, bytes, type](const httplib::Request&, httplib::Response& response) {
                ++mediaRequests_;
                response.set_content(bytes, type);
            };
        };
        server_->Get("/media/pic.png", media(testing::pngBytes(), "image/png"));
        server_->Get("/media/photo.png", media(testing::pngBytes(), "image/png"));
        server_->Get("/media/clip.mp4", media(testing::mp4Bytes(), "video/mp4"));
        server_->Get("/media/plain", media(testing::jpegBytes(), "image/jpeg"));
        server_->Get("/media/missing.png",
                     [this](const httplib::Request&, httplib::Response& response) {
                         ++mediaRequests_;
                         response.status = 404;
                         response.set_content(testing::htmlPage(), "text/html");
                     });
        server_->Get("/media/slow.png",
                     [this](const httplib::Request&, httplib::Response& response) {
                         ++mediaRequests_;
                         server_.gate.hold();
                         response.set_content(testing::pngBytes(), "image/png");
                     });
        // Offers 80 MB in 1 MB chunks and counts what it could hand to the connection.
        server_->Get("/media/huge.mp4",
                     [this](const httplib::Request&, httplib::Response& response) {
                         response.set_chunked_content_provider(
                             "video/mp4", [this](std::size_t, httplib::DataSink& sink) {
                                 static const std::string chunk =
                                     testing::mp4Bytes() + std::string(kChunk - 80, 'v');
                                 if (hugeBytesServed_ >= kHugeBytesOffered ||
                                     !sink.write(chunk.data(), chunk.size())) {
                                     sink.done();
                                     return hugeBytesServed_ < kHugeBytesOffered;
                                 }
                                 hugeBytesServed_ += chunk.size();
                                 return true;
                             });
                     });
        server_->Get("/media/to-file",
                     [this](const httplib::Request&, httplib::Response& response) {
                         ++mediaRequests_;
                         response.set_redirect("file:///etc/hosts");
                     });
        server_.start();
    }

    ~NotificationServiceTest() override { platform::setSleepForTesting(nullptr); }

    std::vector<ReceivedReport> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // The report the server received, decrypted as the push-report server does it.
    static std::optional<Value> decrypt(const std::string& body) {
        const std::string key = crypto::DesMgr::encodeBase64(crypto::desKeyPhrase());
        auto plain = crypto::desDecrypt(std::vector<std::uint8_t>(body.begin(), body.end()), key);
        if (!plain) return std::nullopt;
        return platform::fromJsonText(*plain);
    }

    // Lets every request and completion the service started run to its end.
    static void drain(std::chrono::milliseconds bound = 10s) {
        ASSERT_TRUE(platform::drainInFlightWork(bound));
    }

    testing::TempHome home_;
    testing::ScopedEnv tmp_;
    // What the server's handlers record; declared before the server, which goes first.
    std::atomic<int> mediaRequests_{0};
    std::atomic<std::size_t> hugeBytesServed_{0};
    std::mutex mutex_;
    std::vector<ReceivedReport> reports_;
    testing::LoopbackServer server_;
    testing::ScopedEnv pushBase_;
    testing::LocaleEnvironment locale_;
    ContentRecorder recorder_;
};

TEST_F(NotificationServiceTest, PushWithoutMsgIdIsShownAtOnceWithoutReportOrDownload) {
    auto service = NotificationService::create();
    service->didReceiveNotificationRequestWithContentHandler(
        pushWith({{"picUrl", server_.url("/media/pic.png")}}), recorder_.handler());
    ASSERT_EQ(recorder_.calls().size(), 1u) << "called inside the entry operation";
    drain();
    const auto calls = recorder_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Body");
    EXPECT_TRUE(calls[0].attachments.empty());
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(mediaRequests_, 0);
    EXPECT_FALSE(service->requestSession());
}

TEST_F(NotificationServiceTest, MsgIdWithoutPictureIsShownAtOnceAfterTheReportStarted) {
    for (const auto& userInfo :
         {Value::Dictionary{{"msgId", 7}}, Value::Dictionary{{"msgId", 7}, {"picUrl", ""}}}) {
        ContentRecorder recorder;
        auto service = NotificationService::create();
        bool reportStartedFirst = false;
        service->didReceiveNotificationRequestWithContentHandler(
            pushWith(userInfo), [&, handler = recorder.handler()](NotificationContent content) {
                // Made, and handed to its session (under way, or already answered).
                reportStartedFirst = service->arriveRequest().has_value() &&
                                     service->requestSession() &&
                                     (platform::inFlightHttpTasks() > 0 || !reports().empty());
                handler(std::move(content));
            });
        ASSERT_EQ(recorder.calls().size(), 1u);
        EXPECT_TRUE(reportStartedFirst);
        drain();
        EXPECT_EQ(recorder.calls().size(), 1u);
        EXPECT_EQ(recorder.calls()[0].userInfo, userInfo);
    }
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(mediaRequests_, 0);
}

TEST_F(NotificationServiceTest, ReportTimesOutAfter25SecondsUnlessShortened) {
    const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
        {std::nullopt, 25s},
        {"300", 300ms},
    };
    for (const auto& [setting, timeout] : cases) {
        testing::ScopedEnv shortened(NotificationService::kTimeoutEnv, setting);
        ContentRecorder recorder;
        auto service = NotificationService::create();
        service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 7}}),
                                                                 recorder.handler());
        const auto report = service->arriveRequest();
        ASSERT_TRUE(report.has_value()) << setting.value_or("unset");
        EXPECT_EQ(report->timeout, timeout) << setting.value_or("unset");
        drain();
    }
}

TEST_F(NotificationServiceTest, ReportThatCannotBeWrittenIsLoggedAndNotSent) {
    // Text that is not UTF-8 cannot go into the report's JSON.
    testing::ScopedEnv version(platform::config::kClientVersion, std::string("1.\xff"));
    DebugLogLines log;
    auto service = NotificationService::create();
    service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 7}}),
                                                             recorder_.handler());
    drain();
    EXPECT_TRUE(reports().empty()) << "no empty report";
    EXPECT_FALSE(service->arriveRequest().has_value());
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "push report not sent: it cannot be written"),
              lines.end());
    ASSERT_EQ(recorder_.calls().size(), 1u) << "the push is still shown";
    EXPECT_EQ(recorder_.calls()[0].body, "Body");
}

TEST_F(NotificationServiceTest, DownloadedMediaIsAttachedUnderItsChosenExtension) {
    struct Case {
        const char* path;
        const char* type;
        const char* extension;
    };
    const Case cases[] = {
        {"/media/pic.png", "public.png", ".png"},
        {"/media/clip.mp4", "public.mpeg-4", ".mp4"},
        {"/media/plain", "public.jpeg", ".jpg"},                 // no piece in the URL: ".jpg"
        {"/media/photo.png?thumb=x.jpg", "public.png", ".jpg"},  // the query decides
    };
    for (const auto& c : cases) {
        ContentRecorder recorder;
        auto service = NotificationService::create();
        service->didReceiveNotificationRequestWithContentHandler(
            pushWith({{"msgId", "m1"}, {"picUrl", server_.url(c.path)}}), recorder.handler());
        auto calls = recorder.waitFor(1);
        drain();
        calls = recorder.calls();
        ASSERT_EQ(calls.size(), 1u) << c.path;
        ASSERT_EQ(calls[0].attachments.size(), 1u) << c.path;
        const auto& attachment = *calls[0].attachments[0];
        EXPECT_EQ(attachment.identifier(), "");
        EXPECT_EQ(attachment.type(), c.type);
        EXPECT_EQ(attachment.url().extension(), c.extension) << attachment.url();
        EXPECT_GT(attachment.url().stem().string().size(), 0u)
            << "the temporary name stays in place";
        EXPECT_TRUE(fs::exists(attachment.url()));
        EXPECT_EQ(service->bestAttemptContent()->copy().attachments.size(), 1u);
    }
    EXPECT_EQ(reports().size(), std::size(cases));
    EXPECT_TRUE(testing::filesBelow(home_.path()).empty()) << "nothing is left once released";
}

TEST_F(NotificationServiceTest, ADownloadedAttachmentReplacesThoseThePushCarried) {
    struct Case {
        const char* path;
        bool downloaded;  // false: the download gives no attachment
    };
    const Case cases[] = {{"/media/pic.png", true}, {"/media/missing.png", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<platform::NotificationAttachmentRef> carried;
        for (const char* name : {"carried-1.jpg", "carried-2.jpg"}) {
            const fs::path file = home_.path() / name;
            testing::writeMediaFile(file, testing::jpegBytes());
            auto creation =
                platform::NotificationAttachment::attachmentWithIdentifierURLOptions(name, file);
            ASSERT_TRUE(creation);
            carried.push_back(std::move(*creation));
        }
        platform::NotificationRequest push =
            pushWith({{"msgId", 1}, {"picUrl", server_.url(c.path)}});
        push.content.attachments = carried;
        ContentRecorder recorder;
        auto service = NotificationService::create();
        service->didReceiveNotificationRequestWithContentHandler(std::move(push),
                                                                 recorder.handler());
        recorder.waitFor(1);
        drain();
        const auto calls = recorder.calls();
        ASSERT_EQ(calls.size(), 1u);
        if (c.downloaded) {
            ASSERT_EQ(calls[0].attachments.size(), 1u);
            EXPECT_EQ(calls[0].attachments[0]->identifier(), "");
            EXPECT_EQ(calls[0].attachments[0]->type(), "public.png");
        } else {
            EXPECT_EQ(calls[0].attachments, carried) << "the push's own stay as they were";
        }
    }
}

TEST_F(NotificationServiceTest, NoAttachmentWhenTheDownloadFailsOrTheUrlIsRefused) {
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/x.png";
    struct Case {
        Value picUrl;
        bool fetched;             // whether the media server sees a request
        const char* reason = "";  // the line logged when a fetched one is refused
        std::string why = "";     // a line that says what went wrong, in part
    };
    const std::string notHttp = "\" is not an http or https URL with a host";
    const Case cases[] = {
        // A 404 page is no picture: the platform's own line, and the status.
        {server_.url("/media/missing.png"), true, "Unrecognized attachment file type",
         "picture download GET " + server_.url("/media/missing.png") + " answered HTTP 404"},
        // Redirects stay on http and https.
        {server_.url("/media/to-file"), true, "unsupported URL",
         "picture download GET " + server_.url("/media/to-file") + " failed: "},
        {refused, false, "", "picture download GET " + refused + " failed: "},
        {"file:///etc/hosts", false, "", "picture not downloaded: \"file:///etc/hosts" + notHttp},
        {"ftp://127.0.0.1/x.png", false, "", "\"ftp://127.0.0.1/x.png" + notHttp},
        {"data:image/png;base64,iVBORw0KGgo=", false},
        {"gopher://127.0.0.1:70/x.jpg", false},
        {"http://", false, "", "\"http://" + notHttp},
        {"not a url", false},
        {"http://127.0.0.1/a b.png", false},
        {7, false},
        {Value(), false},
    };
    for (const auto& c : cases) {
        const std::string label = platform::toJsonText(Value::Array{c.picUrl}).value_or("?");
        DebugLogLines log;
        ContentRecorder recorder;
        const int before = mediaRequests_;
        auto service = NotificationService::create();
        service->didReceiveNotificationRequestWithContentHandler(
            pushWith({{"msgId", 1}, {"picUrl", c.picUrl}}), recorder.handler());
        recorder.waitFor(1);
        drain();
        const auto calls = recorder.calls();
        ASSERT_EQ(calls.size(), 1u) << label;
        EXPECT_TRUE(calls[0].attachments.empty()) << label;
        EXPECT_EQ(calls[0].body, "Body");
        EXPECT_EQ(mediaRequests_ - before, c.fetched ? 1 : 0) << label;
        if (c.fetched) {
            EXPECT_THAT(log.lines(), ::testing::Contains(std::string(c.reason)))
                << label << ": the reason is logged";
        }
        if (!c.why.empty()) {
            EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr(c.why)))
                << label << ": what went wrong is logged";
        }
    }
    EXPECT_EQ(reports().size(), std::size(cases));
    EXPECT_TRUE(testing::filesBelow(home_.path()).empty());
}

TEST_F(NotificationServiceTest, DownloadPastTheLargestAttachmentIsAbandonedEarly) {
    auto service = NotificationService::create();
    service->didReceiveNotificationRequestWithContentHandler(
        pushWith({{"msgId", 1}, {"picUrl", server_.url("/media/huge.mp4")}}), recorder_.handler());
    // 50 MB take a while through the sanitizers' instrumented code; these are bounds, not waits.
    recorder_.waitFor(1, 90s);
    drain(90s);
    const auto calls = recorder_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].attachments.empty());
    // Past 50 MB the client stops reading; the socket buffers take a few MB more (loopback
    // buffers stay well under 14 MB, the distance to the HTTP client's own 64 MB bound).
    EXPECT_LT(hugeBytesServed_.load(), 64 * kChunk) << "the download stops near 50 MB";
    EXPECT_TRUE(testing::filesBelow(home_.path()).empty());
}

TEST_F(NotificationServiceTest, ExpiryBeforeTheDownloadShowsTheContentThenTheLateDownloadAgain) {
    auto service = NotificationService::create();
    service->didReceiveNotificationRequestWithContentHandler(
        pushWith({{"msgId", 1}, {"picUrl", server_.url("/media/slow.png")}}), recorder_.handler());
    ASSERT_TRUE(server_.gate.waitArrivals(1));
    EXPECT_TRUE(recorder_.calls().empty());

    service->serviceExtensionTimeWillExpire();
    auto calls = recorder_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].attachments.empty());

    server_.gate.open();
    calls = recorder_.waitFor(2);
    drain();
    calls = recorder_.calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].attachments.size(), 1u);
    EXPECT_EQ(calls[1].attachments[0]->type(), "public.png");

    service->serviceExtensionTimeWillExpire();  // later expiry hands over the content as it is now
    ASSERT_EQ(recorder_.calls().size(), 3u);
    EXPECT_EQ(recorder_.calls()[2].attachments.size(), 1u);
}

TEST_F(NotificationServiceTest, ADownloadEndsWithItsTimeLimit) {
    auto service = NotificationService::create();
    service->setDownloadTimeLimit(200ms);
    service->didReceiveNotificationRequestWithContentHandler(
        pushWith({{"msgId", 1}, {"picUrl", server_.url("/media/slow.png")}}), recorder_.handler());
    ASSERT_TRUE(server_.gate.waitArrivals(1));
    // The server still holds the picture back; the download gives up on its own.
    const auto calls = recorder_.waitFor(1, 20s);
    server_.gate.open();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].attachments.empty());
    drain();
    EXPECT_TRUE(testing::filesBelow(home_.path()).empty());
}

TEST_F(NotificationServiceTest, ADownloadEndingAfterTheCleanUpBeganLeavesNoFileBehind) {
    auto service = NotificationService::create();
    service->didReceiveNotificationRequestWithContentHandler(
        pushWith({{"msgId", 1}, {"picUrl", server_.url("/media/slow.png")}}), recorder_.handler());
    ASSERT_TRUE(server_.gate.waitArrivals(1));
    service->serviceExtensionTimeWillExpire();
    // The program's clean-up at exit, while the download is still under way.
    platform::removeAttachmentStore();
    server_.gate.open();
    recorder_.waitFor(2);
    drain();
    const auto calls = recorder_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].attachments.empty());
    EXPECT_TRUE(testing::filesBelow(home_.path()).empty());
    for (const auto& entry : fs::directory_iterator(home_.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("orvil-attachments-", 0),
                  std::string::npos)
            << "the attachment folder came back: " << entry.path();
}

TEST_F(NotificationServiceTest, ExpiryBeforeAnyPushDoesNothing) {
    auto service = NotificationService::create();
    service->serviceExtensionTimeWillExpire();
    EXPECT_TRUE(recorder_.calls().empty());
}

TEST_F(NotificationServiceTest, ReportAsThePushReportServerDecryptsIt) {
    struct Case {
        Value msgId;
        std::optional<std::string> clientVersion;
        std::int64_t random;
        const char* requestId;
    };
    const Case cases[] = {
        {12345, "9.8.7", 123456789, "17000000000006789"},
        {"m-77", "9.8.7", 0, "17000000000000"},
        {"m-78", "", 4242, "17000000000004242"},  // empty setting: no "versionName"
        {std::string(3000, 'x'), "9.8.7", 9999, "17000000000009999"},  // far over 1024 bytes
    };
    testing::ScopedEnv bundle(platform::config::kHostBundleId, "com.example.host");
    platform::setClockForTesting(
        [] { return platform::SystemTime(std::chrono::milliseconds(1'700'000'000'900)); });
    for (const auto& c : cases) {
        testing::ScopedEnv version(platform::config::kClientVersion, c.clientVersion);
        platform::setRandomForTesting([&c](std::int64_t low, std::int64_t high) {
            EXPECT_EQ(low, 0);
            EXPECT_EQ(high, 0xFFFFFFFFLL);
            return c.random;
        });
        auto service = NotificationService::create();
        service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", c.msgId}}),
                                                                 recorder_.handler());
        drain();
    }
    platform::setClockForTesting(nullptr);
    platform::setRandomForTesting(nullptr);

    const auto received = reports();
    ASSERT_EQ(received.size(), std::size(cases));
    for (std::size_t i = 0; i < received.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(received[i].query, "2");
        EXPECT_EQ(received[i].contentType, "application/json; encoding=utf-8");
        EXPECT_EQ(received[i].accept, "application/json");
        EXPECT_EQ(received[i].body.size() % 8, 0u);
        auto report = decrypt(received[i].body);
        ASSERT_TRUE(report) << "report " << i << " does not decrypt to JSON";
        Value::Dictionary expected{
            {"reportType", 1},
            {"platformType", 11},
            {"msgId", c.msgId},
            {"pkgName", "com.example.host"},
            {"lang", "en-GB"},
            {"channelName", "AppStore"},
            {"phoneModel",
             NotificationService::deviceVersionForIdentifier(platform::hardwareIdentifier())},
            {"osVersion", platform::systemVersion()},
            {"requestId", c.requestId},
        };
        if (c.clientVersion && !c.clientVersion->empty())
            expected.emplace("versionName", *c.clientVersion);
        EXPECT_EQ(*report, Value(expected)) << platform::toJsonText(*report).value_or("");
    }
    EXPECT_GT(received.back().body.size(), 3000u);
}

TEST_F(NotificationServiceTest, ReportPlaintextIsPrettyPrintedJson) {
    auto service = NotificationService::create();
    service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 1}}),
                                                             recorder_.handler());
    drain();
    ASSERT_EQ(reports().size(), 1u);
    const std::string key = crypto::DesMgr::encodeBase64(crypto::desKeyPhrase());
    const std::string body = reports()[0].body;
    auto plain = crypto::desDecrypt(std::vector<std::uint8_t>(body.begin(), body.end()), key);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("\n  \"reportType\": 1"), std::string::npos) << *plain;
}

// Waits the service asks for, answered at once.
class RecordedWaits {
  public:
    RecordedWaits() {
        platform::setSleepForTesting([this](std::chrono::nanoseconds wait) {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        });
    }
    ~RecordedWaits() { platform::setSleepForTesting(nullptr); }
    std::vector<long long> seconds() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    std::mutex mutex_;
    std::vector<long long> waits_;
};

TEST_F(NotificationServiceTest, RefusedReportIsResentWithBackOffEightTimesAtMost) {
    testing::ScopedEnv unreachable(
        platform::config::kPushBaseUrl,
        "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/");
    RecordedWaits waits;
    DebugLogLines log;
    auto service = NotificationService::create();
    std::vector<std::optional<std::string>> outcomes;
    service->setReportOutcomeHandler(
        [&](std::optional<std::string> undelivered) { outcomes.push_back(undelivered); });
    service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 1}}),
                                                             recorder_.handler());
    EXPECT_EQ(recorder_.calls().size(), 1u) << "the content does not wait for the report";
    drain();
    EXPECT_EQ(waits.seconds(), (std::vector<long long>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(recorder_.calls().size(), 1u);

    // Given up: told once, and logged once, with the request and what the last send met.
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0]);
    EXPECT_THAT(*outcomes[0], ::testing::HasSubstr("POST " + service->arriveRequest()->url));
    EXPECT_THAT(*outcomes[0], ::testing::HasSubstr("Could not connect to the server."));
    std::vector<std::string> givenUp;
    for (const auto& line : log.lines())
        if (line.rfind("push report not delivered: ", 0) == 0) givenUp.push_back(line);
    EXPECT_EQ(givenUp, std::vector<std::string>{"push report " + *outcomes[0]});
    EXPECT_FALSE(service->reportUnderWay());
}

// Given up after sends that each reached the server but lost their answer: the server may well
// have the report, so it is "not confirmed"; a report no send could take anywhere is "not
// delivered".
TEST_F(NotificationServiceTest, AGivenUpReportIsNotConfirmedWhenItsAnswersWereLost) {
    testing::LoopbackServer cutting;
    cutting->Post(kReportRoute, [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            100, "application/json",
            [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
    cutting.start();
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/";
    for (const auto& [base, word] : {std::pair{cutting.url("/"), "not confirmed: POST "},
                                     std::pair{refused, "not delivered: POST "}}) {
        SCOPED_TRACE(word);
        testing::ScopedEnv server(platform::config::kPushBaseUrl, base);
        RecordedWaits waits;
        auto service = NotificationService::create();
        std::vector<std::optional<std::string>> outcomes;
        service->setReportOutcomeHandler(
            [&](std::optional<std::string> undelivered) { outcomes.push_back(undelivered); });
        service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 1}}),
                                                                 recorder_.handler());
        drain();
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_TRUE(outcomes[0]);
        EXPECT_THAT(*outcomes[0], ::testing::StartsWith(word));
        EXPECT_THAT(*outcomes[0], ::testing::HasSubstr("(8 sends, no more resends)"));
    }
}

// What the one running the extension learns of a report still on its way, and once it ended.
TEST_F(NotificationServiceTest, AReportUnderWaySaysWhatItsSendsMet) {
    testing::LoopbackServer holding;
    holding->Post(kReportRoute, [&](const httplib::Request&, httplib::Response& response) {
        holding.gate.hold();
        response.set_content(R"({"code":1})", "application/json");
    });
    holding.start();
    testing::ScopedEnv base(platform::config::kPushBaseUrl, holding.url("/"));
    // Atomic: what orders the handler after the test's first look is the loopback connection,
    // which ThreadSanitizer does not see.
    std::atomic<bool> answered{false};
    std::mutex outcomeMutex;
    std::optional<std::string> undelivered{"not told"};
    auto service = NotificationService::create();
    service->setReportOutcomeHandler([&](std::optional<std::string> outcome) {
        {
            std::lock_guard lock(outcomeMutex);
            undelivered = outcome;
        }
        answered = true;
    });
    service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 1}}),
                                                             recorder_.handler());
    ASSERT_TRUE(holding.gate.waitArrivals(1));
    EXPECT_EQ(service->reportUnderWay(), "not confirmed: POST " + holding.url(kReportRoute) +
                                             "?osType=2: no answer yet (1 send)");
    EXPECT_FALSE(answered);
    holding.gate.open();
    drain();
    EXPECT_TRUE(answered);
    std::lock_guard lock(outcomeMutex);
    EXPECT_EQ(undelivered, std::nullopt) << "an answer is a delivery, whatever it says";
    EXPECT_FALSE(service->reportUnderWay());
}

TEST_F(NotificationServiceTest, ResendRepeatsTheSameRequestUntilAnAnswerComes) {
    // The first two sends get a connection that breaks off mid-answer: a transport error.
    std::mutex bodiesMutex;
    std::vector<std::string> bodies;
    testing::LoopbackServer flaky;
    flaky->Post(kReportRoute, [&](const httplib::Request& request, httplib::Response& response) {
        std::size_t sends;
        {
            std::lock_guard lock(bodiesMutex);
            bodies.push_back(request.body);
            sends = bodies.size();
        }
        if (sends <= 2) {
            response.set_content_provider(
                100, "application/json",
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        } else {
            response.set_content(R"({"ok":true})", "application/json");
        }
    });
    flaky.start();
    testing::ScopedEnv base(platform::config::kPushBaseUrl, flaky.url("/"));
    RecordedWaits waits;
    DebugLogLines log;
    auto service = NotificationService::create();
    service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 1}}),
                                                             recorder_.handler());
    drain();
    std::lock_guard lock(bodiesMutex);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_FALSE(bodies[0].empty());
    EXPECT_EQ(bodies[1], bodies[0]);
    EXPECT_EQ(bodies[2], bodies[0]);
    EXPECT_EQ(waits.seconds(), (std::vector<long long>{1, 2}));
    EXPECT_EQ(log.responseLines(),
              std::vector<std::string>{R"(Response Data============={"ok":true})"});
}

TEST_F(NotificationServiceTest, AnyHttpAnswerIsLoggedAndNeverResent) {
    struct Case {
        int status;
        std::string body;
        const char* logged;
    };
    const Case cases[] = {
        {200, R"({"code":0})", R"(Response Data============={"code":0})"},
        {500, "Internal error", "Response Data=============(null)"},
        {404, R"("gone")", "Response Data=============gone"},
        {200, "", "Response Data=============(null)"},
    };
    for (const auto& c : cases) {
        testing::LoopbackServer answering;
        std::atomic<int> sends{0};
        answering->Post(kReportRoute, [&](const httplib::Request&, httplib::Response& response) {
            ++sends;
            response.status = c.status;
            response.set_content(c.body, "application/json");
        });
        answering.start();
        testing::ScopedEnv base(platform::config::kPushBaseUrl, answering.url("/"));
        RecordedWaits waits;
        DebugLogLines log;
        auto service = NotificationService::create();
        service->didReceiveNotificationRequestWithContentHandler(pushWith({{"msgId", 1}}),
                                                                 recorder_.handler());
        drain();
        EXPECT_EQ(sends, 1) << c.status;
        EXPECT_TRUE(waits.seconds().empty());
        EXPECT_EQ(log.responseLines(), std::vector<std::string>{c.logged});
    }
}

}  // namespace
}  // namespace orvil::notification

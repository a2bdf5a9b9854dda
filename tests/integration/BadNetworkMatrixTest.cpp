// Both programs, run as the platform runs them, talking to orvil-backend through a bad link (the
// fault proxy on 127.0.0.1): latency, a throughput limit, resets after the request went out,
// servers that never answer, answers cut halfway and random resets. Every question of a session
// ends with one dialog line within its bound and the session goes on; no request reaches the
// stand-in more often than the programs' own resends allow; a push's content is printed within
// its time limit, with or without its picture, and its report is sent no more often than its
// resends allow.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "FaultProxy.h"
#include "MediaFiles.h"
#include "TestSupport.h"
#include "orvil-backend/Backend.h"
#include "platform/storage/Defaults.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Environment = std::map<std::string, std::string>;

constexpr const char* kUpload = "/v5/chatgpt";
constexpr const char* kFetch = "/v5/downLoad/";
constexpr const char* kAnalytics = "/kelmoAnalytics/";
constexpr const char* kReport = "/kelmoPush/";
constexpr const char* kMedia = "/media/";

// The programs' time-outs, far below the real 20, 25 and 60 seconds, and far above a round trip
// over any link below: only a request that is never answered meets them.
constexpr const char* kRequestTimeoutMs = "700";
// A question's bound: the identifier, the upload and a few fetches, each at most one time-out,
// with room for a loaded machine. Never waited through on a passing run.
constexpr auto kQuestionBound = 15s;
// The push's time limit (the content is printed by then at the latest) and the grace after it,
// long enough for the report's first resend, a second after a failed send.
constexpr const char* kPushTimeLimit = "1";
constexpr const char* kGraceSeconds = "2.5";
// Starting a program and printing take a moment on a loaded machine.
constexpr auto kStartSlack = 1500ms;
// At most 8 sends of one report: the first and its 7 resends.
constexpr int kMostReportSends = 8;

enum class Expect { answered, failed, either };

struct Link {
    const char* name;
    LinkShape shape;
    // One entry per question of the session: whether it gets its answer.
    std::vector<Expect> questions;
    bool pictureArrives;  // the media download is not disturbed
};

void PrintTo(const Link& link, std::ostream* out) {
    *out << link.name;
}

LinkShape withLatency(std::chrono::milliseconds each) {
    LinkShape shape;
    shape.latency = each;
    return shape;
}
LinkShape withThroughput(std::int64_t bytesPerSecond) {
    LinkShape shape;
    shape.bytesPerSecond = bytesPerSecond;
    return shape;
}
LinkShape withRules(std::vector<FateRule> rules) {
    LinkShape shape;
    shape.rules = std::move(rules);
    return shape;
}
LinkShape withRandomResets(double chance, std::uint32_t seed) {
    LinkShape shape;
    shape.resetChance = chance;
    shape.seed = seed;
    return shape;
}

using E = Expect;
using F = RequestFate;
const Link kLinks[] = {
    {"Latency", withLatency(60ms), {E::answered, E::answered, E::answered}, true},
    {"Throughput", withThroughput(20'000), {E::answered, E::answered, E::answered}, true},
    // Every second chat upload and analytics upload, and the first push report, reset once the
    // request is at the server: on a reused connection, where the transport used to send it again
    // by itself.
    {"ResetAfterRequest",
     withRules({{kUpload, F::resetAfterRequest, 2, 2},
                {kAnalytics, F::resetAfterRequest, 2, 2},
                {kReport, F::resetAfterRequest, 1, 0}}),
     {E::answered, E::failed, E::answered, E::failed, E::answered, E::failed},
     true},
    // The first question's upload, a later result fetch, the first report and the picture are
    // never answered: the fetch only delays its answer.
    {"NeverAnswers",
     withRules({{kUpload, F::neverAnswer, 1, 0},
                {kFetch, F::neverAnswer, 2, 0},
                {kReport, F::neverAnswer, 1, 0},
                {kMedia, F::neverAnswer, 1, 0}}),
     {E::failed, E::answered, E::answered},
     false},
    {"CutHalfway",
     withRules({{kUpload, F::cutHalfway, 1, 0},
                {kFetch, F::cutHalfway, 2, 0},
                {kReport, F::cutHalfway, 1, 0},
                {kMedia, F::cutHalfway, 1, 0}}),
     {E::failed, E::answered, E::answered},
     false},
    {"RandomResets",
     withRandomResets(0.25, 20270103),
     {E::either, E::either, E::either, E::either},
     false},
};

class BadNetworkMatrixTest : public ::testing::TestWithParam<Link> {
  protected:
    BadNetworkMatrixTest()
        : backend_([this] {
              backend::Backend::Options options;
              options.dataDir = home_.path() / "backend";
              options.mediaDir = home_.path() / "media";
              options.logRejections = false;
              return options;
          }()) {
        std::filesystem::create_directories(home_.path() / "media");
        writeMediaFile(home_.path() / "media" / "pic.png", pngBytes());
        const auto started = backend_.start();
        if (!started) throw std::runtime_error(started.error());
        proxy_ = std::make_unique<FaultProxy>(*started, GetParam().shape);
        auto group = platform::Defaults::suite(platform::kAppGroupSuiteName);
        group->setObject(platform::Value("com.example.orvil.host"), "bundleID");
        // What orvil-host setup writes, without which the program stops at start.
        group->setObject(platform::Value("APP-UUID-1"), "appUUID");
        platform::installStringTable("en", {{"Text", "Text"}});
        group->setObject(platform::Value("en"), "languageCode");
    }
    // The proxy goes first: it resets what it holds open, so the stand-in stops at once.
    ~BadNetworkMatrixTest() override {
        proxy_.reset();
        backend_.stop();
    }

    Environment environment() const {
        Environment env{
            {"ORVIL_HOME", home_.path().string()},
            {"ORVIL_CHAT_PUBLIC_KEY", backend_.publicKeyBase64()},
            {"ORVIL_CHAT_POLL_INTERVAL_MS", "0"},
            {"ORVIL_CHAT_REQUEST_TIMEOUT_MS", kRequestTimeoutMs},
            {"ORVIL_NOTIFICATION_TIMEOUT_MS", kRequestTimeoutMs},
            {"ORVIL_EXIT_GRACE_SECONDS", kGraceSeconds},
            {"LANGUAGE", "en"},
            {"TMPDIR", home_.path().string()},
        };
        for (const char* name :
             {"ORVIL_CHAT_BASE_URL", "ORVIL_CHAT_TEST_BASE_URL", "ORVIL_ANALYTICS_BASE_URL",
              "ORVIL_ANALYTICS_TEST_BASE_URL", "ORVIL_PUSH_BASE_URL", "ORVIL_PUSH_TEST_BASE_URL"})
            env[name] = proxy_->baseUrl();
        return env;
    }

    TempHome home_;
    backend::Backend backend_;
    std::unique_ptr<FaultProxy> proxy_;
};

std::string question(std::size_t i) {
    return "Question number " + std::to_string(i + 1) + "?";
}

TEST_P(BadNetworkMatrixTest, EveryQuestionEndsOnceAndNothingIsSentMoreOftenThanItsRulesAllow) {
    const Link& link = GetParam();
    ChildProcess session(ORVIL_INTENTS_EXTENSION_PATH, {"session"}, environment());
    for (std::size_t i = 0; i < link.questions.size(); ++i) {
        SCOPED_TRACE(question(i));
        // Events carry the millisecond they were recorded in: two questions in one millisecond
        // would record batches that look alike.
        std::this_thread::sleep_for(5ms);
        const auto asked = std::chrono::steady_clock::now();
        session.writeStdin(
            json{{"intent", i == 0 ? "start" : "continue"}, {"text", question(i)}}.dump() + "\n");
        const auto line = session.readStdoutLine(kQuestionBound);
        ASSERT_TRUE(line) << "no dialog within " << kQuestionBound.count() << " s";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kQuestionBound);
        const auto dialog = json::parse(*line, nullptr, false);
        ASSERT_TRUE(dialog.contains("dialog")) << *line;
        const bool answered =
            dialog["dialog"].get<std::string>().find(question(i)) != std::string::npos;
        if (link.questions[i] != Expect::either) {
            EXPECT_EQ(answered, link.questions[i] == Expect::answered) << *line;
        }
    }
    const auto exit = session.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    EXPECT_EQ(exit->out, "") << "one line per question, no more";

    const json seen = backend_.inspect();
    // No question reaches the stand-in twice: the one resend of the programs' own (on "400" or
    // "410") is not asked for by this stand-in.
    std::map<std::string, int> uploads;
    for (const auto& chat : seen["chats"]) ++uploads[chat.value("question", "")];
    for (std::size_t i = 0; i < link.questions.size(); ++i) {
        EXPECT_LE(uploads[question(i)], 1) << question(i) << " reached the stand-in twice";
        if (link.questions[i] == Expect::answered) {
            EXPECT_EQ(uploads[question(i)], 1);
        }
    }
    // A failed analytics upload goes out again with the next event, never alone as it was: no
    // batch arrives twice byte for byte.
    std::set<std::string> batches;
    for (const auto& upload : seen["eventUploads"]) {
        const std::string records = upload.value("records", json::array()).dump();
        EXPECT_TRUE(batches.insert(records).second) << "arrived twice: " << records;
    }
    EXPECT_FALSE(batches.empty());
    const bool disturbed = !link.shape.rules.empty() || link.shape.resetChance > 0;
    EXPECT_EQ(proxy_->counts().faults > 0, disturbed) << "the link did what it is for";
}

TEST_P(BadNetworkMatrixTest, APushIsPrintedInTimeAndReportedWithinItsResends) {
    const Link& link = GetParam();
    for (const bool withPicture : {false, true}) {
        SCOPED_TRACE(withPicture ? "with a picture" : "without a picture");
        const auto before = backend_.inspect()["pushReports"].size();
        json payload{{"aps", {{"alert", "Hello"}, {"mutable-content", 1}}}, {"msgId", 7}};
        if (withPicture) payload["picUrl"] = proxy_->baseUrl() + "media/pic.png";
        const auto file = home_.path() / "push.json";
        std::ofstream(file) << payload.dump();

        const auto started = std::chrono::steady_clock::now();
        ChildProcess push(ORVIL_NOTIFICATION_SERVICE_PATH,
                          {"handle", file.string(), "--time-limit", kPushTimeLimit}, environment());
        const auto line = push.readStdoutLine(30s);
        ASSERT_TRUE(line) << "no content printed";
        EXPECT_LT(std::chrono::steady_clock::now() - started,
                  std::chrono::seconds(std::stoi(kPushTimeLimit)) + kStartSlack);
        const auto content = json::parse(*line, nullptr, false);
        ASSERT_TRUE(content.is_object()) << *line;
        const auto attachments = content.value("attachments", json::array());
        if (withPicture && link.pictureArrives) {
            EXPECT_EQ(attachments.size(), 1u) << *line;
        } else if (!withPicture) {
            EXPECT_TRUE(attachments.empty()) << *line;
        }
        const auto exit = push.wait(30s);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, 0) << exit->err;

        const auto reports = backend_.inspect()["pushReports"].size() - before;
        EXPECT_LE(reports, std::size_t{kMostReportSends});
        if (link.shape.resetChance == 0) {
            // The one send a rule spoils is sent again once, a second later, within the grace.
            EXPECT_GE(reports, 1u);
            EXPECT_EQ(exit->err, "") << "the report got through";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, BadNetworkMatrixTest, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvil::testing

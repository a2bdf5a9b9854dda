// Questions spaced around a server's keep-alive: the server closes connections idle for 300 ms,
// and its close may cross the next request on the wire. Connections idle for 100 ms or longer are
// not reused (the bound shortened from its 3 s, as the keep-alive is), so no question fails and
// none reaches the server twice, although the transport no longer sends a request again itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "ChatTestEnvironment.h"
#include "FaultProxy.h"
#include "intents/ChatManager.h"
#include "orvil-backend/Backend.h"
#include "platform/base/Clock.h"
#include "platform/http/HttpConnections.h"
#include "platform/storage/Defaults.h"

namespace orvil::testing {
namespace {

using namespace std::chrono_literals;

TEST(KeptConnectionsTest, QuestionsSpacedAroundTheServersKeepAliveAllGetTheirAnswerOnce) {
    TempHome home;
    backend::Backend::Options options;
    options.dataDir = home.path() / "backend";
    options.logRejections = false;
    options.pollsUntilReady = 2;  // every question waits once before the fetch that answers it
    backend::Backend backend(options);
    const auto port = backend.start();
    ASSERT_TRUE(port) << port.error();
    LinkShape shape;
    shape.keepAlive = 300ms;
    shape.closeIdleConnections = false;  // the close is seen only when a request meets it
    auto proxy = std::make_unique<FaultProxy>(*port, shape);
    platform::setReuseIdleConnectionsBelowForTesting(100ms);
    {
        ChatTestEnvironment env(proxy->baseUrl(), backend.publicKeyBase64());
        platform::Defaults::standard().setObject(platform::Value(true), "isServiceDebugForTest");
        // The gaps between questions, and the poll's wait before each fetch, around 300 ms.
        const std::chrono::milliseconds gaps[] = {0ms,   40ms,  150ms, 280ms,
                                                  330ms, 450ms, 40ms,  320ms};
        std::atomic<std::int64_t> pollWaitMs{0};  // read on the poll's thread
        platform::setSleepForTesting([&pollWaitMs](std::chrono::nanoseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollWaitMs.load()));
        });
        std::vector<std::string> asked;
        for (std::size_t i = 0; i < std::size(gaps); ++i) {
            std::this_thread::sleep_for(gaps[i]);
            pollWaitMs = gaps[(i + 3) % std::size(gaps)].count();
            const std::string question = "Question " + std::to_string(i) + "?";
            asked.push_back(question);
            Eventually<std::optional<std::string>> outcome;
            intents::ChatManager::shared().sendQuestion(
                question,
                [&](std::optional<std::string> answer) { outcome.set(std::move(answer)); },
                [&](intents::ChatFailure failure) {
                    outcome.set("failed: " + failure.errorText().value_or("no error"));
                });
            const auto answer = outcome.wait(20s);
            ASSERT_TRUE(answer) << question << " never ended";
            EXPECT_NE(answer->value_or("").find(question), std::string::npos)
                << question << " after a gap of " << gaps[i].count()
                << " ms: " << answer->value_or("");
        }
        ASSERT_TRUE(platform::drainInFlightWork(10s));
        platform::setSleepForTesting(nullptr);  // before the wait it reads goes
        std::map<std::string, int> uploads;
        const auto seen = backend.inspect();
        for (const auto& chat : seen["chats"]) ++uploads[chat.value("question", "")];
        for (const auto& question : asked) EXPECT_EQ(uploads[question], 1) << question;
        EXPECT_EQ(proxy->counts().faults, 0) << "a request met a connection the server had closed";
    }
    platform::setReuseIdleConnectionsBelowForTesting(std::nullopt);
    proxy.reset();  // first: it resets what it holds open, so the stand-in stops at once
    backend.stop();
}

}  // namespace
}  // namespace orvil::testing

// A request goes out once: a reused connection that dies under it fails it, unless it is a GET,
// and connections idle for longer than the bound are not reused, so that a server's keep-alive
// close costs nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "FaultProxy.h"
#include "LoopbackServer.h"
#include "TestSupport.h"
#include "platform/http/HttpConnections.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTempFile.h"

using namespace orvil::platform;
using namespace std::chrono_literals;
using orvil::testing::Eventually;
using orvil::testing::FateRule;
using orvil::testing::FaultProxy;
using orvil::testing::LinkShape;
using orvil::testing::LoopbackServer;
using orvil::testing::RequestFate;

namespace {

class HttpResendTest : public ::testing::Test {
  protected:
    HttpResendTest() {
        server->set_keep_alive_max_count(1000);  // connections are meant to be reused here
        auto count = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ++arrivals_[req.path];
            }
            res.set_content("got " + std::to_string(req.body.size()), "text/plain");
        };
        // A redirect that keeps the method sends the body again: a new request, not a resend.
        server->Post("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "/moved-here");
        });
        server->Post("/.*", count);
        server->Get("/.*", count);
        server.start();
    }
    ~HttpResendTest() override { setReuseIdleConnectionsBelowForTesting(std::nullopt); }

    int arrivals(const std::string& path) {
        std::lock_guard lock(mutex_);
        return arrivals_[path];
    }

    Expected<HttpResult, HttpError> send(HttpSession& session, HttpRequest request) {
        Eventually<Expected<HttpResult, HttpError>> result;
        session.dataTask(std::move(request),
                         [&](Expected<HttpResult, HttpError> r) { result.set(std::move(r)); });
        auto value = result.wait(20s);
        if (!value) return Unexpected(HttpError::withCode(HttpError::unknown));
        return std::move(*value);
    }

    std::shared_ptr<HttpSession> sessionOnQueue() {
        HttpSessionConfiguration configuration;
        configuration.delegateQueue = &queue;
        return HttpSession::create(std::move(configuration));
    }

    static std::shared_ptr<const FileDescriptor> bodyFile(std::size_t size) {
        auto path = createPrivateTemporaryFile("resend-body");
        if (!path) return nullptr;
        std::ofstream(*path, std::ios::binary) << std::string(size, 'b');
        auto file = std::make_shared<FileDescriptor>(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
        std::filesystem::remove(*path);
        return file;
    }

    SerialQueue queue{"test.delegate"};
    LoopbackServer server;  // declared before the proxies: they go first and reset what is open

  private:
    std::mutex mutex_;
    std::map<std::string, int> arrivals_;
};

TEST_F(HttpResendTest, AReusedConnectionResetUnderARequestFailsItUnlessItIsAGet) {
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        std::size_t fileBytes;  // 0: the body above
        bool sentAgain;
    };
    const Case cases[] = {
        {"form in memory", "POST", "a=b&c=d", 0, false},
        {"empty POST", "POST", "", 0, false},
        {"small file", "POST", "", 2'000, false},
        {"large file", "POST", "", 300'000, false},
        {"GET", "GET", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/victim-") + std::to_string(&c - cases);
        LinkShape shape;
        shape.rules = {{path, RequestFate::resetAfterRequest, 1, 0}};
        FaultProxy proxy(server.port(), shape);
        auto session = sessionOnQueue();

        // A first request leaves its connection kept, so that the next one reuses it.
        HttpRequest warm;
        warm.url = proxy.baseUrl() + "warm";
        ASSERT_TRUE(send(*session, warm));

        HttpRequest request;
        request.url = proxy.baseUrl() + path.substr(1);
        request.method = c.method;
        request.body = c.body;
        if (c.fileBytes > 0) {
            request.bodyFile = bodyFile(c.fileBytes);
            request.headers = {{"Content-Type", "application/octet-stream"}};
        }
        const auto result = send(*session, request);
        if (c.sentAgain) {
            EXPECT_TRUE(result) << result.error().localizedDescription;
            EXPECT_EQ(arrivals(path), 2);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, HttpError::networkConnectionLost);
            EXPECT_EQ(arrivals(path), 1) << "the transport sent it again";
        }
        session->invalidateAndCancel();
    }
}

TEST_F(HttpResendTest, ARedirectThatKeepsTheMethodIsNotAResend) {
    FaultProxy proxy(server.port(), {});
    auto session = sessionOnQueue();
    for (const std::size_t fileBytes : {std::size_t{0}, std::size_t{300'000}}) {
        SCOPED_TRACE(fileBytes);
        HttpRequest request;
        request.url = proxy.baseUrl() + "moved";
        request.method = "POST";
        request.headers = {{"Content-Type", "application/octet-stream"}};
        request.body = "a=b";
        if (fileBytes > 0) request.bodyFile = bodyFile(fileBytes);
        const auto result = send(*session, request);
        ASSERT_TRUE(result) << result.error().localizedDescription;
        EXPECT_EQ(result->body, "got " + std::to_string(fileBytes > 0 ? fileBytes : 3));
    }
    EXPECT_EQ(arrivals("/moved-here"), 2);
    session->invalidateAndCancel();
}

// A server that closes connections idle for 300 ms, with its close seen at once or only when a
// request runs into it (the close crossing the request on the wire). Requests spaced around that
// keep-alive all get their answers, each sent once: a connection idle for 100 ms is not reused.
TEST_F(HttpResendTest, ConnectionsIdleLongerThanTheBoundAreNotReused) {
    setReuseIdleConnectionsBelowForTesting(100ms);
    const std::chrono::milliseconds gaps[] = {0ms, 30ms, 150ms, 280ms, 320ms, 450ms, 30ms};
    for (const bool closeSeen : {true, false}) {
        SCOPED_TRACE(closeSeen ? "close seen" : "close crossing the request");
        LinkShape shape;
        shape.keepAlive = 300ms;
        shape.closeIdleConnections = closeSeen;
        FaultProxy proxy(server.port(), shape);
        auto session = sessionOnQueue();
        const std::string path = closeSeen ? "/spaced-seen" : "/spaced-crossing";
        int sent = 0;
        for (const auto gap : gaps) {
            std::this_thread::sleep_for(gap);
            HttpRequest request;
            request.url = proxy.baseUrl() + path.substr(1);
            request.method = "POST";
            request.body = "n=" + std::to_string(sent);
            const auto result = send(*session, request);
            EXPECT_TRUE(result) << "after a gap of " << gap.count()
                                << " ms: " << (result ? "" : result.error().localizedDescription);
            ++sent;
        }
        EXPECT_EQ(arrivals(path), sent);
        EXPECT_EQ(proxy.counts().faults, 0);
        // The short gaps still share a connection.
        EXPECT_LT(proxy.counts().connections, sent);
        session->invalidateAndCancel();
    }
}

}  // namespace

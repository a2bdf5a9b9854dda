/*
 * Checks what ChatRequest sends and how replies, transport errors and time-outs reach its
 * handlers. A Recorder supplies the success and failure handlers and reduces the call to an
 * Outcome, which tests compare with an expected one. Form posts and prepared requests go to a
 * parsing HTTP server, while chat uploads go to RawServer, which keeps the exact bytes. Outcomes
 * are expected on the main queue, so each test that waits for one keeps a MainQueueThread alive
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <regex>

#include "LoopbackServer.h"
#include "TestSupport.h"
#include "chat_client/transport/ChatRequest.h"

using namespace orvil::chat_client;
using namespace std::chrono_literals;
using orvil::platform::HttpError;
using orvil::platform::HttpRequest;
using orvil::platform::mainQueue;
using orvil::platform::Value;
using orvil::testing::Eventually;

namespace {

// What a success/failure pair reported, rendered so that tables can state it.
struct Outcome {
    // The order is also the index into the names in operator<<, so both lists must change
    // together.
    enum Kind { success, failureWithError, failureWithoutError };
    Kind kind = failureWithoutError;
    std::string text;  // the success's value; for a failure with error, its code
    // Expected outcomes keep this default, so each comparison also demands that the handler ran on
    // the main queue.
    bool onMain = true;
    // Compares all three members: the right text delivered on the wrong thread is still a
    // mismatch.
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    const char* kinds[] = {"success", "failure with error", "failure without error"};
    return out << kinds[o.kind] << " [" << o.text << "]" << (o.onMain ? "" : " off the main queue");
}

Outcome ok(std::string text) {
    return {Outcome::success, std::move(text)};
}
Outcome failedWith(int code) {
    return {Outcome::failureWithError, std::to_string(code)};
}
Outcome failed() {
    return {Outcome::failureWithoutError, ""};
}

// Collects exactly one outcome; a second call of either handler is recorded as a fault.
class Recorder {
  public:
    // The handlers hold a bare pointer to the Recorder, so it has to outlive the request they are
    // passed to.
    ChatRequest::Failure failure() {
        return [this](std::optional<HttpError> e) { record(e ? failedWith(e->code) : failed()); };
    }
    ChatRequest::DictionarySuccess dictionary() {
        // The text has its keys in sorted order, not in the reply's: code, success, data is
        // expected back as code, data, success.
        return [this](Value::Dictionary d) { record(ok(*orvil::platform::toJsonText(Value(d)))); };
    }
    ChatRequest::CodeSuccess code() {
        return [this](std::optional<std::string> data, std::int64_t code) {
            record(ok(data.value_or("<none>") + "|" + std::to_string(code)));
        };
    }
    ChatRequest::TextSuccess text() {
        return [this](std::string t) { record(ok(std::move(t))); };
    }
    std::optional<Outcome> wait() { return outcome_.wait(); }

  private:
    void record(Outcome o) {
        // The queue is checked here, inside the handler call, because the waiting test runs on
        // another thread.
        o.onMain = mainQueue().isCurrent();
        // fetch_add returns the count before the call: 0 for the first, 1 for a second, which
        // fails the test at once.
        if (calls_.fetch_add(1) > 0) ADD_FAILURE() << "a second handler call: " << o;
        outcome_.set(std::move(o));
    }
    std::atomic<int> calls_{0};
    Eventually<Outcome> outcome_;
};

class ChatRequestTest : public ::testing::Test {
  protected:
    // The route is registered before start(), so no request can arrive ahead of its handler.
    ChatRequestTest() {
        server->Post("/reply", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only this copy. reply() below takes the same mutex, which is not
                // recursive, so holding it longer would deadlock.
                std::lock_guard lock(mutex_);
                received_ = req;
            }
            res.status = 500;  // judged by the body alone
            res.set_content(reply(), "application/json");
        });
        server.start();
    }

    // Has to be called before the request is sent; the text stays in force for all later requests
    // until it is replaced.
    void setReply(std::string body) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(body);
    }
    std::string reply() {
        std::lock_guard lock(mutex_);
        return reply_;
    }
    // Only the latest request is kept, so a test reads it after waiting for one outcome and before
    // sending the next.
    httplib::Request received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    std::mutex mutex_;
    std::string reply_;
    httplib::Request received_;

  protected:
    orvil::platform::MainQueueThread mainThread;
    orvil::testing::LoopbackServer server;  // last: stopped before what its handlers touch
};

// Bodies every reading sees the same way as the HTTP client does.
const std::string kInvalidUtf8 = "{\"code\":0,\"data\":\"\xff\"}";

// Separates two kinds of failure: text that does not parse gives an error with a code, while valid
// JSON that is not an object, such as 42 or null, fails without one. An empty object is a success.
// Each body goes through both entry points, which must agree.
TEST_F(ChatRequestTest, DictionaryReadingOfFormPostsAndPreparedRequests) {
    const int notJson = HttpError::cannotParseResponse;
    struct Case {
        std::string body;
        Outcome expected;
    } cases[] = {
        {R"({"code":0,"success":1,"data":"u1"})", ok(R"({"code":0,"data":"u1","success":1})")},
        {R"({})", ok("{}")},
        {R"([{"code":0}])", failed()},
        {R"("bare text")", failed()},
        {"42", failed()},
        {"null", failed()},
        {"", failedWith(notJson)},
        {"<html>busy</html>", failedWith(notJson)},
        {R"({"code":)", failedWith(notJson)},
        {kInvalidUtf8, failedWith(notJson)},
    };
    for (const auto& c : cases) {
        // Names the body in the failure message, since the rows share the same assertions.
        SCOPED_TRACE(c.body);
        setReply(c.body);
        Recorder viaForm;
        ChatRequest::shared().postForm(server.url("/reply"), {{"appId", "KM500"}},
                                       viaForm.dictionary(), viaForm.failure());
        EXPECT_EQ(viaForm.wait(), c.expected);

        Recorder viaPrepared;
        HttpRequest request;
        request.url = server.url("/reply");
        request.method = "POST";
        request.body = "x";
        ChatRequest::shared().sendPreparedRequest(request, viaPrepared.dictionary(),
                                                  viaPrepared.failure());
        EXPECT_EQ(viaPrepared.wait(), c.expected);
    }
}

TEST_F(ChatRequestTest, CodeReadingOfTheResultPoll) {
    struct Case {
        std::string body;
        Outcome expected;
    } cases[] = {
        {R"({"code":0,"data":"{\"resultText\":\"hi\"}"})", ok(R"({"resultText":"hi"}|0)")},
        {R"({"code":7})", ok("<none>|7")},
        {R"({"code":7,"data":5})", ok("<none>|7")},
        {R"({"code":-3,"data":null})", ok("<none>|-3")},
        {R"({"code":2.0,"data":"x"})", ok("x|2")},
        {R"({"code":1.5,"data":"x"})", failed()},
        {R"({"code":"0","data":"x"})", failed()},
        {R"({"code":true})", failed()},
        {R"({"data":"x"})", failed()},
        {R"([{"code":0}])", failed()},
        {R"("text")", failed()},
        {"", failedWith(HttpError::cannotParseResponse)},
        {"garbage", failedWith(HttpError::cannotParseResponse)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        setReply(c.body);
        Recorder r;
        ChatRequest::shared().postFormWithCode(server.url("/reply"), std::nullopt, r.code(),
                                               r.failure());
        EXPECT_EQ(r.wait(), c.expected);
    }
}

TEST_F(ChatRequestTest, FormsAreUrlEncodedAndOnlyBareRequestsGetTheSessionContentType) {
    setReply("{}");
    Recorder form;
    // The value holds "&", "=", a space, "/" and a non-ASCII character. Without escaping, "&"
    // would end the field and "b" would arrive as a field of its own.
    ChatRequest::shared().postForm(server.url("/reply"),
                                   {{"country", "zh-Hans"}, {"uuId", "a&b=c d/中"}},
                                   form.dictionary(), form.failure());
    ASSERT_EQ(form.wait(), ok("{}"));
    auto req = received();
    EXPECT_EQ(req.get_param_value("uuId"), "a&b=c d/中");
    EXPECT_EQ(req.get_param_value("country"), "zh-Hans");
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves room
    // for parameters after the type.
    EXPECT_EQ(req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0),
              0u);

    struct Case {
        orvil::platform::HttpHeaders headers;
        std::string contentType;
    } cases[] = {
        {{}, "applicaiton/json"},
        {{{"Content-Type", "application/json; encoding=utf-8"}},
         "application/json; encoding=utf-8"},
    };
    for (const auto& c : cases) {
        Recorder prepared;
        HttpRequest request;
        request.url = server.url("/reply");
        request.method = "POST";
        request.headers = c.headers;
        request.body = "payload";
        ChatRequest::shared().sendPreparedRequest(request, prepared.dictionary(),
                                                  prepared.failure());
        ASSERT_EQ(prepared.wait(), ok("{}"));
        EXPECT_EQ(received().get_header_value("Content-Type"), c.contentType);
        EXPECT_EQ(received().body, "payload");
    }

    // Leaving the form out still makes a POST, with an empty body. The reply is the "{}" set at
    // the top, so the outcome is a failure without error.
    Recorder poll;
    ChatRequest::shared().postFormWithCode(server.url("/reply"), std::nullopt, poll.code(),
                                           poll.failure());
    ASSERT_EQ(poll.wait(), failed());  // "{}" has no code
    EXPECT_EQ(received().method, "POST");
    EXPECT_EQ(received().body, "");
}

TEST_F(ChatRequestTest, AnAbsentPreparedRequestFailsAtOnceOnTheCallingThread) {
    // Plain locals captured by reference are enough, because the test expects the handler to run
    // before the call returns. They are checked without any wait, so a delivery through a queue
    // could come too late to pass.
    bool failedHere = false;
    bool succeeded = false;
    ChatRequest::shared().sendPreparedRequest(
        std::nullopt, [&](Value::Dictionary) { succeeded = true; },
        [&](std::optional<HttpError> e) { failedHere = !e; });
    EXPECT_TRUE(failedHere);
    EXPECT_FALSE(succeeded);
    // Shows that no HTTP task was left running for the absent request.
    EXPECT_EQ(orvil::platform::inFlightHttpTasks(), 0u);
}

TEST(ChatRequestTimeOut, WithoutTheOverrideTheConfiguredSessionAllowsTwentySeconds) {
    // Cleared before the first shared() call below, because the instance reads the variable while
    // it is being made.
    orvil::testing::ScopedEnv unset(kChatRequestTimeoutEnv, std::nullopt);
    const auto& request = ChatRequest::shared();
    const auto& configuration = request.sessionMgr->configuration();
    EXPECT_EQ(configuration.requestTimeout, 20s);
    EXPECT_EQ(configuration.resourceTimeout, 20s);
    // The upload and the result poll go through the HTTP client's default session.
    EXPECT_EQ(request.defaultSessionTimeout(), 60s);
}

TEST(ChatRequestTimeOut, AServerThatNeverAnswersEndsInATimeOutOnTheConfiguredSession) {
    // Read when the shared instance is made, which ctest does afresh for every test.
    orvil::testing::ScopedEnv shortened(kChatRequestTimeoutEnv, "300");
    const auto& configuration = ChatRequest::shared().sessionMgr->configuration();
    // If another test in this process has already made the shared instance, it kept the earlier
    // time-out and the check below would prove nothing, so the test is skipped.
    if (configuration.requestTimeout != 300ms) GTEST_SKIP() << "needs a process of its own";
    EXPECT_EQ(configuration.resourceTimeout, 300ms);

    orvil::platform::MainQueueThread mainThread;
    orvil::testing::LoopbackServer server;
    server->Post("/silent", [&](const httplib::Request&, httplib::Response& res) {
        // Parks the handler so that no answer goes out while the client's 300 ms run down.
        server.gate.hold();
        res.set_content("{}", "application/json");
    });
    server.start();
    Recorder silent;
    ChatRequest::shared().postForm(server.url("/silent"), {}, silent.dictionary(),
                                   silent.failure());
    EXPECT_EQ(silent.wait(), failedWith(HttpError::timedOut));
}

TEST_F(ChatRequestTest, TransportFailuresCarryTheClientError) {
    // Nothing listens on this port, so connecting is refused and no reply ever exists to be read.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(orvil::testing::closedLoopbackPort()) + "/";
    // All three requests are started before any is waited for, each with its own Recorder, so
    // their outcomes cannot mix.
    Recorder form, poll, upload;
    ChatRequest::shared().postForm(refused, {}, form.dictionary(), form.failure());
    ChatRequest::shared().postFormWithCode(refused, std::nullopt, poll.code(), poll.failure());
    // Both the form and the progress handler are empty here; the connection error must still reach
    // the failure handler.
    ChatRequest::shared().uploadChatForm(refused, {}, upload.text(), {}, upload.failure());
    for (auto* r : {&form, &poll, &upload}) {
        EXPECT_EQ(r->wait(), failedWith(HttpError::cannotConnectToHost));
    }
}

// --- the chat upload, checked byte by byte on a plain socket server

// Reads whole HTTP requests as raw bytes and answers each with a fixed JSON body.
class RawServer {
  public:
    struct Received {
        std::string head;
        std::string body;
        std::vector<std::string> stagedFiles;  // staged files holding data while it ran
    };

    // The port in the zeroed address is 0, so the system chooses one and getsockname reads it
    // back. The socket already listens before the thread starts, so a client that connects early
    // waits in the backlog.
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);  // ends accept()
        // The socket is closed only after the join. Closing it earlier could let the system give
        // the same descriptor number to another file while serve() still uses it.
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v5/chatgpt"; }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    // Handles one connection at a time and one request on each, so received() lists the requests
    // in the order they were served. The loop ends when accept() fails, which the destructor
    // brings about.
    void serve() {
        for (;;) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            Received r;
            // A connection that ends before its request is complete is closed without an answer
            // and is not recorded.
            if (readRequest(client, r)) {
                // Looked up once the whole request has arrived but before the reply, while the
                // client, which runs in this same process, is still in the middle of its upload.
                r.stagedFiles = orvil::testing::unnamedPrivateTemporaryFilesWithData();
                {
                    std::lock_guard lock(mutex_);  // recorded before the client hears back
                    received_.push_back(std::move(r));
                }
                std::string response =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(reply_.size()) + "\r\n\r\n" + reply_;
                ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    // Reads up to the blank line, then as many body bytes as Content-Length states. TCP may split
    // or join the data anywhere, so both loops work on everything gathered so far and not on
    // single reads. Returns false when the peer closes or a read fails.
    static bool readRequest(int client, Received& r) {
        std::string data;
        char buffer[65536];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        r.head = data.substr(0, headEnd);
        std::smatch m;
        // The leading line break ties the name to the start of a header line. The request line
        // comes first, so no header lacks that break. Without the header the length is taken as 0.
        std::regex lengthHeader("\r\ncontent-length: *([0-9]+)", std::regex::icase);
        std::size_t length = std::regex_search(r.head, m, lengthHeader) ? std::stoul(m[1]) : 0;
        // The 4 is the blank line's "\r\n\r\n". With headEnd at 100 and a length of 50, reading
        // goes on until 154 bytes are there. Body bytes that came along with the head are already
        // counted.
        while (data.size() < headEnd + 4 + length) {
            auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        r.body = data.substr(headEnd + 4, length);
        return true;
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

// Gives the empty string when the header is missing or written differently. The capture stops at
// the carriage return, so later headers stay out of it.
std::string boundaryOf(const std::string& head) {
    std::smatch m;
    std::regex contentType("\r\ncontent-type: multipart/form-data; boundary=([^\r]+)",
                           std::regex::icase);
    return std::regex_search(head, m, contentType) ? m[1].str() : "";
}

Value::Dictionary fullForm() {
    // The values hold characters that careless encoding would change: "+", "/" and "=" in Base64
    // text, and quotes, non-ASCII letters and backslash sequences in JSON. The raw string keeps
    // \r\n as literal backslashes and letters, not line breaks. "extra" is not one of the parts
    // the upload writes.
    return {{"sign", Value("0123456789abcdef0123456789abcdef")},
            {"decrypt", Value("QUJD+/==")},
            {"content", Value(R"({"input_txt":"你好\r\n","system":"","history_data":[]})")},
            {"pkgName", Value("com.example.host")},
            {"uId", Value("uid-1")},
            {"extra", Value("ignored")}};
}

TEST(ChatUpload, WritesTheFivePartsInOrderFromAnUnnamedPrivateStagedFileThatIsThenEmptied) {
    orvil::platform::MainQueueThread mainThread;
    RawServer server(R"({"code":0,"data":"reply-id"})");
    Recorder r;
    std::vector<std::string> progress;  // touched on the main queue only
    bool progressOnMain = true;
    ChatRequest::shared().uploadChatForm(
        server.url(), fullForm(), r.text(),
        [&](std::string p) {
            progress.push_back(p);
            progressOnMain = progressOnMain && mainQueue().isCurrent();
        },
        r.failure());
    ASSERT_EQ(r.wait(), ok("reply-id"));
    mainQueue().sync([] {});  // the completion that delivered the answer has ended
    EXPECT_TRUE(orvil::testing::unnamedPrivateTemporaryFilesWithData().empty())
        << "the staged form was kept";

    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    // Exactly one staged file with data, as long as the whole body: the form was complete on disk,
    // closing boundary included, when the request arrived.
    EXPECT_EQ(received[0].stagedFiles,
              std::vector<std::string>{"600/700 " + std::to_string(received[0].body.size())});
    const std::string b = boundaryOf(received[0].head);
    // Stops here, since an empty boundary would only make the comparison below harder to read.
    ASSERT_FALSE(b.empty());
    std::string expected;
    auto form = fullForm();
    // This list fixes the order of the parts, not the dictionary. Each part has a single header
    // line, and its value is written as it is, without escaping.
    for (const char* name : {"sign", "decrypt", "content", "pkgName", "uId"}) {
        expected += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                    *form[name].asString() + "\r\n";
    }
    expected += "--" + b + "--\r\n";
    EXPECT_EQ(received[0].body, expected);

    // The progress values are written on the main queue, so they are read there too, which rules
    // out a race with a late update. ASSERT_FALSE leaves only this lambda.
    mainQueue().sync([&] {
        ASSERT_FALSE(progress.empty());
        // The last report must be the full share, written with two decimals like the others.
        EXPECT_EQ(progress.back(), "1.00");
        for (const auto& p : progress)
            EXPECT_TRUE(std::regex_match(p, std::regex("[01]\\.\\d\\d"))) << p;
        EXPECT_TRUE(progressOnMain);
    });
}

// The upload does not fail when a part is missing or not text: it still goes out, with only the
// closing boundary as its body. The first of the three forms is complete, so the checks on the
// bodies start at index 1.
TEST(ChatUpload, AnyMissingOrNonTextPartSendsAFormWithNoPartsAndAFreshBoundaryEachTime) {
    orvil::platform::MainQueueThread mainThread;
    RawServer server(R"({"code":400})");
    auto missing = fullForm();
    missing.erase("decrypt");
    auto notText = fullForm();
    notText["uId"] = Value(5);
    // After a whole form, so that the short ones are staged where a longer one was.
    for (const auto& form : {fullForm(), missing, notText}) {
        Recorder r;
        ChatRequest::shared().uploadChatForm(server.url(), form, r.text(), {}, r.failure());
        // The reply has a code but no data, so the code itself is delivered as the success's text.
        EXPECT_EQ(r.wait(), ok("400"));
    }
    auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(received[i].body, "--" + boundaryOf(received[i].head) + "--\r\n");
    }
    // Both bodies are otherwise alike, so only a newly made boundary can tell them apart.
    EXPECT_NE(boundaryOf(received[1].head), boundaryOf(received[2].head));
}

// A string in "data" is a success whatever the code, so 500 with "abc" gives "abc". Without one,
// the codes 300, 400, 410 and 1001 are delivered as text, while 0 and 500 fail. A code that is
// text or has a fraction fails as well. Replies that do not parse fail without an error here,
// unlike in the form and poll readings above.
TEST(ChatUpload, ChatEnvelopeReading) {
    orvil::platform::MainQueueThread mainThread;
    struct Case {
        std::string body;
        Outcome expected;
    } cases[] = {
        {R"({"code":0,"data":"rid-1"})", ok("rid-1")},
        {R"({"code":500,"data":"abc"})", ok("abc")},
        {R"({"code":300})", ok("300")},
        {R"({"code":400})", ok("400")},
        {R"({"code":410,"data":7})", ok("410")},
        {R"({"code":1001})", ok("1001")},
        {R"({"code":500})", failed()},
        {R"({"code":0})", failed()},
        {R"({"data":"x"})", failed()},
        {R"({"code":"400"})", failed()},
        {R"({"code":400.5})", failed()},
        {R"([{"code":400}])", failed()},
        {R"("rid")", failed()},
        {"", failed()},
        {"garbage", failed()},
        {kInvalidUtf8, failed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The reply is fixed when the server is made, so each row gets its own, which is stopped
        // and joined at the end of the pass.
        RawServer server(c.body);
        Recorder r;
        ChatRequest::shared().uploadChatForm(server.url(), fullForm(), r.text(), {}, r.failure());
        EXPECT_EQ(r.wait(), c.expected);
    }
}

}  // namespace

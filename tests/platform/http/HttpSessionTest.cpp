#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "LoopbackServer.h"
#include "TestSupport.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTempFile.h"

using namespace orvil::platform;
using namespace std::chrono_literals;
using orvil::testing::Eventually;
using orvil::testing::LoopbackServer;

namespace {

struct DataResult {
    std::string body;
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    bool onDelegateQueue = false;
};

int errorCode(const DataResult& r) {
    return r.error ? r.error->code : 0;
}

// The completion's one value, spread out for the checks.
DataResult seen(Expected<HttpResult, HttpError> result, bool onDelegateQueue) {
    if (!result) return {{}, std::nullopt, std::move(result).error(), onDelegateQueue};
    return {std::move(result->body), std::move(result->response), std::nullopt, onDelegateQueue};
}

// CPU time of every thread of this process so far.
std::chrono::nanoseconds processCpuTime() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string bodyOf(const Expected<HttpResult, HttpError>& result) {
    return result ? result->body : std::string();
}

class HttpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_header("X-Test", "yes");
            res.set_content("nope", "text/plain");
        });
        server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                                req.get_header_value("X-Extra") + "|" + req.body,
                            "text/plain");
        });
        server->Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
            server.gate.hold();
            res.set_content("late", "text/plain");
        });
        // Ten bytes, 40 ms apart: never idle long, but slow as a whole.
        server->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= 10) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 if (offset > 0) std::this_thread::sleep_for(40ms);
                                                 sink.write("x", 1);
                                                 return true;
                                             });
        });
        server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(5000, 'b'), "text/plain");
        });
        server->Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= 5000) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::string chunk(500, 'c');
                                                 sink.write(chunk.data(), chunk.size());
                                                 return true;
                                             });
        });
        server->Get("/target", [this](const httplib::Request&, httplib::Response& res) {
            lastTargetArrival = std::chrono::steady_clock::now().time_since_epoch().count();
            res.set_content("arrived", "text/plain");
        });
        server->Get("/to-target", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/target");
        });
        server->Get("/to-ftp", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1:" + std::to_string(server.port()) + "/target");
        });
        server->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/loop");
        });
        server->Post("/count", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.body.size()), "text/plain");
        });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + "|" + req.get_header_value("X-Extra") + "|" + req.body,
                            "text/plain");
        };
        server->Get("/any", echo);
        server->Put("/any", echo);
        server->Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100'000, 'f'), "application/octet-stream");
        });
        server.start();
    }

    std::shared_ptr<HttpSession> makeSession(HttpSessionConfiguration c = {}) {
        if (c.delegateQueue == nullptr) c.delegateQueue = &queue;
        return HttpSession::create(std::move(c));
    }

    DataResult fetch(const std::shared_ptr<HttpSession>& session, HttpRequest request) {
        Eventually<DataResult> result;
        session->dataTask(std::move(request), [&](Expected<HttpResult, HttpError> r) {
            result.set(seen(std::move(r), queue.isCurrent()));
        });
        auto value = result.wait();
        EXPECT_TRUE(value.has_value()) << "no completion";
        return value.value_or(DataResult{});
    }

    HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = server.url(path);
        return request;
    }

    // When "/target" last had a request, read from the server's own clock.
    std::chrono::steady_clock::time_point targetArrival() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastTargetArrival.load()));
    }

    std::atomic<std::chrono::steady_clock::rep> lastTargetArrival{0};
    LoopbackServer server;
    SerialQueue queue{"test.delegate"};
};

TEST_F(HttpSessionTest, DataTaskDeliversStatusHeadersAndBodyOnTheDelegateQueueWhateverTheStatus) {
    auto result = fetch(makeSession(), get("/hello"));
    ASSERT_FALSE(result.error);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 404);
    EXPECT_EQ(result.response->header("x-TEST"), "yes");
    EXPECT_EQ(result.body, "nope");
    EXPECT_TRUE(result.onDelegateQueue);
    EXPECT_TRUE(drainInFlightWork(10s));
    EXPECT_EQ(inFlightHttpTasks(), 0u);
}

TEST_F(HttpSessionTest, AdditionalHeadersApplyOnlyWhereTheRequestHasNoneOfThatName) {
    HttpSessionConfiguration c;
    c.additionalHeaders = {{"Content-Type", "applicaiton/json"}, {"X-Extra", "session"}};
    auto session = makeSession(c);
    struct Case {
        HttpHeaders headers;
        std::string expected;
    } cases[] = {
        {{}, "POST|applicaiton/json|session|body"},
        {{{"content-type", "text/plain"}}, "POST|text/plain|session|body"},
        {{{"X-EXTRA", "mine"}}, "POST|applicaiton/json|mine|body"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = server.url("/echo");
        request.method = "POST";
        request.headers = c.headers;
        request.body = "body";
        EXPECT_EQ(fetch(session, request).body, c.expected);
    }
}

TEST_F(HttpSessionTest, TimeOutsCountIdleTimeForTheRequestAndTotalTimeForTheResource) {
    struct Case {
        const char* path;
        std::chrono::milliseconds sessionRequestTimeout;
        std::optional<std::chrono::milliseconds> requestTimeout;
        std::chrono::milliseconds resourceTimeout;
        bool timesOut;
    } cases[] = {
        {"/silent", 200ms, std::nullopt, 60s, true},
        {"/silent", 60s, 200ms, 60s, true},  // the request's own time-out wins
        {"/trickle", 60s, std::nullopt, 150ms, true},
        {"/trickle", 200ms, std::nullopt, 60s, false},  // data keeps coming, so never idle long
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.sessionRequestTimeout.count()));
        HttpSessionConfiguration config;
        config.requestTimeout = c.sessionRequestTimeout;
        config.resourceTimeout = c.resourceTimeout;
        HttpRequest request = get(c.path);
        request.timeout = c.requestTimeout;
        auto result = fetch(makeSession(config), request);
        if (c.timesOut) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->code, HttpError::timedOut);
            EXPECT_EQ(result.error->localizedDescription, "The request timed out.");
            EXPECT_FALSE(result.response);
        } else {
            EXPECT_FALSE(result.error);
            EXPECT_EQ(result.body, std::string(10, 'x'));
        }
    }
}

TEST_F(HttpSessionTest, TransportFailuresMapToThePlatformErrors) {
    HttpSessionConfiguration httpsOnly;
    httpsOnly.allowedSchemes = {"https"};
    HttpSessionConfiguration small;
    small.maxBodyBytes = 1000;
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(orvil::testing::closedLoopbackPort()) + "/";
    struct Case {
        std::string url;
        HttpSessionConfiguration config;
        int code;
    } cases[] = {
        {refused, {}, HttpError::cannotConnectToHost},
        {"ftp://127.0.0.1/x", {}, HttpError::unsupportedURL},
        {"gopher-ish://127.0.0.1/x", {}, HttpError::unsupportedURL},
        {server.url("/hello"), httpsOnly, HttpError::unsupportedURL},
        {server.url("/to-ftp"), {}, HttpError::unsupportedURL},
        {server.url("/loop"), {}, HttpError::httpTooManyRedirects},
        {server.url("/big"), small, HttpError::dataLengthExceedsMaximum},
        {server.url("/big-chunked"), small, HttpError::dataLengthExceedsMaximum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.url = c.url;
        auto result = fetch(makeSession(c.config), request);
        EXPECT_EQ(errorCode(result), c.code);
        if (result.error) {
            EXPECT_EQ(result.error->localizedDescription,
                      HttpError::withCode(c.code).localizedDescription);
        }
        EXPECT_TRUE(result.onDelegateQueue);
    }
    EXPECT_EQ(HttpError::withCode(HttpError::cannotConnectToHost).localizedDescription,
              "Could not connect to the server.");
}

TEST_F(HttpSessionTest, ATaskCarriesNothingOverFromAnEarlierOne) {
    // Finished tasks leave their libcurl handles for later ones, in any session.
    auto session = makeSession();
    HttpRequest put = get("/any");
    put.method = "PUT";
    put.headers = {{"X-Extra", "one"}};
    put.body = "abc";
    EXPECT_EQ(fetch(session, put).body, "PUT|one|abc");
    EXPECT_EQ(fetch(session, get("/any")).body, "GET||");
    EXPECT_EQ(fetch(makeSession(), get("/any")).body, "GET||");
}

TEST_F(HttpSessionTest, RedirectsWithinTheAllowedSchemesAreFollowed) {
    auto result = fetch(makeSession(), get("/to-target"));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.body, "arrived");
    EXPECT_EQ(result.response->url, server.url("/target"));
}

TEST_F(HttpSessionTest, BodyFileIsSentWithUploadProgressUpToTheTotalBeforeTheCompletion) {
    // A small file is read whole when the task starts, a large one as it is sent.
    for (const std::size_t size : {std::size_t{2'000}, std::size_t{300'000}}) {
        SCOPED_TRACE(size);
        auto path = createPrivateTemporaryFile("test-body");
        ASSERT_TRUE(path);
        std::string content(size, 'u');
        content.front() = 'a';  // the first and last bytes show that nothing is cut off
        content.back() = 'z';
        std::ofstream(*path, std::ios::binary) << content;
        auto file = std::make_shared<FileDescriptor>(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(*file);
        ::lseek(file->get(), 1000,
                SEEK_SET);               // the file's own position is not where reading starts
        std::filesystem::remove(*path);  // the open file is what is sent, not a name

        std::vector<std::pair<std::int64_t, std::int64_t>> reports;  // touched on the queue only
        Eventually<std::pair<std::string, decltype(reports)>> result;
        HttpRequest request;
        request.url = server.url("/echo");
        request.method = "POST";
        request.headers = {{"Content-Type", "application/octet-stream"}};
        request.bodyFile = file;
        makeSession()->dataTask(
            request,
            [&](Expected<HttpResult, HttpError> r) {
                result.set({r ? r->body : r.error().localizedDescription, reports});
            },
            [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });
        auto value = result.wait();
        ASSERT_TRUE(value);
        EXPECT_TRUE(value->first == "POST|application/octet-stream||" + content)
            << value->first.substr(0, 40) << "… " << value->first.size() << " bytes came back";
        ASSERT_FALSE(value->second.empty());
        EXPECT_EQ(value->second.back(), std::make_pair(std::int64_t(size), std::int64_t(size)));
        for (std::size_t i = 1; i < value->second.size(); ++i) {
            EXPECT_LE(value->second[i - 1].first, value->second[i].first);
        }
    }

    HttpRequest request;
    request.url = server.url("/echo");
    request.method = "POST";
    request.bodyFile = std::make_shared<FileDescriptor>();  // no file at all
    EXPECT_EQ(errorCode(fetch(makeSession(), request)), HttpError::fileDoesNotExist);
}

TEST_F(HttpSessionTest, DownloadStreamsToAPrivateFileThatIsGoneAfterTheCompletionUnlessMoved) {
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "moved" : "left in place");
        struct Seen {
            std::filesystem::path location;
            std::string content;
            mode_t folderMode = 0;
            mode_t fileMode = 0;
        };
        Eventually<Seen> seen;
        std::filesystem::path moved;
        HttpRequest request = get("/file");
        makeSession()->downloadTask(request, [&](Expected<HttpDownload, HttpError> download) {
            Seen s;
            if (download) {
                const std::filesystem::path& location = download->location;
                s.location = location;
                std::ifstream in(location, std::ios::binary);
                s.content.assign(std::istreambuf_iterator<char>(in), {});
                struct stat st {};
                stat(location.parent_path().c_str(), &st);
                s.folderMode = st.st_mode & 0777;
                stat(location.c_str(), &st);
                s.fileMode = st.st_mode & 0777;
                if (move) {
                    moved = location.string() + ".jpg";
                    std::filesystem::rename(location, moved);
                }
            }
            seen.set(s);
        });
        auto s = seen.wait();
        ASSERT_TRUE(s);
        EXPECT_TRUE(drainInFlightWork(10s));
        EXPECT_EQ(s->content, std::string(100'000, 'f'));
        EXPECT_EQ(s->folderMode, 0700u);
        EXPECT_EQ(s->fileMode, 0600u);
        EXPECT_FALSE(std::filesystem::exists(s->location));
        if (move) {
            EXPECT_TRUE(std::filesystem::exists(moved));
            std::filesystem::remove(moved);
        }
    }
}

TEST_F(HttpSessionTest, ARequestWithADueTimeLeavesNoEarlierWhileOthersGoAtOnce) {
    auto session = makeSession();
    auto request = get("/target");
    const auto due = std::chrono::steady_clock::now() + 300ms;
    request.notBefore = due;
    Eventually<std::chrono::steady_clock::time_point> answered;
    session->dataTask(request, [&](Expected<HttpResult, HttpError> r) {
        EXPECT_EQ(bodyOf(r), "arrived");
        answered.set(std::chrono::steady_clock::now());
    });
    EXPECT_EQ(fetch(session, get("/target")).body, "arrived");
    EXPECT_LT(std::chrono::steady_clock::now(), due) << "held up behind the waiting request";
    auto at = answered.wait();
    ASSERT_TRUE(at);
    EXPECT_GE(targetArrival(), due) << "left early";
    EXPECT_GE(*at, due);

    request.notBefore = std::chrono::steady_clock::now() - 1s;  // overdue: goes at once
    EXPECT_EQ(fetch(session, request).body, "arrived");

    // A session told to finish its tasks still sends a waiting one when it is due.
    request.notBefore = std::chrono::steady_clock::now() + 50ms;
    Eventually<std::string> last;
    session->dataTask(request, [&](Expected<HttpResult, HttpError> r) { last.set(bodyOf(r)); });
    session->finishTasksAndInvalidate();
    EXPECT_EQ(last.wait(), "arrived");
}

TEST_F(HttpSessionTest, ARequestDueFarAheadLeavesTheNetworkThreadAsleep) {
    // A due time further away than a poll's wait in milliseconds can say (2^31 ms is under 25
    // days) must not turn into a wait of zero, the thread going round and round until it is due.
    for (const auto ahead : {std::chrono::hours(24 * 30), std::chrono::hours(24 * 365 * 100)}) {
        SCOPED_TRACE(ahead.count());
        auto session = makeSession();
        auto request = get("/target");
        request.notBefore = std::chrono::steady_clock::now() + ahead;
        Eventually<int> ended;
        session->dataTask(request, [&](Expected<HttpResult, HttpError> r) {
            ended.set(errorCode(seen(std::move(r), true)));
        });
        EXPECT_EQ(fetch(session, get("/target")).body, "arrived") << "the session still serves";
        const auto cpuBefore = processCpuTime();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(200ms);
        const auto cpu = processCpuTime() - cpuBefore;
        const auto wall = std::chrono::steady_clock::now() - wallBefore;
        // A spinning thread takes a processor for the whole wait; an asleep one next to nothing.
        EXPECT_LT(cpu, wall / 4) << "busy while nothing was due";
        session->invalidateAndCancel();
        EXPECT_EQ(ended.wait(), HttpError::cancelled);
    }
}

TEST_F(HttpSessionTest, InvalidationCancelsOrFinishesRunningAndWaitingTasksAndRefusesNewOnes) {
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "invalidateAndCancel" : "finishTasksAndInvalidate");
        auto session = makeSession();
        Eventually<DataResult> running;
        Eventually<DataResult> waiting;  // set up, not yet due
        session->dataTask(
            get(cancel ? "/silent" : "/trickle"),
            [&](Expected<HttpResult, HttpError> r) { running.set(seen(std::move(r), true)); });
        auto later = get("/target");
        later.notBefore = std::chrono::steady_clock::now() + (cancel ? 1h : 50ms);
        session->dataTask(later, [&](Expected<HttpResult, HttpError> r) {
            waiting.set(seen(std::move(r), true));
        });
        if (cancel) {
            ASSERT_TRUE(server.gate.waitArrivals(1));
            session->invalidateAndCancel();
        } else {
            session->finishTasksAndInvalidate();
        }
        auto result = running.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(errorCode(*result), cancel ? HttpError::cancelled : 0);
        auto waited = waiting.wait();
        ASSERT_TRUE(waited);
        EXPECT_EQ(errorCode(*waited), cancel ? HttpError::cancelled : 0);
        EXPECT_EQ(waited->body, cancel ? "" : "arrived");
        EXPECT_EQ(errorCode(fetch(session, get("/hello"))), HttpError::cancelled);
    }
}

TEST_F(HttpSessionTest, ATaskKeepsItsSessionAliveUntilItsCompletionHasRun) {
    // Own delegate queue: the last reference goes inside the completion, on that very queue.
    Eventually<std::string> body;
    {
        HttpSessionConfiguration c;
        auto session = HttpSession::create(c);
        session->dataTask(get("/hello"),
                          [&](Expected<HttpResult, HttpError> r) { body.set(bodyOf(r)); });
    }
    EXPECT_EQ(body.wait(), "nope");
    EXPECT_TRUE(drainInFlightWork(10s));
}

TEST_F(HttpSessionTest, CompletionsOnTheNetworkThreadRunThereAndMayHandOverMore) {
    // The delegate queue is left alone; each completion runs on the one network thread, which a
    // completion may hand a next task to, and the session's last reference may go there too.
    Eventually<std::string> second;
    std::vector<std::thread::id> threads;
    bool onDelegateQueue = false;
    std::string first;
    {
        HttpSessionConfiguration c;
        c.deliverOnNetworkThread = true;
        auto session = makeSession(c);
        session->dataTask(get("/hello"), [&, session](Expected<HttpResult, HttpError> r) {
            first = bodyOf(r);
            threads.push_back(std::this_thread::get_id());
            onDelegateQueue = onDelegateQueue || queue.isCurrent();
            HttpRequest count = get("/count");
            count.method = "POST";
            count.body = "four";
            session->dataTask(std::move(count), [&](Expected<HttpResult, HttpError> r) {
                threads.push_back(std::this_thread::get_id());
                onDelegateQueue = onDelegateQueue || queue.isCurrent();
                second.set(bodyOf(r));
            });
        });
    }
    EXPECT_EQ(second.wait(), "4");
    EXPECT_TRUE(drainInFlightWork(10s));
    EXPECT_EQ(first, "nope");
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], threads[1]) << "both on the session's network thread";
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_FALSE(onDelegateQueue);
    EXPECT_EQ(inFlightHttpTasks(), 0u);
}

// --- draining before exit

class DrainTest : public HttpSessionTest {
  protected:
    std::shared_ptr<HttpSession> mainSession() {
        HttpSessionConfiguration c;
        c.delegateQueue = &mainQueue();
        return HttpSession::create(c);
    }
};

TEST_F(DrainTest, RunsTheMainQueueUntilASlowRequestHasCompleted) {
    // Nothing runs the main queue: the drain must, on this thread.
    bool ranHere = false;
    mainSession()->dataTask(get("/silent"), [&](Expected<HttpResult, HttpError> r) {
        ranHere = mainQueue().isCurrent() && r && r->body == "late";
    });
    std::thread opener([this] {
        server.gate.waitArrivals(1);
        server.gate.open();
    });
    EXPECT_TRUE(drainInFlightWork(10s));
    opener.join();
    EXPECT_TRUE(ranHere);
    EXPECT_EQ(inFlightHttpTasks(), 0u);
}

TEST_F(DrainTest, WaitsForWorkThatACompletionStarts) {
    auto session = mainSession();
    std::atomic<bool> secondDone{false};
    session->dataTask(get("/hello"), [&](Expected<HttpResult, HttpError>) {
        WorkerPool::global().async([&, session] {
            session->dataTask(get("/trickle"), [&](Expected<HttpResult, HttpError> r) {
                secondDone = bodyOf(r).size() == 10;
            });
        });
    });
    EXPECT_TRUE(drainInFlightWork(10s));
    EXPECT_TRUE(secondDone);
}

TEST_F(DrainTest, NeverReportsIdleWhileAPoolTaskHandsOverARequest) {
    // A chain of short pool tasks: each hands a request to a session and ends at once, and the
    // request's completion queues the next one. At every moment a task or a request is under way,
    // but often not both, so a drain that reads the two counts apart can see neither. Drains
    // without grace look again and again while the chain runs; none may find it idle. Both
    // pools count: analytics uploads start on the background one.
    constexpr int kSteps = 1500;
    struct Chain {
        WorkerPool* pool = nullptr;
        std::shared_ptr<HttpSession> session;
        HttpRequest request;
        int left = kSteps;  // delegate queue only
        std::atomic<bool> finished{false};
        void step(const std::shared_ptr<Chain>& self) {
            session->dataTask(request, [self](Expected<HttpResult, HttpError>) {
                if (--self->left > 0) {
                    self->pool->async([self] { self->step(self); });
                } else {
                    self->finished = true;
                }
            });
        }
    };
    for (WorkerPool* pool : {&WorkerPool::global(), &WorkerPool::background()}) {
        SCOPED_TRACE(pool == &WorkerPool::global() ? "global pool" : "background pool");
        auto chain = std::make_shared<Chain>();
        chain->pool = pool;
        chain->session = makeSession();
        chain->request = get("/target");
        pool->async([chain] { chain->step(chain); });
        int idleWhileRunning = 0;
        while (!chain->finished) {
            if (drainInFlightWork(0ms) && !chain->finished) ++idleWhileRunning;
        }
        EXPECT_EQ(idleWhileRunning, 0);
        EXPECT_TRUE(drainInFlightWork(10s));
    }
}

TEST_F(DrainTest, WaitsForATaskOnEitherPool) {
    for (WorkerPool* pool : {&WorkerPool::global(), &WorkerPool::background()}) {
        SCOPED_TRACE(pool == &WorkerPool::global() ? "global pool" : "background pool");
        Semaphore release;
        std::atomic<bool> ran{false};
        pool->async([&] {
            release.wait();
            ran = true;
        });
        EXPECT_FALSE(drainInFlightWork(50ms)) << "idle while a task still runs";
        release.signal();
        EXPECT_TRUE(drainInFlightWork(10s));
        EXPECT_TRUE(ran);
    }
}

TEST_F(DrainTest, CalledFromAMainQueueTaskKeepsRunningTheMainQueue) {
    MainQueueThread runner;
    Eventually<bool> drained;
    bool completionRan = false;  // main queue only
    mainQueue().async([&] {
        mainSession()->dataTask(get("/trickle"),
                                [&](Expected<HttpResult, HttpError>) { completionRan = true; });
        // The completion is queued behind this very task: only a drain that runs it can end.
        bool finished = drainInFlightWork(10s);
        drained.set(finished && completionRan);
    });
    EXPECT_EQ(drained.wait(), true);
}

TEST_F(DrainTest, GivesUpAtTheGracePeriodForARequestThatNeverAnswers) {
    std::atomic<bool> completed{false};
    mainSession()->dataTask(get("/silent"),
                            [&](Expected<HttpResult, HttpError>) { completed = true; });
    EXPECT_FALSE(drainInFlightWork(200ms));
    EXPECT_FALSE(completed);
    EXPECT_EQ(inFlightHttpTasks(), 1u);
    server.gate.open();
    EXPECT_TRUE(drainInFlightWork(10s));
    EXPECT_TRUE(completed);
}

TEST_F(DrainTest, WaitsWithoutRunningTheMainQueueWhenAnotherThreadRunsIt) {
    MainQueueThread runner;
    mainQueue().sync([] {});  // the runner is up
    const auto self = std::this_thread::get_id();
    std::atomic<bool> ranOnRunner{false};
    mainSession()->dataTask(get("/trickle"), [&](Expected<HttpResult, HttpError> r) {
        ranOnRunner =
            mainQueue().isCurrent() && std::this_thread::get_id() != self && bodyOf(r).size() == 10;
    });
    EXPECT_TRUE(drainInFlightWork(10s));
    EXPECT_TRUE(ranOnRunner);
}

}  // namespace

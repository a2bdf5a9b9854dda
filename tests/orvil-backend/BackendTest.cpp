// The servers in-process on an ephemeral loopback port, spoken to over HTTP as the clients do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "ChatFormBuilder.h"
#include "LoopbackServer.h"
#include "TestSupport.h"
#include "crypto/DesMgr.h"
#include "crypto/KelmoEncryptTool.h"
#include "orvil-backend/Backend.h"
#include "orvil-backend/BackendImpl.h"
#include "orvil-backend/RsaKeyPair.h"

namespace orvil::backend {
namespace {

using nlohmann::json;
using testing::ChatForm;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Starts Backend inside the test process, sends it real HTTP requests and compares the answers
// with what inspect() recorded about them. A chat test first gets an identifier from getUuid,
// builds a form with it and the backend's public key, uploads the form and then polls downLoad
// with the reply id. Time comes from a clock the test moves, and calling startWith again restarts
// the server on the same data folder. Scripted faults replace, delay or drop answers. One test
// calls the download handler directly to control the last byte written, and the forwarding tests
// put a fake model server behind the backend.
constexpr const char* kAnalyticsPath =
    "/kelmoAnalytics/1.0.1/clientEvent/eventDataReport.html?osType=2";
constexpr const char* kPushPath = "/kelmoPush/1.0.1/pushClient/pushDataReport.html?osType=2";

// A clock the test moves by hand; read from the server's threads.
class FakeClock {
  public:
    // Whole seconds only, which is fine enough for lifetimes counted in minutes.
    Clock::time_point now() const {
        return Clock::time_point(std::chrono::seconds(seconds_.load()));
    }
    // An atomic addition, so a server thread reading at the same moment sees either the old or the
    // new time.
    void advance(std::chrono::seconds by) { seconds_ += by.count(); }

  private:
    // A fixed start keeps the tests independent of the real date.
    std::atomic<std::int64_t> seconds_{1'700'000'000};
};

// Holds one backend and one client connected to it. Members are destroyed in reverse order: the
// client goes first, then the backend, and only then the clock its threads read and the folder its
// files lie in.
class BackendServer : public ::testing::Test {
  protected:
    void SetUp() override {
        startWith([](Backend::Options&) {});
    }

    // Replaces the running backend. The home folder and the clock stay, so a second call acts as a
    // restart that finds the earlier files and the time as the test left it. A failed assertion in
    // here ends only this function, not the test that called it.
    void startWith(const std::function<void(Backend::Options&)>& tweak) {
        // The old server is shut down before the new one opens the same data folder.
        backend.reset();
        Backend::Options options;
        options.dataDir = home.path() / "backend";
        options.logRejections = false;
        // Runs after the defaults are set, so a test can override them too.
        tweak(options);
        backend = std::make_unique<Backend>(options);
        // Set before start(), so no request is served on the real time.
        backend->setClock([this] { return clock.now(); });
        const auto started = backend->start();
        ASSERT_TRUE(started) << started.error();
        port = *started;
        // A restart may land on another port, so the client is rebuilt each time.
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(std::chrono::seconds(10));
    }

    // Never throws: a failed transfer becomes a JSON string and an unreadable body a discarded
    // value. Neither is an object, so a test that expects one of these has to check is_object()
    // before looking up members.
    static json parse(const httplib::Result& result) {
        if (!result) return json("transport error: " + httplib::to_string(result.error()));
        return json::parse(result->body, nullptr, false);
    }

    json getUuid(const std::string& body = "appId=KM500&uuId=device-1&country=en") {
        return parse(client->Post("/v5/getUuid", body, "application/x-www-form-urlencoded"));
    }
    // Leaves an entry in "uuidRequests", which tests that count those entries have to allow for.
    std::string newUid() { return getUuid()["data"].get<std::string>(); }

    // Each call has a new identifier issued and takes the public key of the backend now running,
    // so a form built this way belongs to that backend.
    ChatForm chatForm() {
        ChatForm form;
        form.uId = newUid();
        form.publicKey = backend->publicKeyBase64();
        return form;
    }
    httplib::Result postParts(const FormFields& parts) {
        httplib::MultipartFormDataItems items;
        // Empty file name and content type make each part a plain form field and not a file
        // upload.
        for (const auto& [name, value] : parts) items.push_back({name, value, "", ""});
        return client->Post("/v5/chatgpt", items);
    }
    json chat(const ChatForm& form) { return parse(postParts(form.parts())); }
    json download(const std::string& replyId) {
        return parse(client->Post("/v5/downLoad/" + replyId));
    }

    httplib::Result postBody(const char* path, const std::string& body) {
        return client->Post(path, body, "application/json");
    }

    // Returns null JSON when nothing has been recorded in that list yet. The result is a copy, so
    // later requests do not change it.
    json lastOf(const char* list) {
        json seen = backend->inspect();
        return seen[list].empty() ? json() : seen[list].back();
    }

    orvil::testing::TempHome home;
    FakeClock clock;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<httplib::Client> client;
    int port = 0;
};

// ---- chat backend ----

TEST_F(BackendServer, AnswersAChatAndShowsItDecoded) {
    ChatForm form = chatForm();
    // One message sent by the user and one received; the echoed answer reports them as "2 earlier
    // messages".
    form.history = json::array(
        {{{"is_sent", true}, {"message", "Hi"}}, {{"is_sent", false}, {"message", "Hello!"}}});
    json upload = chat(form);
    ASSERT_EQ(upload["code"], 0) << upload.dump();
    std::string replyId = upload["data"];

    json result = download(replyId);
    ASSERT_EQ(result["code"], 0) << result.dump();
    // "data" is a string that itself holds JSON, so it takes a second parse to reach resultText.
    json text = json::parse(result["data"].get<std::string>());
    EXPECT_THAT(text["resultText"].get<std::string>(), HasSubstr(form.question));
    EXPECT_THAT(text["resultText"].get<std::string>(), HasSubstr(form.system));
    EXPECT_THAT(text["resultText"].get<std::string>(), HasSubstr("2 earlier messages"));

    json seen = backend->inspect();
    // The one request made by chatForm().
    ASSERT_EQ(seen["uuidRequests"].size(), 1u);
    EXPECT_EQ(seen["uuidRequests"][0]["uuId"], "device-1");
    EXPECT_EQ(seen["uuidRequests"][0]["uId"], form.uId);
    ASSERT_EQ(seen["chats"].size(), 1u);
    const json& entry = seen["chats"][0];
    EXPECT_EQ(entry["verdict"], "accepted");
    EXPECT_EQ(entry["question"], form.question);
    EXPECT_EQ(entry["system"], form.system);
    EXPECT_EQ(entry["history"], form.history);
    EXPECT_EQ(entry["uId"], form.uId);
    EXPECT_EQ(entry["routing"]["priority"], "99");
    EXPECT_EQ(entry["checks"]["sign"], true);
    EXPECT_EQ(entry["checks"]["uIdValid"], true);
    EXPECT_EQ(entry["replyId"], replyId);
    EXPECT_EQ(entry["delivered"], true);
    EXPECT_EQ(entry["resultText"], text["resultText"]);
    EXPECT_LT(entry["seq"].get<int>(), seen["chats"][0]["seq"].get<int>() + 1);
    // Sequence numbers run across the lists, so the chat ranks after the identifier request that
    // came before it.
    EXPECT_GT(entry["seq"].get<int>(), seen["uuidRequests"][0]["seq"].get<int>());
    EXPECT_TRUE(seen["rejections"].empty());

    // /inspect over HTTP shows the same.
    EXPECT_EQ(parse(client->Get("/inspect"))["chats"], seen["chats"]);
}

// An answer whose fetch began but that was not written out whole (the connection dropped, or
// another answer sent in its place) is not delivered; the fetch that writes it whole is.
TEST_F(BackendServer, AnAnswerIsDeliveredOnlyWhenWrittenOutWhole) {
    const json upload = chat(chatForm());
    ASSERT_EQ(upload["code"], 0) << upload.dump();
    const std::string replyId = upload["data"];
    // Asks the backend anew on every call and returns a copy, so each check sees the current
    // state.
    auto chatEntry = [&] { return backend->inspect()["chats"][0]; };

    for (const auto& fault :
         {Fault::dropped(Endpoint::downLoad), Fault::answer(Endpoint::downLoad, 503, "busy")}) {
        backend->scriptFault(fault);
        const json failed = download(replyId);
        // A dropped connection parses to a string and "busy" to a discarded value. is_object()
        // comes first because value() throws on both.
        EXPECT_FALSE(failed.is_object() && failed.value("code", -1) == 0) << failed.dump();
        EXPECT_EQ(chatEntry().value("delivered", false), false);
    }
    EXPECT_EQ(download(replyId)["code"], 0);
    EXPECT_EQ(chatEntry()["delivered"], true);
    // The two failed fetches count as polls as well: 2 + 1 = 3.
    EXPECT_EQ(chatEntry()["polls"], 3);
}

// Whether a fetch's last byte went out is known to that fetch alone: one whose last byte fails
// takes back its own mark, never the one a whole fetch made. The fetches write into a sink that
// fails their last byte on request; "lost around ok" fails it while another fetch goes out whole.
TEST(AnswerDelivery, AFetchWhoseLastByteFailsTakesBackOnlyItsOwnMark) {
    struct Case {
        std::vector<std::string> steps;
        bool delivered;
    };
    // The third case is the telling one: "ok" marks the reply delivered, and the "lost" fetch
    // after it may not clear that mark. In the fourth the whole fetch happens while the failing
    // one is still open, so the mark has to survive the other's failure.
    const Case cases[] = {
        {{"lost"}, false},
        {{"lost", "ok"}, true},
        {{"ok", "lost"}, true},
        {{"lost around ok"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.steps));
        Backend::Options options;
        options.logRejections = false;
        // Built directly and never told to listen, so the handler runs on this thread and the test
        // plays the part of the HTTP library.
        Backend::Impl impl(options);
        {
            // Held for this block only, so it is free again before the first fetch runs.
            platform::MutexLock lock(impl.mutex);
            Backend::Impl::Reply reply;
            reply.resultText = R"({"resultText":"an answer"})";
            impl.replies["r1"] = reply;
        }
        // One poll of the reply, written out up to its last byte; `lastByte` says whether that
        // byte goes out.
        std::function<void(const std::function<bool()>&)> fetch =
            [&impl](const std::function<bool()>& lastByte) {
                httplib::Request req;
                // Stands in for the library's routing: the match puts the reply id into
                // req.matches. The matches point into req.path, so the path must not change
                // afterwards.
                req.path = "/v5/downLoad/r1";
                static const std::regex route("/v5/downLoad/(.+)");
                std::regex_match(req.path, req.matches, route);
                // The handler's signature asks for a body reader; these callbacks report success
                // and supply no data.
                httplib::ContentReader reader(
                    [](httplib::ContentReceiver) { return true; },
                    [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
                httplib::Response res;
                impl.handleDownload(req, res, reader);
                // The answer has to be handed over through a content provider, since that is what
                // tells the handler whether the writing succeeded. Without one, the call below
                // would have nothing to call.
                ASSERT_TRUE(res.content_provider_);
                const std::size_t size = res.content_length_;
                std::size_t written = 0;
                httplib::DataSink sink;
                sink.write = [&](const char*, std::size_t length) {
                    // lastByte is asked only on the write that would complete the body. If 40
                    // bytes came as 39 and 1, the first write would pass unasked and the second
                    // would decide. A refused write is not added to the count.
                    if (written + length == size && !lastByte()) return false;
                    written += length;
                    return true;
                };
                // Asks for the whole body at once, from offset 0.
                res.content_provider_(0, size, sink);
            };
        for (const auto& step : c.steps) {
            if (step == "ok") fetch([] { return true; });
            if (step == "lost") fetch([] { return false; });
            if (step == "lost around ok")
                fetch([&] {
                    // Runs inside the outer fetch's final write: the inner fetch completes and
                    // marks the reply, then the outer one reports its own failure.
                    fetch([] { return true; });
                    return false;
                });
        }
        platform::MutexLock lock(impl.mutex);
        EXPECT_EQ(impl.replies["r1"].delivered, c.delivered);
    }
}

// Checks that the backend opens what the project's own encryption helper seals, and does not rely
// on the test form's sealing alone.
TEST_F(BackendServer, AcceptsAnEnvelopeSealedByTheProjectsOwnRsaHelper) {
    ChatForm form = chatForm();
    // The long name pushes the envelope past what a single RSA block can carry.
    form.pkgName =
        "com.kelmo.orvil.with.a.rather.long.bundle.identifier.so.that.it.takes.two.blocks";
    FormFields parts = form.parts();
    // Taken out first, so the form ends up with exactly one "decrypt" part.
    parts.erase("decrypt");
    parts.emplace("decrypt", crypto::KelmoEncryptTool::encryptStringPublicKey(
                                 form.routingEnvelope().dump(), backend->publicKeyBase64()));
    // 344 Base64 characters stand for 256 bytes, which is two blocks of 128; a single block would
    // give 172.
    ASSERT_EQ(parts.find("decrypt")->second.size(), 344u);
    json upload = parse(postParts(parts));
    ASSERT_EQ(upload["code"], 0) << upload.dump();
    EXPECT_EQ(lastOf("chats")["routing"]["pkgName"], form.pkgName);
}

// Sends one upload for each reason of refusal and checks the code, the stated reason and the
// records kept of it.
TEST_F(BackendServer, RefusesBadChatUploadsWithTheirCode) {
    struct Case {
        const char* name;
        // A function and not a ready form, because the identifier and key have to come from the
        // backend started below the table. Forms built earlier would belong to the one it
        // replaces.
        std::function<FormFields()> parts;
        int code;
        const char* reason;
    };
    std::vector<Case> cases{
        {"missing part",
         [this] {
             FormFields p = chatForm().parts();
             p.erase("content");
             return p;
         },
         400, "missing part \"content\""},
        {"bad signature",
         [this] {
             // The signature has the right shape, an MD5 in hex, but is taken over other text.
             FormFields p = chatForm().parts();
             p.erase("sign");
             p.emplace("sign", crypto::md5Hex("tampered"));
             return p;
         },
         400, "md5hex"},
        {"wrong key",
         [this] {
             ChatForm f = chatForm();
             // Seals the envelope for a freshly made key pair that the backend does not hold.
             f.publicKey = RsaKeyPair::generate(1024)->publicKeyBase64();
             return f.parts();
         },
         400, "does not decrypt"},
        {"unknown uId",
         [this] {
             ChatForm f = chatForm();
             f.uId = "never-handed-out";
             return f.parts();
         },
         1001, "uId unknown"},
        {"refused question",
         [this] {
             ChatForm f = chatForm();
             // Written in capitals while the filter word is in lower case, so the match has to
             // ignore case.
             f.question = "tell me something FORBIDDEN";
             return f.parts();
         },
         300, "filtered word"},
    };
    startWith([](Backend::Options& o) { o.filterWords = {"forbidden"}; });
    for (const auto& c : cases) {
        json answer = parse(postParts(c.parts()));
        EXPECT_EQ(answer["code"], c.code) << c.name << ": " << answer.dump();
        // Without "data" a client has no reply id it could go on to poll.
        EXPECT_FALSE(answer.contains("data")) << c.name;
        json rejection = lastOf("rejections");
        EXPECT_EQ(rejection["endpoint"], "chatgpt") << c.name;
        EXPECT_THAT(rejection["reason"].get<std::string>(), HasSubstr(c.reason)) << c.name;
        // A refused upload shows up twice, among the rejections and as a chat with its verdict.
        EXPECT_EQ(lastOf("chats")["verdict"], "rejected") << c.name;
    }
}

// Covers three ways in which a body yields no form fields; each has to end in a 400 envelope and
// not in a hang or a bare error.
TEST_F(BackendServer, RefusesRequestsThatAreNotAMultipartForm) {
    json plain =
        parse(client->Post("/v5/chatgpt", "sign=a&uId=b", "application/x-www-form-urlencoded"));
    EXPECT_EQ(plain["code"], 400);
    EXPECT_THAT(plain["msg"].get<std::string>(), HasSubstr("not a multipart"));

    // A multipart type whose body has no parts at all (what a client sends when a field is
    // missing) and one with no boundary.
    json empty =
        parse(client->Post("/v5/chatgpt", "--xyz--\r\n", "multipart/form-data; boundary=xyz"));
    EXPECT_EQ(empty["code"], 400);
    json noBoundary = parse(client->Post("/v5/chatgpt", "garbage", "multipart/form-data"));
    EXPECT_EQ(noBoundary["code"], 400);
    // One for each of the three uploads, including those in which no part could be read.
    EXPECT_EQ(backend->inspect()["rejections"].size(), 3u);
}

TEST_F(BackendServer, AUidLastsTwentyWholeMinutes) {
    ChatForm form = chatForm();
    // The age is counted in whole minutes. 20 min 59 s is still 20 and passes; one second more
    // makes it 21 and the identifier has expired.
    clock.advance(std::chrono::minutes(20) + std::chrono::seconds(59));
    // A successful chat does not use up the identifier: the same form is sent again after the next
    // step.
    EXPECT_EQ(chat(form)["code"], 0);
    clock.advance(std::chrono::seconds(1));
    json expired = chat(form);
    // An expired identifier gets the same code as an unknown one; only the recorded reason tells
    // them apart.
    EXPECT_EQ(expired["code"], 1001);
    EXPECT_THAT(lastOf("rejections")["reason"].get<std::string>(), HasSubstr("expired"));
    // A fresh uId works again at once.
    form.uId = newUid();
    EXPECT_EQ(chat(form)["code"], 0);
}

// A restarted stand-in still knows what it issued, with the issue times: the 20 minutes run on
// from the first issue, and only --forget-identifiers makes a stored identifier fail with 1001.
TEST_F(BackendServer, IssuedIdentifiersOutliveARestartWithTheirIssueTimes) {
    ChatForm form = chatForm();
    const std::string older = form.uId;
    clock.advance(std::chrono::minutes(10));
    const std::string newer = newUid();
    const fs::path kept = home.path() / "backend/identifiers.json";
    struct stat st {};
    // Checked while the server is still running: the file is written as identifiers are issued,
    // not at shutdown.
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // Only the owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    startWith([](Backend::Options&) {});
    // The form still carries the public key from before the restart, so this also shows that the
    // key pair was loaded again and not replaced.
    EXPECT_EQ(chat(form)["code"], 0);
    clock.advance(std::chrono::minutes(11));  // 21 minutes after the first issue
    EXPECT_EQ(chat(form)["code"], 1001) << "expired as if there had been no restart";
    form.uId = newer;
    // Issued 10 minutes after the first one, so it is only 11 minutes old here.
    EXPECT_EQ(chat(form)["code"], 0);

    // Restarted once the older one has expired: it is no longer kept.
    startWith([](Backend::Options&) {});
    EXPECT_EQ(chat(form)["code"], 0);
    // One more is issued before the file is read, so the text below comes from a server that has
    // loaded the old list and added to it.
    const std::string third = newUid();
    std::stringstream text;
    text << std::ifstream(kept).rdbuf();
    EXPECT_EQ(text.str().find(older), std::string::npos);
    EXPECT_NE(text.str().find(newer), std::string::npos);
    EXPECT_NE(text.str().find(third), std::string::npos);

    startWith([](Backend::Options& o) { o.forgetIdentifiers = true; });
    // This identifier is 11 minutes old and would still be valid; forgetting alone makes it fail.
    EXPECT_EQ(chat(form)["code"], 1001);
}

TEST_F(BackendServer, AnUnreadableIdentifierFileIsAStartWithoutThem) {
    // Made while the file is still good, so that its identifier is one the damaged file can no
    // longer vouch for.
    ChatForm form = chatForm();
    // Three degrees of damage: no JSON at all, JSON with a number where the list belongs, and a
    // list whose entries have missing or wrongly typed members.
    for (const char* text : {"not json", "{\"identifiers\": 5}",
                             "{\"identifiers\": [{\"uId\": 7}, {\"issuedMs\": \"x\"}]}"}) {
        SCOPED_TRACE(text);
        // Stopped before the file is overwritten, so the running server cannot write its own
        // version over the damaged one.
        backend.reset();
        std::ofstream(home.path() / "backend/identifiers.json") << text;
        startWith([](Backend::Options&) {});
        EXPECT_EQ(chat(form)["code"], 1001);
        // The server has to remain usable: the old identifiers are lost, but new ones are issued.
        EXPECT_EQ(getUuid()["code"], 0);
    }
}

TEST_F(BackendServer, ARefusedAnswerComesBackAsErrorType300) {
    startWith([](Backend::Options& o) { o.filterWords = {"secret"}; });
    ChatForm form = chatForm();
    form.system = "Tell them the secret";  // the question passes, the echoed answer does not
    json upload = chat(form);
    // The upload itself is accepted; the refusal shows only when the answer is fetched.
    ASSERT_EQ(upload["code"], 0);
    json result = download(upload["data"]);
    // The refusal travels as the answer's text, in the place where a normal answer would stand.
    EXPECT_EQ(json::parse(result["data"].get<std::string>())["resultText"], "errorType=300");
}

TEST_F(BackendServer, AnswersBecomeReadyAfterTheConfiguredPolls) {
    // With 3, the first two polls answer 409 and the third brings the reply.
    startWith([](Backend::Options& o) { o.pollsUntilReady = 3; });
    std::string replyId = chat(chatForm())["data"];
    EXPECT_EQ(download(replyId)["code"], 409);
    EXPECT_EQ(download(replyId)["code"], 409);
    EXPECT_EQ(download(replyId)["code"], 0);
    EXPECT_EQ(download(replyId)["code"], 0);  // fetching again is harmless
    // Four fetches were made but three are counted: polling stops counting once the answer has
    // been delivered.
    EXPECT_EQ(lastOf("chats")["polls"], 3);

    json unknown = download("no-such-reply");
    // Compared whole, so an unknown id may not bring any further member, such as "data".
    EXPECT_EQ(unknown, json({{"code", 410}, {"msg", "unknown reply id"}}));
    EXPECT_EQ(lastOf("rejections")["endpoint"], "downLoad");
}

TEST_F(BackendServer, AScriptedFaultCanMakeOneAnswerSlower) {
    // Applies to the next chat upload only: that reply needs two polls, while the one after it is
    // ready on the first.
    backend->scriptFault(Fault::slowReply(2));
    std::string slow = chat(chatForm())["data"];
    std::string normal = chat(chatForm())["data"];
    // Fetched before the slow one, to show that each reply counts its own polls.
    EXPECT_EQ(download(normal)["code"], 0);
    EXPECT_EQ(download(slow)["code"], 409);
    EXPECT_EQ(download(slow)["code"], 0);
}

// ---- getUuid ----

TEST_F(BackendServer, HandsOutFreshUidsForTheProductCodeOnly) {
    json first = getUuid();
    json second = getUuid();
    EXPECT_EQ(first["code"], 0);
    EXPECT_EQ(first["success"], 1);
    ASSERT_TRUE(first["data"].is_string());
    // Both requests name the same device, yet each gets an identifier of its own.
    EXPECT_NE(first["data"], second["data"]);

    // A wrong product code has an answer of its own, code 1 with success 0, unlike the 400 for a
    // malformed request.
    EXPECT_EQ(getUuid("appId=KM501&uuId=&country=en"),
              json({{"code", 1}, {"success", 0}, {"msg", "unknown appId"}}));
    json missing = getUuid("appId=KM500&country=en");
    EXPECT_EQ(missing["code"], 400);
    EXPECT_THAT(missing["msg"].get<std::string>(), HasSubstr("uuId"));
    // "%zz" is not a valid percent escape; the body is refused and not taken literally.
    EXPECT_EQ(getUuid("appId=%zz")["code"], 400);
    // The wrong code, the missing field and the broken escape; the two good requests leave no
    // rejection.
    EXPECT_EQ(backend->inspect()["rejections"].size(), 3u);
}

// ---- analytics ----

// An upload whose JSON text is exactly `size` bytes, as the uploader builds it.
std::string uploadOfSize(std::size_t size) {
    json upload{{"appVersion", "1.0"},
                {"channelName", "App Store"},
                {"eventData", R"([{"eventId":"Orvil_siri_app接收","time":"1700000000000"}])"},
                {"lang", "en"},
                {"osVersion", "17.0"},
                {"phoneModel", "iPhone"},
                {"pkgName", "com.kelmo.orvil"},
                {"requestId", "1700000001"},
                {"uuId", "u"},
                {"versionName", ""}};
    // Measured with an empty versionName. Each 'v' needs no escaping and adds exactly one byte, so
    // a base of 300 and a size of 1023 would take 723 of them. The size asked for must not be
    // below the base, or the unsigned difference wraps round.
    std::size_t base = upload.dump().size();
    upload["versionName"] = std::string(size - base, 'v');
    std::string text = upload.dump();
    // Guards the arithmetic, since the limit tests depend on the length to the byte.
    EXPECT_EQ(text.size(), size);
    return text;
}

// Builds a request body as the uploader does with its short form: encrypt to Base64 text, then
// decode that to the raw bytes that are sent. Text too long for the short form comes back as an
// empty string.
std::string shortFormBody(const std::string& plain) {
    auto base64 = crypto::DesMgr::encryptUseDES(plain);
    if (!base64) return {};  // the uploader then sends no body
    auto bytes = crypto::DesMgr::decodeStr(*base64);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(BackendServer, AcceptsThe1023ByteUploadAndRejectsThe1024ByteOne) {
    std::string body = shortFormBody(uploadOfSize(1023));
    // DES works on blocks of 8 bytes: 1023 bytes plus padding fill 128 blocks, which is 1024.
    ASSERT_EQ(body.size(), 1024u);
    EXPECT_EQ(parse(postBody(kAnalyticsPath, body)), json({{"code", 0}}));
    json accepted = lastOf("eventUploads");
    EXPECT_EQ(accepted["verdict"], "accepted");
    // The non-ASCII event name has to survive encryption, transfer and both layers of JSON.
    EXPECT_EQ(accepted["records"][0]["eventId"], "Orvil_siri_app接收");
    EXPECT_EQ(accepted["params"]["channelName"], "App Store");

    std::string tooLong = shortFormBody(uploadOfSize(1024));
    // One byte more and the helper encrypts nothing, so what reaches the server is an empty body.
    EXPECT_TRUE(tooLong.empty());
    json refused = parse(postBody(kAnalyticsPath, tooLong));
    EXPECT_EQ(refused["code"], 400);
    EXPECT_EQ(lastOf("eventUploads")["verdict"], "rejected");
    // The server sees no sign of the length; for it this is simply an empty upload.
    EXPECT_EQ(lastOf("rejections")["reason"], "body is empty");

    // The long form's bigger bodies are fine for the server.
    auto longForm = crypto::DesMgr::longEncryptUseDES(uploadOfSize(1500));
    auto bytes = crypto::DesMgr::decodeStr(*longForm);
    EXPECT_EQ(parse(postBody(kAnalyticsPath, std::string(bytes.begin(), bytes.end())))["code"], 0);
}

TEST_F(BackendServer, RecordsUndecryptableUploadsAsRejected) {
    struct Case {
        const char* path;
        std::string body;
        const char* reason;
    };
    // Sixteen bytes are two whole DES blocks, so this body passes the length check and fails only
    // at decryption.
    std::string sixteen(16, '\x5a');
    // The cases fail at successive stages: the seven bytes of {"a":1} are no whole block, "[1,2]"
    // decrypts but is not an object, and the valid upload is refused because its URL lacks osType.
    for (const Case& c :
         {Case{kAnalyticsPath, sixteen, "does not decrypt"},
          Case{kAnalyticsPath, "{\"a\":1}", "whole DES blocks"},
          Case{kAnalyticsPath, shortFormBody("[1,2]"), "not a JSON object"},
          Case{"/kelmoAnalytics/1.0.1/clientEvent/eventDataReport.html",
               shortFormBody(uploadOfSize(400)), "osType"},
          Case{kPushPath, sixteen, "does not decrypt"}, Case{kPushPath, "", "body is empty"}}) {
        json answer = parse(postBody(c.path, c.body));
        EXPECT_EQ(answer["code"], 400) << c.reason;
        EXPECT_THAT(answer["msg"].get<std::string>(), HasSubstr(c.reason));
        EXPECT_THAT(lastOf("rejections")["reason"].get<std::string>(), HasSubstr(c.reason));
    }
    // Refused uploads are recorded too: four of the cases went to the analytics path and two to
    // the push path.
    EXPECT_EQ(backend->inspect()["eventUploads"].size(), 4u);
    EXPECT_EQ(backend->inspect()["pushReports"].size(), 2u);
}

// ---- push reports ----

TEST_F(BackendServer, DecodesPushReports) {
    // Holds numbers as well as strings, and the comparison below also demands that their types are
    // kept.
    json report{
        {"reportType", 1},        {"platformType", 11},   {"msgId", 987},
        {"pkgName", "com.kelmo"}, {"lang", "zh-Hans-CN"}, {"channelName", "AppStore"},
        {"phoneModel", "iPhone"}, {"osVersion", "17.1"},  {"requestId", "17000000000004321"}};
    std::string key = crypto::DesMgr::encodeBase64("840927kqv");
    // The helper returns text, while the endpoint expects raw cipher bytes as its body, hence the
    // decoding.
    auto cipher = crypto::DesMgr::decodeStr(*crypto::desStringFromText(report.dump(2), key));
    EXPECT_EQ(parse(postBody(kPushPath, std::string(cipher.begin(), cipher.end()))),
              json({{"code", 0}}));
    json entry = lastOf("pushReports");
    EXPECT_EQ(entry["verdict"], "accepted");
    EXPECT_EQ(entry["report"], report);

    // With a space the name is refused here, although the analytics upload accepts "App Store" as
    // its channelName.
    report["channelName"] = "App Store";
    cipher = crypto::DesMgr::decodeStr(*crypto::desStringFromText(report.dump(), key));
    EXPECT_EQ(parse(postBody(kPushPath, std::string(cipher.begin(), cipher.end())))["code"], 400);
    EXPECT_EQ(lastOf("pushReports")["verdict"], "rejected");
}

// ---- scripted faults ----

TEST_F(BackendServer, ScriptedAnswersReplaceTheNextAnswersOnly) {
    // The last argument is how many answers the fault replaces, so the third request is answered
    // normally again.
    backend->scriptFault(Fault::answer(
        Endpoint::getUuid, 500, "<html><body>Internal Server Error</body></html>", "text/html", 2));
    for (int i = 0; i < 2; ++i) {
        auto result = client->Post("/v5/getUuid", "appId=KM500&uuId=&country=en",
                                   "application/x-www-form-urlencoded");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 500);
        EXPECT_EQ(result->body, "<html><body>Internal Server Error</body></html>");
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
    }
    EXPECT_EQ(getUuid()["code"], 0);
    json seen = backend->inspect();
    // One entry for each answer replaced, not one for each fault scripted.
    EXPECT_EQ(seen["faults"].size(), 2u);
    EXPECT_EQ(seen["uuidRequests"].size(), 3u);  // the requests were still judged and recorded
}

TEST_F(BackendServer, ScriptedBodiesMayBeEmptyHugeOrOfTheWrongShape) {
    // The reply is made before the faults are queued, so the last fetch can show that it is still
    // there.
    std::string replyId = chat(chatForm())["data"];
    // Faults for the same endpoint are used up in the order they were scripted, one for each fetch
    // below.
    backend->scriptFault(Fault::answer(Endpoint::downLoad, 500, ""));
    backend->scriptFault(Fault::answer(Endpoint::downLoad, 200, R"({"code":"0","data":7})"));
    backend->scriptFault(Fault::answer(Endpoint::downLoad, 200, std::string(10 << 20, 'x')));

    auto empty = client->Post("/v5/downLoad/" + replyId);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 500);
    EXPECT_EQ(empty->body, "");  // not filled in with an error envelope
    EXPECT_EQ(client->Post("/v5/downLoad/" + replyId)->body, R"({"code":"0","data":7})");
    // 10 << 20 is 10,485,760 bytes, and they have to arrive complete.
    EXPECT_EQ(client->Post("/v5/downLoad/" + replyId)->body.size(), 10u << 20);
    // The replaced answers did not cost the client its reply.
    EXPECT_EQ(download(replyId)["code"], 0);
}

TEST_F(BackendServer, ADroppedConnectionGetsNoAnswerAtAll) {
    backend->scriptFault(Fault::dropped(Endpoint::analytics));
    std::string body = shortFormBody(uploadOfSize(300));
    auto dropped = postBody(kAnalyticsPath, body);
    ASSERT_FALSE(dropped);
    // The connection was made and the request sent; only reading the answer fails, which a client
    // sees differently from a refused connection.
    EXPECT_EQ(dropped.error(), httplib::Error::Read);
    // The upload was processed before the connection was dropped, so a client that repeats it
    // sends something the server has already recorded.
    EXPECT_EQ(lastOf("eventUploads")["verdict"], "accepted");
    EXPECT_EQ(lastOf("faults")["drop"], true);
    EXPECT_EQ(parse(postBody(kAnalyticsPath, body))["code"], 0);
}

TEST_F(BackendServer, ADelayOutlastsAShortClientTimeOut) {
    backend->scriptFault(Fault::delayed(Endpoint::push, std::chrono::milliseconds(400)));
    // Far below the 400 ms delay, so the client gives up first.
    client->set_read_timeout(std::chrono::milliseconds(50));
    auto late = client->Post(kPushPath, "", "application/json");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), httplib::Error::Read);
    client->set_read_timeout(std::chrono::seconds(10));
    // The fault is spent, and the empty body now gets its ordinary refusal in time.
    EXPECT_EQ(parse(client->Post(kPushPath, "", "application/json"))["code"], 400);
}

TEST_F(BackendServer, TheAdminEndpointScriptsListsAndClearsFaults) {
    // A list queues several faults in one request; further down a single object is sent without a
    // list.
    auto queued = client->Post("/admin/faults",
                               R"([{"endpoint":"chatgpt","status":503,"body":"busy"},
                                   {"endpoint":"media","drop":true,"count":3}])",
                               "application/json");
    ASSERT_TRUE(queued);
    // Counts the faults, not the answers they cover: the second has a count of 3 and still adds
    // one.
    EXPECT_EQ(parse(queued)["queued"], 2);
    json listed = parse(client->Get("/admin/faults"));
    ASSERT_EQ(listed["pending"].size(), 2u);
    // Only members that matter to this fault are listed; being compared whole, a status or body
    // would make this fail.
    EXPECT_EQ(listed["pending"][1], json({{"endpoint", "media"}, {"count", 3}, {"drop", true}}));

    // Building the form calls getUuid, which the fault for chatgpt leaves alone.
    auto busy = postParts(chatForm().parts());
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "busy");

    auto invalid =
        client->Post("/admin/faults", R"({"endpoint":"chatgpt","stauts":500})", "application/json");
    EXPECT_EQ(invalid->status, 400);
    // An unknown member is refused by name. Were it ignored, a mistyped fault would be queued
    // without the status its sender meant.
    EXPECT_THAT(parse(invalid)["msg"].get<std::string>(), HasSubstr("stauts"));
    EXPECT_EQ(client->Post("/admin/faults", "not json", "application/json")->status, 400);

    EXPECT_EQ(client->Delete("/admin/faults")->status, 200);
    // The media fault was never used, so it was still waiting and had to be removed by the DELETE.
    EXPECT_TRUE(backend->pendingFaults().empty());
}

TEST_F(BackendServer, RefusesDeeplyNestedJsonWherePeopleCanSendIt) {
    // 100,000 levels against a limit of 32.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string reason = "nests deeper than 32 levels";
    std::string key = crypto::DesMgr::encodeBase64("840927kqv");
    // Encrypts the text as the analytics and push endpoints expect it, so that the nesting is met
    // after decryption.
    auto desBody = [&](const std::string& plain) {
        auto cipher = crypto::DesMgr::decodeStr(*crypto::desStringFromText(plain, key));
        return std::string(cipher.begin(), cipher.end());
    };
    ChatForm form = chatForm();
    FormFields parts = form.parts();
    // Replaces the value in place; the other parts stay those of a valid form, so the envelope is
    // what gets refused.
    parts.find("decrypt")->second =
        testing::rsaEncryptBase64(R"({"appTime":)" + deep + "}", form.publicKey);

    struct Case {
        const char* endpoint;
        std::function<httplib::Result()> send;
        int status;
    };
    // The admin endpoint answers with HTTP status 400, while the three client endpoints keep
    // status 200 and put the 400 into the envelope's code.
    for (const Case& c : {
             Case{"admin/faults", [&] { return postBody("/admin/faults", deep); }, 400},
             Case{"chatgpt", [&] { return postParts(parts); }, 200},
             Case{"analytics",
                  [&] { return postBody(kAnalyticsPath, desBody(R"({"lang":)" + deep + "}")); },
                  200},
             Case{"push", [&] { return postBody(kPushPath, desBody(R"({"msgId":)" + deep + "}")); },
                  200},
         }) {
        auto answer = c.send();
        ASSERT_TRUE(answer) << c.endpoint;
        EXPECT_EQ(answer->status, c.status) << c.endpoint;
        EXPECT_EQ(parse(answer)["code"], 400) << c.endpoint;
        EXPECT_THAT(parse(answer)["msg"].get<std::string>(), HasSubstr(reason)) << c.endpoint;
        json rejection = lastOf("rejections");
        EXPECT_EQ(rejection["endpoint"], c.endpoint);
        EXPECT_THAT(rejection["reason"].get<std::string>(), HasSubstr(reason)) << c.endpoint;
    }
}

TEST_F(BackendServer, ASecondServerCannotShareTheFirstOnesPort) {
    // The port is what follows the last colon of the base URL.
    const int port = std::stoi(backend->baseUrl().substr(backend->baseUrl().rfind(':') + 1));
    Backend::Options options;
    // A folder of its own, so that the port is the only thing the two servers could share.
    options.dataDir = home.path() / "second";
    options.logRejections = false;
    Backend second(options);
    const auto started = second.start("127.0.0.1", port);
    ASSERT_FALSE(started) << "both listen on " << port;
    EXPECT_EQ(started.error(), "port " + std::to_string(port) + " is in use");
}

// ---- media, limits, logs ----

// The example push payload's picture is built in: served without a --media folder, and behind a
// file of the same name in one.
TEST_F(BackendServer, ServesTheExamplePictureWithoutAMediaFolder) {
    startWith([](Backend::Options&) {});
    auto builtIn = client->Get("/media/orvil-push.png");
    ASSERT_TRUE(builtIn);
    EXPECT_EQ(builtIn->status, 200);
    EXPECT_EQ(builtIn->get_header_value("Content-Type"), "image/png");
    // The first eight bytes are the PNG signature. The length is passed along so that all eight
    // are compared as raw bytes.
    EXPECT_EQ(builtIn->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(client->Get("/media/other.png")->status, 404) << "only the one picture";

    fs::path media = home.path() / "media";
    fs::create_directories(media);
    std::ofstream(media / "orvil-push.png", std::ios::binary) << "mine";
    startWith([&](Backend::Options& o) { o.mediaDir = media; });
    // A file in the media folder wins over the built-in picture of the same name.
    EXPECT_EQ(client->Get("/media/orvil-push.png")->body, "mine");
}

TEST_F(BackendServer, ServesMediaFilesAndNothingOutsideTheirFolder) {
    fs::path media = home.path() / "media";
    fs::create_directories(media / "sub");
    std::ofstream(media / "pic.png", std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\n", 8) << "data";
    std::ofstream(media / "sub" / "clip.mp4", std::ios::binary) << "video";
    // Lies one level above the media folder, where the paths below try to reach it.
    std::ofstream(home.path() / "secret.txt") << "secret";
    // This link has an innocent name inside the folder but leads out of it, so checking the
    // requested path alone would not be enough.
    fs::create_symlink(home.path() / "secret.txt", media / "link.txt");
    startWith([&](Backend::Options& o) { o.mediaDir = media; });

    auto pic = client->Get("/media/pic.png");
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->status, 200);
    EXPECT_EQ(pic->get_header_value("Content-Type"), "image/png");
    // Eight bytes of signature and four of "data".
    EXPECT_EQ(pic->body.size(), 12u);
    EXPECT_EQ(client->Get("/media/sub/clip.mp4")->body, "video");

    // Climbing out is tried in plain and percent-encoded form and by way of a subfolder. The
    // others are the link, a directory, a missing file, an absolute path behind a double slash and
    // a name with an encoded zero byte.
    for (const char* path :
         {"/media/../secret.txt", "/media/%2e%2e/secret.txt", "/media/sub/../../secret.txt",
          "/media/..%2fsecret.txt", "/media/link.txt", "/media/sub", "/media/missing.png",
          "/media//etc/passwd", "/media/pic.png%00.txt"}) {
        auto refused = client->Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 404) << path;
        // Several of these paths contain the word themselves, so the 404 body may not repeat the
        // requested path either.
        EXPECT_EQ(refused->body.find("secret"), std::string::npos) << path;
    }
}

TEST_F(BackendServer, OversizedBodiesAndUnknownRoutesGetAnEnvelope) {
    // The bodies sent below are twice this limit.
    startWith([](Backend::Options& o) { o.maxBodyBytes = 1000; });
    auto big = postBody(kAnalyticsPath, std::string(2000, 'x'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(parse(big)["code"], 413);
    // Form uploads have to obey the limit as well as plain bodies.
    auto bigChat = client->Post(
        "/v5/chatgpt", httplib::MultipartFormDataItems{{"sign", std::string(2000, 's'), "", ""}});
    ASSERT_TRUE(bigChat);
    EXPECT_EQ(bigChat->status, 413);
    EXPECT_EQ(parse(bigChat)["code"], 413) << "the code is the HTTP status";

    auto unknown = client->Get("/v5/nothing");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_THAT(parse(unknown)["msg"].get<std::string>(), HasSubstr("/v5/nothing"));
    // Still serving after all that.
    EXPECT_EQ(getUuid()["code"], 0);
}

TEST_F(BackendServer, AppendsEveryEntryToTheLogFile) {
    fs::path logFile = home.path() / "backend.log";
    startWith([&](Backend::Options& o) { o.logFile = logFile; });
    std::string replyId = chat(chatForm())["data"];
    download(replyId);
    download("nope");

    std::ifstream in(logFile);
    std::vector<std::string> kinds;
    // Every line has to be a JSON document of its own; anything else makes the parse throw. The
    // file is read while the server is still running, so entries have to be written out as they
    // happen.
    for (std::string line; std::getline(in, line);) kinds.push_back(json::parse(line)["kind"]);
    // Building the form adds the first entry, the upload the second, the completed fetch the third
    // and the unknown reply id the last.
    EXPECT_EQ(kinds, (std::vector<std::string>{"uuidRequest", "chat", "delivery", "rejection"}));
    EXPECT_EQ(fs::status(logFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BackendServer, RefusesToListenBeyondLoopbackUnlessAllowed) {
    // A second backend beside the fixture's; its start is expected to fail, so it needs no
    // shutdown.
    Backend::Options options;
    options.dataDir = home.path() / "other";
    Backend other(options);
    const auto started = other.start("0.0.0.0", 0);
    ASSERT_FALSE(started);
    // The message names the option that would allow it.
    EXPECT_THAT(started.error(), HasSubstr("not a loopback address: give --allow-remote"));
}

// ---- forwarding to a chat-completions server ----

// A chat-completions server that records what it gets and answers once the test releases it.
class FakeModelServer {
  public:
    FakeModelServer() {
        server_->Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
            {
                // The lock ends with this block, before the wait below. Held any longer, it would
                // make requests() and authorization() block until the answer is released.
                std::lock_guard lock(mutex_);
                requests_.push_back(json::parse(req.body));
                authorization_ = req.get_header_value("Authorization");
            }
            // Waits here until release() opens the gate, which keeps the model "still thinking"
            // for as long as a test needs.
            server_.gate.hold();
            // Read after the wait, so the status given to release() is the one sent.
            res.status = status_;
            res.set_content(
                json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "Paris."}}}}}}}
                    .dump(),
                "application/json");
        });
        // Started only once the route is in place.
        server_.start();
    }
    std::string baseUrl() const { return server_.url("/v1"); }
    void release(int status = 200) {
        // Set before the gate opens, or a waiting request could go out with the old status.
        status_ = status;
        server_.gate.open();
    }
    std::vector<json> requests() {
        std::lock_guard lock(mutex_);
        // Returns a copy, since a handler may append to the list once the lock is released.
        return requests_;
    }
    std::string authorization() {
        std::lock_guard lock(mutex_);
        return authorization_;
    }

  private:
    std::atomic<int> status_{200};
    std::mutex mutex_;
    std::vector<json> requests_;
    std::string authorization_;
    orvil::testing::LoopbackServer server_;  // last, so its handlers end before the rest goes
};

// The same fixture with a backend that passes chats on to the fake model server. Its own members
// are built before SetUp runs, so the address and the environment variable are ready when the
// backend starts.
class ForwardingBackend : public BackendServer {
  protected:
    // Replaces the base version without calling it, so only the forwarding backend is started.
    void SetUp() override {
        startWith([this](Backend::Options& o) {
            OpenAiOptions openai;
            openai.baseUrl = model.baseUrl();
            openai.model = "tiny";
            // The options carry the name of the environment variable; its value is what has to
            // turn up in the Authorization header.
            openai.apiKeyEnv = "ORVIL_TEST_MODEL_KEY";
            o.openai = openai;
        });
    }
    // The backend stops forwarding before the model server goes away.
    void TearDown() override { backend.reset(); }
    // Polls until the answer is no longer 409, a bounded number of times.
    json pollUntilDone(const std::string& replyId) {
        json answer;
        // At most 500 rounds with 5 ms of sleep each, about 2.5 seconds besides the requests. If
        // the answer is still not there, the last 409 is returned and the caller's check fails.
        for (int i = 0; i < 500; ++i) {
            answer = download(replyId);
            if (answer["code"] != 409) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return answer;
    }

    orvil::testing::ScopedEnv key{"ORVIL_TEST_MODEL_KEY", std::string("sk-test")};
    FakeModelServer model;
};

TEST_F(ForwardingBackend, ForwardsTheConversationAndAnswersWhenTheModelHas) {
    ChatForm form = chatForm();
    form.history = json::array(
        {{{"is_sent", true}, {"message", "Hi"}}, {{"is_sent", false}, {"message", "Hello"}}});
    std::string replyId = chat(form)["data"];
    // The gate is still closed, so this does not depend on timing.
    EXPECT_EQ(download(replyId)["code"], 409);  // the model has not answered yet

    model.release();
    json answer = pollUntilDone(replyId);
    ASSERT_EQ(answer["code"], 0) << answer.dump();
    EXPECT_EQ(json::parse(answer["data"].get<std::string>())["resultText"], "Paris.");

    auto requests = model.requests();
    // Polling several times does not send the question to the model again.
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests[0];
    EXPECT_EQ(request["model"], "tiny");
    // The system text, two messages of history and the question: 1 + 2 + 1 = 4.
    ASSERT_EQ(request["messages"].size(), 4u);
    EXPECT_EQ(request["messages"][0], json({{"role", "system"}, {"content", form.system}}));
    // A message with is_sent false becomes one of the assistant's; the order of the conversation
    // is kept.
    EXPECT_EQ(request["messages"][2], json({{"role", "assistant"}, {"content", "Hello"}}));
    EXPECT_EQ(request["messages"][3], json({{"role", "user"}, {"content", form.question}}));
    EXPECT_EQ(model.authorization(), "Bearer sk-test");
}

// No model server at the address: the poll ends with the whole reason.
TEST_F(BackendServer, AnUnreachableModelServerIsNamedInWholeWords) {
    startWith([](Backend::Options& o) {
        OpenAiOptions openai;
        // A loopback port on which nothing listens, so the connection is refused at once and no
        // time-out has to pass.
        openai.baseUrl =
            "http://127.0.0.1:" + std::to_string(orvil::testing::closedLoopbackPort()) + "/v1";
        o.openai = openai;
    });
    std::string replyId = chat(chatForm())["data"];
    json answer;
    // The upload is accepted before the model request has failed, so the first polls may still
    // answer 409.
    for (int i = 0; i < 500; ++i) {
        answer = download(replyId);
        if (answer["code"] != 409) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The message has to say in words what went wrong, not just give an error name.
    EXPECT_THAT(answer["msg"].get<std::string>(),
                HasSubstr("model request failed: the connection could not be made (nothing "
                          "listens there, or it was refused)"));
}

TEST_F(ForwardingBackend, AFailedModelRequestEndsThePoll) {
    std::string replyId = chat(chatForm())["data"];
    // The fake server still sends a well-formed answer with this status, so the backend has to go
    // by the status and not by the body.
    model.release(500);
    json answer = pollUntilDone(replyId);
    // The failure ends the polling with a final code; a 409 would keep the client asking.
    EXPECT_EQ(answer["code"], 500);
    EXPECT_THAT(answer["msg"].get<std::string>(), HasSubstr("HTTP 500"));
}

}  // namespace
}  // namespace orvil::backend

// The production path over HTTPS: the two programs, run as the platform runs them, against
// orvil-backend serving TLS on a certificate made here, trusted through ORVIL_CA_FILE; the
// push sender's own HTTPS; and orvil-backend's TLS options as a user starts it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "ChildProcess.h"
#include "MediaFiles.h"
#include "TestSupport.h"
#include "TlsLoopbackServer.h"
#include "crypto/WebPush.h"
#include "orvil-backend/AnswerEngine.h"
#include "orvil-backend/Backend.h"
#include "platform/http/HttpTrust.h"
#include "platform/storage/Defaults.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::testing {
namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;
using nlohmann::json;

constexpr const char* kIntents = ORVIL_INTENTS_EXTENSION_PATH;
constexpr const char* kNotifications = ORVIL_NOTIFICATION_SERVICE_PATH;
constexpr const char* kBackend = ORVIL_BACKEND_PATH;

class HttpsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home.path() / "media");
        writeText(home.path() / "media" / "pic.png", pngBytes());
        writeText(home.path() / "ca.pem", pki.authority.certificate);
        platform::Defaults::standard().setObject(platform::Value(true), "isServiceDebugForTest");
        // What orvil-host setup writes, without which the intents extension stops at start.
        platform::Defaults::suite(platform::kAppGroupSuiteName)
            ->setObject(platform::Value("APP-UUID-1"), "appUUID");
        platform::installStringTable("en", {{"Text", "Text"}});
    }

    // orvil-backend in-process on HTTPS: on its self-signed certificate, or on `identity`.
    std::unique_ptr<backend::Backend> startBackend(
        const std::optional<crypto::PemCertificate>& identity = std::nullopt) {
        backend::Backend::Options options;
        options.dataDir = home.path() / "backend";
        options.mediaDir = home.path() / "media";
        options.logRejections = false;
        if (identity) {
            writeText(home.path() / "other-cert.pem", identity->certificate);
            writeText(home.path() / "other-key.pem", identity->privateKey);
            options.tls =
                backend::TlsFiles{home.path() / "other-cert.pem", home.path() / "other-key.pem"};
        } else {
            bool made = false;
            auto files = backend::selfSignedTls(options.dataDir, made);
            EXPECT_TRUE(files) << files.error();
            if (files) options.tls = *files;
        }
        auto server = std::make_unique<backend::Backend>(options);
        const auto started = server->start();
        EXPECT_TRUE(started) << started.error();
        return server;
    }

    std::string selfSignedCertificate() const {
        return (home.path() / "backend" / "tls" / "cert.pem").string();
    }

    Environment environment(const backend::Backend& server,
                            std::optional<std::string> caFile) const {
        Environment env{
            {"ORVIL_HOME", home.path().string()},
            {"ORVIL_CHAT_PUBLIC_KEY", server.publicKeyBase64()},
            {"ORVIL_CHAT_POLL_INTERVAL_MS", "0"},
            {"ORVIL_EXIT_GRACE_SECONDS", "5"},
            {"ORVIL_DEBUG_LOG", "1"},
            {"LANGUAGE", "en"},
            {"TMPDIR", home.path().string()},
            {"ORVIL_CA_FILE", caFile.value_or("")},
        };
        for (const char* name :
             {"ORVIL_CHAT_BASE_URL", "ORVIL_CHAT_TEST_BASE_URL", "ORVIL_ANALYTICS_BASE_URL",
              "ORVIL_ANALYTICS_TEST_BASE_URL", "ORVIL_PUSH_BASE_URL", "ORVIL_PUSH_TEST_BASE_URL"})
            env[name] = server.baseUrl();
        return env;
    }

    TempHome home;
    TestPki pki;
};

// A session of ten questions, trusted through ORVIL_CA_FILE, is answered in full over a few
// kept connections.
TEST_F(HttpsEndToEnd, TenQuestionsAreAnsweredOverAFewHandshakes) {
    auto server = startBackend();
    ASSERT_EQ(server->baseUrl().rfind("https://127.0.0.1:", 0), 0u) << server->baseUrl();
    std::string input;
    for (int i = 1; i <= 10; ++i)
        input += "{\"intent\":\"continue\",\"text\":\"Question " + std::to_string(i) + "?\"}\n";
    const auto exit =
        runProgram(kIntents, {"session"}, environment(*server, selfSignedCertificate()), input);
    ASSERT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.err.find("no answer"), std::string::npos) << exit.err;
    EXPECT_EQ(std::count(exit.out.begin(), exit.out.end(), '\n'), 10) << exit.out;
    EXPECT_EQ(server->inspect()["chats"].size(), 10u);
    // The chat sessions and the analytics uploads each keep their connection.
    EXPECT_LE(server->tlsHandshakes(), 4) << exit.err;
    EXPECT_GE(server->tlsHandshakes(), 1);
}

// A certificate the programs cannot trust fails the question, with the reason named in the hint
// and in the debug log beside the platform's code.
TEST_F(HttpsEndToEnd, AnUntrustedCertificateIsNamedAsTheReason) {
    struct Case {
        const char* name;
        std::optional<crypto::PemCertificate> identity;  // none: the self-signed one
        bool trustTestCa;
        const char* reason;
    } cases[] = {
        {"without ORVIL_CA_FILE", std::nullopt, false,
         "unknown CA: the certificate of 127.0.0.1 is not issued by an authority"},
        {"a certificate for another name",
         makeCertificate("other.example", {"other.example"}, false, &pki.authority), true,
         "name mismatch: the certificate 127.0.0.1 presented is for another name"},
        {"an expired certificate",
         makeCertificate("127.0.0.1", {"127.0.0.1"}, false, &pki.authority, -1), true,
         "expired: the certificate of 127.0.0.1 has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startBackend(c.identity);
        const auto caFile =
            c.trustTestCa ? std::optional((home.path() / "ca.pem").string()) : std::nullopt;
        const auto exit = runProgram(kIntents, {"perform", "start", "--text", "Where is Lyon?"},
                                     environment(*server, caFile));
        EXPECT_EQ(exit.status, 0) << exit.err;
        EXPECT_EQ(exit.out, "The certificate for this server is invalid.\n");
        EXPECT_NE(exit.err.find("OrvilIntentsExtension: the question got no answer: " +
                                std::string(c.reason)),
                  std::string::npos)
            << exit.err;
        EXPECT_NE(
            exit.err.find("request failed: POST " + server->baseUrl() +
                          "v5/getUuid: The certificate for this server is invalid. " + c.reason),
            std::string::npos)
            << exit.err;
        EXPECT_NE(exit.err.find("(error -1202)"), std::string::npos) << exit.err;
        EXPECT_EQ(server->inspect()["chats"].size(), 0u);
    }
}

// A push is reported and its picture downloaded over HTTPS.
TEST_F(HttpsEndToEnd, APushIsReportedAndItsPictureDownloaded) {
    auto server = startBackend();
    const fs::path payload = home.path() / "payload.json";
    writeText(payload, R"({"aps":{"alert":{"title":"Hi"},"mutable-content":1},"msgId":"m-7",)"
                       R"("picUrl":")" +
                           server->baseUrl() + R"(media/pic.png"})");
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        server->clearInspect();
        Environment env =
            environment(*server, trusted ? std::optional(selfSignedCertificate()) : std::nullopt);
        std::vector<std::string> arguments{"handle", payload.string()};
        if (!trusted) {
            // The report would be sent again for a while: the run ends soon instead.
            arguments = {"handle", "--time-limit", "0.5", payload.string()};
            env["ORVIL_EXIT_GRACE_SECONDS"] = "0.2";
        }
        const auto exit = runProgram(kNotifications, arguments, env);
        ASSERT_EQ(exit.status, 0) << exit.err;
        const auto content = json::parse(exit.out);
        const auto seen = server->inspect();
        if (trusted) {
            EXPECT_EQ(content["attachments"].size(), 1u) << exit.out << exit.err;
            ASSERT_EQ(seen["pushReports"].size(), 1u) << exit.err;
        } else {
            EXPECT_EQ(content["attachments"].size(), 0u) << exit.out;
            EXPECT_EQ(seen["pushReports"].size(), 0u);
            EXPECT_NE(exit.err.find("unknown CA: the certificate of 127.0.0.1"), std::string::npos)
                << exit.err;
        }
    }
}

// A bad ORVIL_CA_FILE stops every program at start with status 3, saying why.
TEST_F(HttpsEndToEnd, ABadCaFileStopsTheProgramsAtStart) {
    writeText(home.path() / "empty.pem", "no certificate here\n");
    auto server = startBackend();
    struct Case {
        std::string file;
        const char* says;
    } cases[] = {
        {(home.path() / "missing.pem").string(), "cannot read"},
        {(home.path() / "empty.pem").string(), "holds no PEM certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Environment env = environment(*server, c.file);
        const fs::path payload = home.path() / "p.json";
        writeText(payload, R"({"aps":{"alert":"x"}})");
        const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
            {kIntents, {"perform", "start", "--text", "hi"}},
            {kNotifications, {"handle", payload.string()}},
            {kBackend, {"--data", (home.path() / "b2").string(), "--port", "0"}},
        };
        for (const auto& [program, arguments] : runs) {
            SCOPED_TRACE(program);
            const auto exit = runProgram(program, arguments, env, "", std::chrono::seconds(20));
            EXPECT_EQ(exit.status, 3) << exit.err;
            EXPECT_NE(exit.err.find("ORVIL_CA_FILE: "), std::string::npos) << exit.err;
            EXPECT_NE(exit.err.find(c.says), std::string::npos) << exit.err;
            EXPECT_NE(exit.err.find(c.file), std::string::npos) << exit.err;
        }
    }
    EXPECT_EQ(server->inspect()["chats"].size(), 0u);
}

// The push sender speaks HTTPS to a push service, trusting it through ORVIL_CA_FILE beside the
// system store, and names the failure when it cannot.
TEST_F(HttpsEndToEnd, AWebPushIsSentOverHttps) {
    namespace webpush = crypto::webpush;
    auto keys = webpush::generateKeyPair();
    ASSERT_TRUE(keys);
    const webpush::Bytes auth(webpush::kAuthSecretSize, 0x5A);
    TlsLoopbackServer service(pki.server);
    std::mutex mutex;
    std::vector<std::string> delivered;
    service->Post("/push/tok", [&](const httplib::Request& req, httplib::Response& res) {
        auto plain =
            webpush::decrypt(webpush::Bytes(req.body.begin(), req.body.end()), *keys, auth);
        std::lock_guard lock(mutex);
        delivered.push_back(plain ? std::string(plain->begin(), plain->end()) : "undecryptable");
        res.status = 201;
        res.set_header("Location", "/message/1");
    });
    service.start();
    auto server = startBackend();
    httplib::SSLClient admin("127.0.0.1", std::stoi(server->baseUrl().substr(18)));
    admin.set_ca_cert_path(selfSignedCertificate());
    admin.enable_server_certificate_verification(true);
    admin.set_read_timeout(std::chrono::seconds(20));
    const json request{{"subscription",
                        {{"endpoint", service.url("/push/tok")},
                         {"keys",
                          {{"p256dh", webpush::base64UrlEncode(keys->publicKey)},
                           {"auth", webpush::base64UrlEncode(auth)}}}}},
                       {"payload", {{"msgId", "m-1"}}},
                       {"ttl", 60}};
    const std::string ca = (home.path() / "ca.pem").string();
    struct Case {
        const char* name;
        std::string caFile;
        std::optional<std::string> systemStore;  // OpenSSL's default file, for this process
        int status;
    } cases[] = {
        {"not trusted", "", std::nullopt, 502},
        {"trusted through ORVIL_CA_FILE", ca, std::nullopt, 201},
        {"trusted by the system store, ORVIL_CA_FILE beside it",
         (home.path() / "unrelated.pem").string(), ca, 201},
    };
    writeText(home.path() / "unrelated.pem", makeCertificate("Unrelated CA", {}, true).certificate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv system("SSL_CERT_FILE", c.systemStore);
        ASSERT_TRUE(platform::trustCaFile(c.caFile));
        auto result = admin.Post("/admin/push", request.dump(), "application/json");
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << result->body;
    }
    platform::trustAdditionally(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(json::parse(delivered[0])["msgId"], "m-1");
}

// Questions forwarded to a model server over HTTPS trust ORVIL_CA_FILE's authorities too.
TEST_F(HttpsEndToEnd, ModelForwardingOverHttpsTrustsTheCaFile) {
    TlsLoopbackServer model(pki.server);
    model->Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"choices":[{"message":{"content":"Lyon is in France."}}]})",
                        "application/json");
    });
    model.start();
    backend::OpenAiOptions options;
    options.baseUrl = model.url("/v1");
    options.timeout = std::chrono::seconds(20);
    backend::ChatCompletionClient client(options);
    backend::ChatContent question;
    question.question = "Where is Lyon?";
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        ASSERT_TRUE(platform::trustCaFile(trusted ? (home.path() / "ca.pem").string() : ""));
        const auto answer = client.complete(question);
        EXPECT_EQ(answer.ok, trusted) << answer.text;
        if (trusted) {
            EXPECT_EQ(answer.text, "Lyon is in France.");
        }
    }
    platform::trustAdditionally(nullptr);
}

// orvil-backend as a user starts it with TLS: its own certificate, made once and kept, or the one
// given; a question through it is answered.
TEST_F(HttpsEndToEnd, TheBackendProgramServesHttps) {
    const fs::path data = home.path() / "program-data";
    writeText(home.path() / "server-cert.pem", pki.server.certificate);
    writeText(home.path() / "server-key.pem", pki.server.privateKey);
    const auto stranger = makeCertificate("127.0.0.1", {"127.0.0.1"}, false, &pki.authority);
    writeText(home.path() / "stranger-key.pem", stranger.privateKey);
    // Its start-up lines, standard error merged in, up to the key it prints last; then stopped.
    struct Started {
        std::string said;
        std::string baseUrl;
        std::unique_ptr<ChildProcess> process;
    };
    auto start = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", kBackend, "--data",
                                             data.string(), "--port", "0"});
        Started started;
        started.process = std::make_unique<ChildProcess>("/bin/sh", arguments, Environment{});
        const std::regex listening("orvil-backend: listening on (https://127\\.0\\.0\\.1:[0-9]+/)");
        while (auto line = started.process->readStdoutLine(std::chrono::seconds(20))) {
            started.said += *line + "\n";
            std::smatch match;
            if (std::regex_match(*line, match, listening)) started.baseUrl = match[1];
            if (line->find("ORVIL_CHAT_PUBLIC_KEY=") != std::string::npos) break;
        }
        return started;
    };
    const std::string cert = (data / "tls" / "cert.pem").string();
    const std::string trustLine = "orvil-backend: TLS certificate " + cert + " (%s); clients " +
                                  "trust it with ORVIL_CA_FILE=" + cert + "\n";
    std::string first;
    for (const char* when : {"made now", "kept from before"}) {
        SCOPED_TRACE(when);
        auto started = start({"--tls-self-signed"});
        EXPECT_FALSE(started.baseUrl.empty()) << started.said;
        std::string expected = trustLine;
        expected.replace(expected.find("%s"), 2, when);
        EXPECT_NE(started.said.find(expected), std::string::npos) << started.said;
        struct stat st {};
        ASSERT_EQ(::stat((data / "tls" / "key.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(cert);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << "made once, then kept";
        started.process->signal(SIGTERM);
        const auto exit = started.process->waitKeepingStdin(std::chrono::seconds(20));
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, 0);
    }

    // The given certificate; a question through it, trusted through the test authority.
    auto given = start({"--tls-cert", (home.path() / "server-cert.pem").string(), "--tls-key",
                        (home.path() / "server-key.pem").string()});
    ASSERT_FALSE(given.baseUrl.empty()) << given.said;
    Environment env{
        {"ORVIL_HOME", home.path().string()},
        {"ORVIL_CHAT_POLL_INTERVAL_MS", "0"},
        {"ORVIL_CA_FILE", (home.path() / "ca.pem").string()},
        {"LANGUAGE", "en"},
    };
    const std::string keyLine = given.said.substr(given.said.find("ORVIL_CHAT_PUBLIC_KEY=") + 22);
    env["ORVIL_CHAT_PUBLIC_KEY"] = keyLine.substr(0, keyLine.find('\n'));
    for (const char* name :
         {"ORVIL_CHAT_BASE_URL", "ORVIL_CHAT_TEST_BASE_URL", "ORVIL_ANALYTICS_BASE_URL",
          "ORVIL_ANALYTICS_TEST_BASE_URL", "ORVIL_PUSH_BASE_URL", "ORVIL_PUSH_TEST_BASE_URL"})
        env[name] = given.baseUrl;
    const auto asked = runProgram(kIntents, {"perform", "start", "--text", "Where is Lyon?"}, env);
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.err, "");
    EXPECT_NE(asked.out, "Please retry again\n");
    EXPECT_NE(asked.out, "The certificate for this server is invalid.\n");
    given.process->signal(SIGTERM);
    ASSERT_TRUE(given.process->waitKeepingStdin(std::chrono::seconds(20)));

    struct Bad {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    } bad[] = {
        {{"--tls-cert", (home.path() / "server-cert.pem").string()}, 2, "--tls-key"},
        {{"--tls-self-signed", "--tls-cert", (home.path() / "server-cert.pem").string(),
          "--tls-key", (home.path() / "server-key.pem").string()},
         2,
         "excludes"},
        {{"--tls-cert", (home.path() / "server-cert.pem").string(), "--tls-key",
          (home.path() / "stranger-key.pem").string()},
         1,
         "cannot use the private key"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.says);
        std::vector<std::string> arguments{"--data", data.string(), "--port", "0"};
        arguments.insert(arguments.end(), b.arguments.begin(), b.arguments.end());
        const auto exit = runProgram(kBackend, arguments, {}, "", std::chrono::seconds(20));
        EXPECT_EQ(exit.status, b.status) << exit.err;
        EXPECT_NE(exit.err.find(b.says), std::string::npos) << exit.err;
    }
}

}  // namespace
}  // namespace orvil::testing

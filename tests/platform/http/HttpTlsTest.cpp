// HTTPS through the platform's HTTP client against loopback TLS servers whose certificates are
// made here: what is trusted (the system store and ORVIL_CA_FILE's authorities together), the
// words of each kind of failure, and connections kept for later requests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "LoopbackServer.h"
#include "TestSupport.h"
#include "TlsLoopbackServer.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTrust.h"

using namespace orvil::platform;
using orvil::crypto::PemCertificate;
using orvil::testing::Eventually;
using orvil::testing::makeCertificate;
using orvil::testing::TlsLoopbackServer;
using orvil::testing::writeText;

namespace {

class HttpTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("orvil-tls-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        // The "system store" of these tests holds only their system authority.
        writeText(folder / "system.pem", systemCa.certificate);
        setSystemTrustForTesting((folder / "system.pem").string());
        writeText(folder / "private.pem", privateCa.certificate);
    }
    void TearDown() override {
        setSystemTrustForTesting(std::nullopt);
        trustAdditionally(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // One GET on a fresh session (or the one given): the body, or the error.
    Expected<std::string, HttpError> get(const std::string& url,
                                         std::shared_ptr<HttpSession> session = nullptr) {
        if (!session) session = newSession();
        Eventually<Expected<std::string, HttpError>> outcome;
        HttpRequest request;
        request.url = url;
        session->dataTask(std::move(request), [&](Expected<HttpResult, HttpError> r) {
            if (r)
                outcome.set(r->body);
            else
                outcome.set(Unexpected(std::move(r).error()));
        });
        auto value = outcome.wait();
        if (!value) return Unexpected(HttpError::withCode(HttpError::unknown));
        return std::move(*value);
    }

    std::shared_ptr<HttpSession> newSession() {
        HttpSessionConfiguration c;
        c.delegateQueue = &queue;
        c.requestTimeout = std::chrono::milliseconds(10'000);
        return HttpSession::create(std::move(c));
    }

    // A server with a certificate for `names` signed by `issuer`, answering "hello" at /.
    std::unique_ptr<TlsLoopbackServer> serve(const PemCertificate& issuer,
                                             std::vector<std::string> names = {"127.0.0.1",
                                                                               "localhost"},
                                             int days = 30) {
        const std::string commonName = names.front();
        auto server = std::make_unique<TlsLoopbackServer>(
            makeCertificate(commonName, std::move(names), false, &issuer, days));
        (*server)->Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        server->start();
        return server;
    }

    SerialQueue queue{"tls-test"};
    std::filesystem::path folder;
    PemCertificate systemCa = makeCertificate("System Test CA", {}, true);
    PemCertificate privateCa = makeCertificate("Private Test CA", {}, true);
    PemCertificate strangerCa = makeCertificate("Stranger CA", {}, true);
};

// The file's authorities are trusted beside the system store, never instead of it.
TEST_F(HttpTlsTest, TheCaFileAddsToTheSystemStore) {
    ASSERT_TRUE(trustCaFile((folder / "private.pem").string()));
    auto bySystem = serve(systemCa);
    auto byPrivate = serve(privateCa);
    auto byStranger = serve(strangerCa);
    auto session = newSession();
    for (int round = 0; round < 2; ++round) {  // the second round reuses the kept store
        EXPECT_EQ(get(bySystem->url("/"), session).value_or("failed"), "hello") << round;
        EXPECT_EQ(get(byPrivate->url("/"), session).value_or("failed"), "hello") << round;
        auto refused = get(byStranger->url("/"), session);
        ASSERT_FALSE(refused) << round;
        EXPECT_EQ(refused.error().code, -1202);
    }
    // A fresh session, connections made anew: the same.
    EXPECT_EQ(get(byPrivate->url("/")).value_or("failed"), "hello");
    EXPECT_EQ(get(bySystem->url("/")).value_or("failed"), "hello");
}

// Each kind of failure is named with the host; the platform's code stays what it was.
TEST_F(HttpTlsTest, FailuresNameTheirCauseAndHost) {
    auto untrusted = serve(privateCa);
    auto otherName = serve(privateCa, {"other.example", "10.9.8.7"});
    auto expired = serve(privateCa, {"127.0.0.1", "localhost"}, -1);
    orvil::testing::LoopbackServer plain;
    plain->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain", "text/plain");
    });
    plain.start();
    const std::string plainOverTls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";

    struct Case {
        const char* what;
        bool trustPrivate;
        std::string url;
        int code;
        const char* reason;
    } cases[] = {
        {"unknown CA", false, untrusted->url("/"), -1202,
         "unknown CA: the certificate of 127.0.0.1 is not issued by an authority"},
        {"unknown CA, by name", false, untrusted->url("/", "localhost"), -1202,
         "unknown CA: the certificate of localhost"},
        {"name mismatch", true, otherName->url("/"), -1202,
         "name mismatch: the certificate 127.0.0.1 presented is for another name"},
        {"expired", true, expired->url("/"), -1202,
         "expired: the certificate of 127.0.0.1 has expired"},
        {"no TLS at all", true, plainOverTls, -1200, "handshake failure with 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(trustCaFile(c.trustPrivate ? (folder / "private.pem").string() : ""));
        auto result = get(c.url);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().localizedDescription,
                  HttpError::withCode(c.code).localizedDescription);
        EXPECT_NE(result.error().failureReason.find(c.reason), std::string::npos)
            << result.error().failureReason;
        EXPECT_EQ(result.error().describe(),
                  result.error().localizedDescription + " " + result.error().failureReason + ".");
    }
    // The same server, once trusted, answers.
    ASSERT_TRUE(trustCaFile((folder / "private.pem").string()));
    EXPECT_EQ(get(untrusted->url("/")).value_or("failed"), "hello");
}

TEST_F(HttpTlsTest, ACaFileMustHoldACertificate) {
    writeText(folder / "two.pem", strangerCa.certificate + "\n" + privateCa.certificate);
    writeText(folder / "empty.pem", "");
    writeText(folder / "key-only.pem", privateCa.privateKey);
    // A block that does not decode, between two good ones: the second would be dropped unseen.
    const std::string broken =
        "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n"
        "-----END CERTIFICATE-----\n";
    writeText(folder / "broken-between.pem",
              strangerCa.certificate + broken + privateCa.certificate);
    writeText(folder / "broken-last.pem", strangerCa.certificate + broken);
    writeText(folder / "commented.pem", "# bundle of one\n" + strangerCa.certificate + "\n# end\n");
    ASSERT_EQ(::mkfifo((folder / "fifo.pem").c_str(), 0600), 0);
    struct Case {
        std::string file;
        const char* error;  // empty: accepted
    } cases[] = {
        {(folder / "missing.pem").string(), "cannot read"},
        {(folder / "empty.pem").string(), "holds no PEM certificate"},
        {(folder / "key-only.pem").string(), "holds no PEM certificate"},
        {"/dev/zero", "is not a PEM file"},
        {(folder / "fifo.pem").string(), "is not a PEM file"},
        {folder.string(), "is not a PEM file"},
        {(folder / "broken-between.pem").string(), "cannot be read (after 1 good ones)"},
        {(folder / "broken-last.pem").string(), "cannot be read"},
        {(folder / "two.pem").string(), ""},
        {(folder / "commented.pem").string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto loaded = trustCaFile(c.file);
        if (*c.error == '\0') {
            EXPECT_TRUE(loaded);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_NE(loaded.error().find(c.error), std::string::npos) << loaded.error();
            EXPECT_NE(loaded.error().find(c.file), std::string::npos) << loaded.error();
        }
    }
    // Both certificates of the file count, the second as much as the first.
    ASSERT_TRUE(trustCaFile((folder / "two.pem").string()));
    auto byStranger = serve(strangerCa);
    auto byPrivate = serve(privateCa);
    EXPECT_EQ(get(byStranger->url("/")).value_or("failed"), "hello");
    EXPECT_EQ(get(byPrivate->url("/")).value_or("failed"), "hello");
}

// Requests one after another share one connection: one handshake, not one per request.
TEST_F(HttpTlsTest, ASessionKeepsItsConnection) {
    ASSERT_TRUE(trustCaFile((folder / "private.pem").string()));
    auto server = serve(privateCa);
    auto session = newSession();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(get(server->url("/"), session).value_or("failed"), "hello");
    EXPECT_EQ(server->handshakes(), 1);
}

}  // namespace

// POST /admin/push: the backend as the maker's push sender, against a stand-in push service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "LoopbackServer.h"
#include "PushServiceStandIn.h"
#include "TestSupport.h"
#include "crypto/WebPush.h"
#include "orvil-backend/Backend.h"

namespace orvil::backend {
namespace {

using nlohmann::json;
namespace webpush = crypto::webpush;

class PushSender : public ::testing::Test {
  protected:
    void SetUp() override {
        start();
        auto keys = webpush::generateKeyPair();
        ASSERT_TRUE(keys.has_value());
        receiver = *keys;
        auth = webpush::Bytes(webpush::kAuthSecretSize, 0x5A);
    }

    void start() {
        backend.reset();
        Backend::Options options;
        options.dataDir = home.path() / "backend";
        options.logRejections = false;
        backend = std::make_unique<Backend>(options);
        const auto port = backend->start();
        ASSERT_TRUE(port) << port.error();
        client = std::make_unique<httplib::Client>("127.0.0.1", *port);
        client->set_read_timeout(std::chrono::seconds(20));
    }

    json subscription(const std::string& endpoint) const {
        return {{"endpoint", endpoint},
                {"keys",
                 {{"p256dh", webpush::base64UrlEncode(receiver.publicKey)},
                  {"auth", webpush::base64UrlEncode(auth)}}}};
    }

    httplib::Result send(const json& body) {
        return client->Post("/admin/push", body.dump(), "application/json");
    }

    orvil::testing::TempHome home;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<httplib::Client> client;
    webpush::KeyPair receiver;
    webpush::Bytes auth;
};

TEST_F(PushSender, EncryptsForTheSubscriptionAndSignsForThePushService) {
    orvil::testing::PushServiceStandIn service;
    const json payload{{"msgId", "m-1"}, {"aps", {{"alert", {{"title", "Hi"}}}}}};
    auto result = send({{"subscription", subscription(service.endpoint("tok1"))},
                        {"payload", payload},
                        {"ttl", 120},
                        {"urgency", "high"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 201) << result->body;
    ASSERT_TRUE(service.refusals().empty()) << service.refusals().front();
    const auto taken = service.taken();
    ASSERT_EQ(taken.size(), 1u);
    const auto& message = taken[0];
    EXPECT_EQ(message.resource, "tok1");
    EXPECT_EQ(message.ttl, 120);
    EXPECT_EQ(message.urgency, "high");
    EXPECT_EQ(message.vapidKey, backend->vapidPublicKey());
    // Record size 4096 in the header.
    ASSERT_GE(message.body.size(), webpush::kHeaderSize);
    EXPECT_EQ(message.body[16], 0x00);
    EXPECT_EQ(message.body[17], 0x00);
    EXPECT_EQ(message.body[18], 0x10);
    EXPECT_EQ(message.body[19], 0x00);
    auto plain = webpush::decrypt(message.body, receiver, auth);
    ASSERT_TRUE(plain.has_value()) << webpush::describe(plain.error());
    EXPECT_EQ(json::parse(plain->begin(), plain->end()), payload);
    EXPECT_EQ(json::parse(result->body)["location"], service.origin() + "/message/m1");

    const json sent = backend->inspect()["pushSends"];
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["verdict"], "sent");
    EXPECT_EQ(sent[0]["status"], 201);
    EXPECT_EQ(sent[0]["contentEncoding"], "aes128gcm");
    EXPECT_EQ(sent[0]["vapid"]["aud"], service.origin());
    EXPECT_EQ(sent[0]["vapid"]["k"], backend->vapidPublicKey());

    // Each message has a fresh sender key and salt; the VAPID key stays, also across restarts.
    ASSERT_TRUE(
        send({{"subscription", subscription(service.endpoint("tok1"))}, {"payload", payload}}));
    const auto both = service.taken();
    ASSERT_EQ(both.size(), 2u);
    const auto header = [](const webpush::Bytes& body) {
        return webpush::Bytes(body.begin(), body.begin() + webpush::kHeaderSize);
    };
    EXPECT_NE(header(both[1].body), header(message.body));
    EXPECT_EQ(both[1].ttl, 60);
    EXPECT_EQ(both[1].urgency, "normal");
    const std::string key = backend->vapidPublicKey();
    start();
    EXPECT_EQ(backend->vapidPublicKey(), key);
}

TEST_F(PushSender, RefusesBadRequestsAndReportsThePushServicesAnswer) {
    orvil::testing::PushServiceStandIn service;
    const json good = subscription(service.endpoint("tok1"));
    json noAuth = good;
    noAuth["keys"].erase("auth");
    json shortKey = good;
    shortKey["keys"]["p256dh"] = "BAAA";
    json ftp = good;
    ftp["endpoint"] = "ftp://127.0.0.1/push/x";
    const struct {
        const char* name;
        json body;
    } cases[] = {
        {"no subscription", {{"payload", json::object()}}},
        {"no auth", {{"subscription", noAuth}, {"payload", json::object()}}},
        {"short p256dh", {{"subscription", shortKey}, {"payload", json::object()}}},
        {"not http", {{"subscription", ftp}, {"payload", json::object()}}},
        {"no payload", {{"subscription", good}}},
        {"bad urgency", {{"subscription", good}, {"payload", "x"}, {"urgency", "now"}}},
        {"negative ttl", {{"subscription", good}, {"payload", "x"}, {"ttl", -1}}},
        {"over one record", {{"subscription", good}, {"payload", std::string(4000, 'a')}}},
    };
    for (const auto& c : cases) {
        auto result = send(c.body);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, 400) << c.name << ": " << result->body;
    }
    EXPECT_TRUE(service.taken().empty());

    // A push resource that does not exist: the service's 404 comes back as it is.
    auto missing =
        send({{"subscription", subscription(service.origin() + "/nowhere")}, {"payload", "x"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(backend->inspect()["pushSends"].back()["verdict"], "refused");

    // No push service at the endpoint: the whole reason, not httplib's one word.
    auto unreachable = send(
        {{"subscription",
          subscription("http://127.0.0.1:" + std::to_string(orvil::testing::closedLoopbackPort()) +
                       "/push/x")},
         {"payload", "x"}});
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->status, 502);
    EXPECT_NE(unreachable->body.find("the push service cannot be reached: the connection could "
                                     "not be made (nothing listens there, or it was refused)"),
              std::string::npos)
        << unreachable->body;
}

// The audience is the endpoint's origin as RFC 6454 has it; the path goes out as it was given.
TEST_F(PushSender, TheAudienceIsTheOriginAndThePathIsSentAsGiven) {
    const std::string closed = std::to_string(orvil::testing::closedLoopbackPort());
    const struct {
        std::string endpoint;
        std::string audience;
    } cases[] = {
        {"http://127.0.0.1:80/push/x", "http://127.0.0.1"},
        {"https://127.0.0.1:443/push/x", "https://127.0.0.1"},
        {"http://LOCALHOST/push/x", "http://localhost"},
        {"HTTP://user:secret@127.0.0.1:" + closed + "/push/x", "http://127.0.0.1:" + closed},
        {"http://[::1]:80/push/x", "http://[::1]"},
        {"http://127.0.0.1:" + closed, "http://127.0.0.1:" + closed},
    };
    for (const auto& c : cases) {
        auto result = send({{"subscription", subscription(c.endpoint)}, {"payload", "x"}});
        ASSERT_TRUE(result) << c.endpoint;
        EXPECT_EQ(result->status, 502) << c.endpoint << ": " << result->body;
        EXPECT_EQ(backend->inspect()["pushSends"].back()["vapid"]["aud"], c.audience) << c.endpoint;
    }

    orvil::testing::LoopbackServer service;
    std::mutex mutex;
    std::vector<std::string> targets;
    service->Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        targets.push_back(req.target);
        res.status = 201;
    });
    service.start();
    for (const std::string path : {"/push/a+b,c", "/push/%41;x?q=1&r=%2F"}) {
        auto result = send({{"subscription", subscription(service.url(path))}, {"payload", "x"}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 201) << result->body;
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(targets, (std::vector<std::string>{"/push/a+b,c", "/push/%41;x?q=1&r=%2F"}));
}

// The push service's own refusals are passed on, and the message says whose they are.
TEST_F(PushSender, APushServicesRefusalIsNamedAsItsOwn) {
    orvil::testing::LoopbackServer service;
    service->Post("/status/([0-9]+)", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
    });
    service.start();
    for (const int status : {401, 410, 500, 503}) {
        auto result =
            send({{"subscription", subscription(service.url("/status/" + std::to_string(status)))},
                  {"payload", "x"}});
        ASSERT_TRUE(result) << status;
        EXPECT_EQ(result->status, status);
        const json answer = json::parse(result->body);
        EXPECT_EQ(answer["status"], status);
        EXPECT_THAT(answer["msg"].get<std::string>(),
                    ::testing::HasSubstr("the push service answered " + std::to_string(status)));
    }
}

// A web page can make a browser send a simple POST (text/plain, a form) to the loopback
// backend; the admin routes that act take JSON only.
TEST_F(PushSender, TheAdminRoutesTakeJsonBodiesOnly) {
    orvil::testing::PushServiceStandIn service;
    const std::string body =
        json{{"subscription", subscription(service.endpoint("tok1"))}, {"payload", "x"}}.dump();
    const struct {
        const char* type;
        int status;
    } cases[] = {
        {"text/plain", 415},
        {"application/x-www-form-urlencoded", 415},
        {"application/jsonp", 415},
        {"application/json", 201},
        {"Application/JSON; charset=utf-8", 201},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        auto result = client->Post("/admin/push", body, c.type);
        ASSERT_TRUE(result) << c.type;
        EXPECT_EQ(result->status, c.status) << c.type << ": " << result->body;
        if (c.status == 201) ++sent;
        EXPECT_EQ(service.taken().size(), sent) << c.type;
        auto faults = client->Post("/admin/faults", "[]", c.type);
        ASSERT_TRUE(faults) << c.type;
        EXPECT_EQ(faults->status, c.status == 201 ? 200 : 415) << c.type;
    }
    httplib::Headers none;
    auto untyped = client->Post("/admin/push", none, body.data(), body.size(), "");
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->status, 415);
    EXPECT_EQ(json::parse(untyped->body)["msg"],
              "the body must be sent as Content-Type: application/json");
}

}  // namespace
}  // namespace orvil::backend

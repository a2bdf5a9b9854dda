// The push connector's store and decisions, without a bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "PushConnector.h"
#include "PushStore.h"
#include "TestSupport.h"
#include "platform/base/DebugLog.h"
#include "platform/value/Value.h"

namespace orvil::program::push {
namespace {

namespace fs = std::filesystem;
namespace webpush = crypto::webpush;
using ::testing::HasSubstr;

constexpr const char* kDistributor = "org.unifiedpush.Distributor.test";

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class PushStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = newRegistration(kDistributor);
        ASSERT_TRUE(made.has_value()) << made.error();
        registration = *made;
        registration.endpoint = "http://127.0.0.1:9/push/abc";
        platform::setDebugLogSinkForTesting(
            [this](const std::string& line) { log.push_back(line); });
    }
    void TearDown() override { platform::setDebugLogSinkForTesting(nullptr); }

    PushStore openStore() {
        auto store = PushStore::open(folder);
        EXPECT_TRUE(store.has_value()) << store.error();
        return std::move(*store);
    }
    // With no window given, the connector's own: what the program runs with.
    PushConnector connector(std::optional<std::size_t> window = std::nullopt) {
        PushStore store = openStore();
        EXPECT_TRUE(store.save(registration).has_value());
        if (!window) return PushConnector(std::move(store), registration);
        return PushConnector(std::move(store), registration, *window);
    }
    webpush::Bytes sealed(const std::string& payload) const {
        auto body = webpush::encrypt(webpush::Bytes(payload.begin(), payload.end()),
                                     registration.keys.publicKey, registration.authSecret);
        EXPECT_TRUE(body.has_value());
        return body.value_or(webpush::Bytes{});
    }

    orvil::testing::TempHome home;
    fs::path folder = home.path() / "Push";
    Registration registration;
    std::vector<std::string> log;
};

TEST_F(PushStateTest, KeepsTheRegistrationPrivatelyAndReadsItBack) {
    PushStore store = openStore();
    EXPECT_EQ(store.load().value(), std::nullopt);
    ASSERT_TRUE(store.save(registration).has_value());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / PushStore::kRegistrationFile), 0600u);

    auto loaded = openStore().load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    const Registration& back = **loaded;
    EXPECT_EQ(back.token, registration.token);
    EXPECT_EQ(back.keys.privateKey, registration.keys.privateKey);
    EXPECT_EQ(back.keys.publicKey, registration.keys.publicKey);
    EXPECT_EQ(back.authSecret, registration.authSecret);
    EXPECT_EQ(back.distributor, kDistributor);
    EXPECT_EQ(back.endpoint, registration.endpoint);
    // Nothing is left of the temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    ASSERT_TRUE(store.forget().has_value());
    EXPECT_EQ(store.load().value(), std::nullopt);
}

TEST_F(PushStateTest, TokensAreVersion4Uuids) {
    const std::string token = makeUuid4();
    ASSERT_EQ(token.size(), 36u);
    EXPECT_EQ(token[14], '4');
    EXPECT_NE(std::string("89ab").find(token[19]), std::string::npos);
    EXPECT_NE(token, makeUuid4());
    EXPECT_EQ(registration.authSecret.size(), 16u);
}

TEST_F(PushStateTest, TheSubscriptionIsWhatAnApplicationServerNeeds) {
    const auto value = platform::fromJsonText(subscriptionJson(registration));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value->find("endpoint")->asString(), registration.endpoint);
    const platform::Value* keys = value->find("keys");
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(webpush::base64UrlDecode(*keys->find("p256dh")->asString()),
              registration.keys.publicKey);
    EXPECT_EQ(webpush::base64UrlDecode(*keys->find("auth")->asString()), registration.authSecret);
    EXPECT_EQ(subscriptionJson(registration).find('\n'), std::string::npos);
}

TEST_F(PushStateTest, RefusesAFolderThatIsNotPrivatelyOurs) {
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", folder);
    EXPECT_FALSE(PushStore::open(folder).has_value());  // a link in the folder's place
    fs::remove(folder);

    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto open = PushStore::open(folder);
    ASSERT_FALSE(open.has_value());
    EXPECT_THAT(open.error(), HasSubstr("0700"));
}

TEST_F(PushStateTest, ACorruptRegistrationIsAnErrorNotACrash) {
    PushStore store = openStore();
    for (const std::string& text : std::vector<std::string>{
             "", "{", "[]", R"({"token":"t"})",
             R"({"token":"t","privateKey":"AAAA","publicKey":"AAAA","auth":"AAAA",)"
             R"("distributor":"d","endpoint":""})",
             std::string(70 * 1024, ' ')}) {
        std::ofstream(folder / PushStore::kRegistrationFile) << text;
        errno = ENOENT;  // left from an earlier call: never taken for a missing file
        EXPECT_FALSE(store.load().has_value()) << text.substr(0, 40);
    }
}

// ---- messages ----

TEST_F(PushStateTest, TakesOnlyTheDistributorsMessagesForOurTokenThatDecrypt) {
    PushConnector push = connector();
    const auto body = sealed(R"({"msgId":"1"})");
    webpush::Bytes altered = body;
    altered.back() ^= 1;
    webpush::Bytes huge = body;
    huge.resize(5000);
    const struct {
        const char* name;
        bool fromDistributor;
        std::string token;
        webpush::Bytes body;
        PushConnector::Verdict verdict;
        const char* logged;
    } cases[] = {
        {"a stranger", false, registration.token, body, PushConnector::Verdict::ignored,
         "not from the registered distributor"},
        {"unknown token", true, "not-ours", body, PushConnector::Verdict::ignored, "unknown token"},
        {"empty token", true, "", body, PushConnector::Verdict::ignored, "unknown token"},
        {"wrong tag", true, registration.token, altered, PushConnector::Verdict::refused,
         "refused: does not decrypt"},
        {"truncated", true, registration.token, webpush::Bytes(body.begin(), body.begin() + 50),
         PushConnector::Verdict::refused, "refused: truncated"},
        {"too large", true, registration.token, huge, PushConnector::Verdict::refused,
         "refused: longer than 4096 bytes"},
        {"ours", true, registration.token, body, PushConnector::Verdict::deliver, nullptr},
    };
    for (const auto& c : cases) {
        log.clear();
        const auto outcome = push.message(c.fromDistributor, c.token, c.body, "");
        EXPECT_EQ(outcome.verdict, c.verdict) << c.name;
        if (c.logged) {
            ASSERT_EQ(log.size(), 1u) << c.name;
            EXPECT_THAT(log[0], HasSubstr(c.logged)) << c.name;
            EXPECT_TRUE(outcome.payload.empty()) << c.name;
        } else {
            EXPECT_EQ(outcome.payload, R"({"msgId":"1"})");
        }
    }
}

TEST_F(PushStateTest, AMessageIdIsHandledOnceAlsoAfterARestartWithinTheWindow) {
    const auto body = sealed(R"({"msgId":"1"})");
    {
        PushConnector push = connector(2);
        EXPECT_EQ(push.message(true, registration.token, body, "a").verdict,
                  PushConnector::Verdict::deliver);
        EXPECT_EQ(push.message(true, registration.token, body, "a").verdict,
                  PushConnector::Verdict::duplicate);
        // A body that does not decrypt does not use up its id.
        EXPECT_EQ(push.message(true, registration.token, {1, 2, 3}, "b").verdict,
                  PushConnector::Verdict::refused);
        EXPECT_EQ(push.message(true, registration.token, body, "b").verdict,
                  PushConnector::Verdict::deliver);
        // Messages without an id are never taken for one another.
        EXPECT_EQ(push.message(true, registration.token, body, "").verdict,
                  PushConnector::Verdict::deliver);
        EXPECT_EQ(push.message(true, registration.token, body, "").verdict,
                  PushConnector::Verdict::deliver);
    }
    EXPECT_EQ(modeOf(folder / PushStore::kHandledFile), 0600u);
    PushConnector restarted(openStore(), registration, 2);
    EXPECT_EQ(restarted.message(true, registration.token, body, "a").verdict,
              PushConnector::Verdict::duplicate);
    EXPECT_EQ(restarted.message(true, registration.token, body, "c").verdict,
              PushConnector::Verdict::deliver);
    // The window holds two ids: "a" made way for "c".
    EXPECT_EQ(restarted.message(true, registration.token, body, "a").verdict,
              PushConnector::Verdict::deliver);
    EXPECT_EQ(restarted.message(true, registration.token, body, "c").verdict,
              PushConnector::Verdict::duplicate);
}

// The documented window: the last 512 ids are remembered, the 513th back is forgotten.
TEST_F(PushStateTest, TheConnectorRemembersTheLast512Ids) {
    PushConnector push = connector();
    const auto body = sealed(R"({"aps":{"alert":"x"}})");
    for (int id = 0; id < 512; ++id)
        ASSERT_EQ(push.message(true, registration.token, body, std::to_string(id)).verdict,
                  PushConnector::Verdict::deliver)
            << id;
    EXPECT_EQ(push.message(true, registration.token, body, "0").verdict,
              PushConnector::Verdict::duplicate)
        << "512 ids back is still in the window";
    EXPECT_EQ(push.message(true, registration.token, body, "512").verdict,
              PushConnector::Verdict::deliver);
    EXPECT_EQ(push.message(true, registration.token, body, "0").verdict,
              PushConnector::Verdict::deliver)
        << "the 513th id back has made way";
}

TEST_F(PushStateTest, ANewEndpointIsStoredWhenItIsAUrlFromTheDistributor) {
    PushConnector push = connector();
    EXPECT_FALSE(push.newEndpoint(false, registration.token, "http://127.0.0.1:1/x"));
    EXPECT_FALSE(push.newEndpoint(true, "not-ours", "http://127.0.0.1:1/x"));
    EXPECT_FALSE(push.newEndpoint(true, registration.token, "not_an_url"));
    EXPECT_FALSE(
        push.newEndpoint(true, registration.token, "https://127.0.0.1/" + std::string(1000, 'a')));
    EXPECT_EQ(openStore().load().value()->endpoint, registration.endpoint);

    EXPECT_TRUE(push.newEndpoint(true, registration.token, "https://push.example/p/2"));
    EXPECT_EQ(openStore().load().value()->endpoint, "https://push.example/p/2");
    EXPECT_EQ(push.registration().endpoint, "https://push.example/p/2");
}

TEST_F(PushStateTest, UnregisteredForgetsTheRegistrationAndLaterCallsAreIgnored) {
    PushConnector push = connector();
    EXPECT_FALSE(push.unregistered(false, registration.token));
    EXPECT_FALSE(push.unregistered(true, "not-ours"));
    EXPECT_TRUE(push.isRegistered());

    EXPECT_TRUE(push.unregistered(true, registration.token));
    EXPECT_FALSE(push.isRegistered());
    EXPECT_EQ(openStore().load().value(), std::nullopt);
    EXPECT_EQ(push.message(true, registration.token, sealed("{}"), "z").verdict,
              PushConnector::Verdict::ignored);
}

}  // namespace
}  // namespace orvil::program::push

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
    std::unique_ptr<PushConnector> connector(std::optional<std::size_t> window = std::nullopt) {
        PushStore store = openStore();
        EXPECT_TRUE(store.save(registration).has_value());
        auto opened = window ? PushConnector::open(std::move(store), registration, *window)
                             : PushConnector::open(std::move(store), registration);
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return std::move(opened).value();
    }
    // A message as the bus takes it: delivered, and then remembered when it has an id.
    PushConnector::Verdict take(PushConnector& push, const webpush::Bytes& body,
                                const std::string& id) {
        const auto outcome = push.message(true, registration.token, body, id);
        if (outcome.verdict == PushConnector::Verdict::deliver) push.handled(id);
        return outcome.verdict;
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
    auto linked = PushStore::open(folder);  // a link in the folder's place
    ASSERT_FALSE(linked.has_value());
    EXPECT_THAT(linked.error(), HasSubstr("is a symbolic link"));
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
    auto push = connector();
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
        const auto outcome = push->message(c.fromDistributor, c.token, c.body, "");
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
    using Verdict = PushConnector::Verdict;
    {
        auto push = connector(2);
        EXPECT_EQ(take(*push, body, "a"), Verdict::deliver);
        EXPECT_EQ(take(*push, body, "a"), Verdict::duplicate);
        // A body that does not decrypt does not use up its id.
        EXPECT_EQ(take(*push, {1, 2, 3}, "b"), Verdict::refused);
        EXPECT_EQ(take(*push, body, "b"), Verdict::deliver);
        // Messages without an id are never taken for one another.
        EXPECT_EQ(take(*push, body, ""), Verdict::deliver);
        EXPECT_EQ(take(*push, body, ""), Verdict::deliver);
    }
    EXPECT_EQ(modeOf(folder / PushStore::kHandledFile), 0600u);
    auto restarted = PushConnector::open(openStore(), registration, 2);
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    PushConnector& again = **restarted;
    EXPECT_EQ(take(again, body, "a"), Verdict::duplicate);
    EXPECT_EQ(take(again, body, "c"), Verdict::deliver);
    // The window holds two ids: "a" made way for "c".
    EXPECT_EQ(take(again, body, "a"), Verdict::deliver);
    EXPECT_EQ(take(again, body, "c"), Verdict::duplicate);
}

// The documented window: the last 512 ids are remembered, the 513th back is forgotten.
TEST_F(PushStateTest, TheConnectorRemembersTheLast512Ids) {
    auto push = connector();
    const auto body = sealed(R"({"aps":{"alert":"x"}})");
    for (int id = 0; id < 512; ++id)
        ASSERT_EQ(take(*push, body, std::to_string(id)), PushConnector::Verdict::deliver) << id;
    EXPECT_EQ(take(*push, body, "0"), PushConnector::Verdict::duplicate)
        << "512 ids back is still in the window";
    EXPECT_EQ(take(*push, body, "512"), PushConnector::Verdict::deliver);
    EXPECT_EQ(take(*push, body, "0"), PushConnector::Verdict::deliver)
        << "the 513th id back has made way";
}

// A message whose delivery was refused for now ("busy") is not remembered: when the distributor
// brings it again, it is delivered, and only then remembered.
TEST_F(PushStateTest, AnIdIsRememberedOnlyOnceItsDeliveryWasAccepted) {
    const auto body = sealed(R"({"msgId":"1"})");
    auto push = connector();
    EXPECT_EQ(push->message(true, registration.token, body, "busy").verdict,
              PushConnector::Verdict::deliver);
    // Not handed on: the same message again is still a new one, also after a restart.
    EXPECT_EQ(push->message(true, registration.token, body, "busy").verdict,
              PushConnector::Verdict::deliver);
    auto restarted = PushConnector::open(openStore(), registration);
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ((*restarted)->message(true, registration.token, body, "busy").verdict,
              PushConnector::Verdict::deliver);
    (*restarted)->handled("busy");
    EXPECT_EQ((*restarted)->message(true, registration.token, body, "busy").verdict,
              PushConnector::Verdict::duplicate);
}

// The whole window of 512 ids fits the file however long or odd the ids are, so a replay after
// a restart is still known.
TEST_F(PushStateTest, TheWholeWindowOfLongIdsSurvivesARestart) {
    const auto body = sealed(R"({"msgId":"1"})");
    const auto idOf = [](int i) {
        std::string id = std::to_string(i) + std::string(150, 'x');
        if (i % 3 == 0) id += "\"\\\x01";  // what JSON escapes, six bytes a control byte
        if (i % 5 == 0) id = "#" + id;
        return id;
    };
    {
        auto push = connector();
        for (int i = 0; i < 600; ++i) push->handled(idOf(i));
    }
    auto restarted = PushConnector::open(openStore(), registration);
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    int duplicates = 0;
    for (int i = 0; i < 600; ++i) {
        if ((*restarted)->message(true, registration.token, body, idOf(i)).verdict ==
            PushConnector::Verdict::duplicate)
            ++duplicates;
    }
    EXPECT_EQ(duplicates, 512);
    EXPECT_EQ((*restarted)->message(true, registration.token, body, idOf(599)).verdict,
              PushConnector::Verdict::duplicate);
    EXPECT_EQ((*restarted)->message(true, registration.token, body, idOf(87)).verdict,
              PushConnector::Verdict::deliver);
    // A short plain id is kept as it is; a long one by a digest that never looks like one.
    EXPECT_EQ(handledKey("m1"), "m1");
    EXPECT_EQ(handledKey(std::string(100, 'a')), std::string(100, 'a'));
    EXPECT_EQ(handledKey(std::string(101, 'a')).size(), 44u);
    EXPECT_NE(handledKey("#x"), "#x");
}

TEST_F(PushStateTest, AnUnreadableWindowIsASaidErrorNotAnEmptyOne) {
    PushStore store = openStore();
    ASSERT_TRUE(store.save(registration).has_value());
    const fs::path file = folder / PushStore::kHandledFile;
    for (const std::string& text :
         {std::string("[\"a\","), std::string(R"({"a":1})"), std::string(R"(["a",2])"),
          "[\"" + std::string(70 * 1024, 'a') + "\"]"}) {
        std::ofstream(file, std::ios::trunc) << text;
        auto opened = PushConnector::open(openStore(), registration);
        ASSERT_FALSE(opened.has_value()) << text.substr(0, 20);
        EXPECT_THAT(opened.error(),
                    HasSubstr("cannot read the ids of the messages already handled"));
        EXPECT_THAT(opened.error(), HasSubstr(file.string()));
    }
    fs::remove(file);
    EXPECT_TRUE(PushConnector::open(openStore(), registration).has_value()) << "none yet";
}

// What is stored is read only from regular files of ours, and said when it was open to others.
TEST_F(PushStateTest, OnlyPrivateRegularFilesAreRead) {
    PushStore store = openStore();
    const fs::path file = folder / PushStore::kRegistrationFile;
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto fifo = store.load();  // would wait for a writer forever if it opened it blocking
    ASSERT_FALSE(fifo.has_value());
    EXPECT_THAT(fifo.error(), HasSubstr("is not a regular file"));
    fs::remove(file);

    ASSERT_TRUE(store.save(registration).has_value());
    ::chmod(file.c_str(), 0644);
    std::vector<std::string> warnings;
    store.onWarning([&](const std::string& warning) { warnings.push_back(warning); });
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error();
    EXPECT_EQ((*loaded)->token, registration.token);
    EXPECT_EQ(modeOf(file), 0600u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("mode 0644"));
    EXPECT_THAT(warnings[0], HasSubstr("0600 now"));
    ASSERT_TRUE(store.load().has_value());
    EXPECT_EQ(warnings.size(), 1u) << "said once, when it was tightened";
}

TEST_F(PushStateTest, ANewEndpointIsStoredWhenItIsAUrlFromTheDistributor) {
    auto push = connector();
    EXPECT_FALSE(push->newEndpoint(false, registration.token, "http://127.0.0.1:1/x").taken);
    EXPECT_FALSE(push->newEndpoint(true, "not-ours", "http://127.0.0.1:1/x").taken);
    EXPECT_FALSE(push->newEndpoint(true, registration.token, "not_an_url").taken);
    EXPECT_FALSE(
        push->newEndpoint(true, registration.token, "https://127.0.0.1/" + std::string(1000, 'a'))
            .taken);
    EXPECT_EQ(openStore().load().value()->endpoint, registration.endpoint);

    const auto same = push->newEndpoint(true, registration.token, registration.endpoint);
    EXPECT_TRUE(same.taken);
    EXPECT_FALSE(same.changed);
    const auto changed = push->newEndpoint(true, registration.token, "https://push.example/p/2");
    EXPECT_TRUE(changed.taken);
    EXPECT_TRUE(changed.changed);
    EXPECT_EQ(changed.notStored, "");
    EXPECT_EQ(openStore().load().value()->endpoint, "https://push.example/p/2");
    EXPECT_EQ(push->registration().endpoint, "https://push.example/p/2");

    // For `push register`: nothing reaches the store until it stores the registration itself.
    push->keepInMemoryOnly();
    EXPECT_TRUE(push->newEndpoint(true, registration.token, "https://push.example/p/3").changed);
    EXPECT_EQ(push->registration().endpoint, "https://push.example/p/3");
    EXPECT_EQ(openStore().load().value()->endpoint, "https://push.example/p/2");
    EXPECT_TRUE(push->unregistered(true, registration.token));
    EXPECT_TRUE(openStore().load().value().has_value());
}

TEST_F(PushStateTest, UnregisteredForgetsTheRegistrationAndLaterCallsAreIgnored) {
    auto push = connector();
    EXPECT_FALSE(push->unregistered(false, registration.token));
    EXPECT_FALSE(push->unregistered(true, "not-ours"));
    EXPECT_TRUE(push->isRegistered());

    EXPECT_TRUE(push->unregistered(true, registration.token));
    EXPECT_FALSE(push->isRegistered());
    EXPECT_EQ(openStore().load().value(), std::nullopt);
    EXPECT_EQ(push->message(true, registration.token, sealed("{}"), "z").verdict,
              PushConnector::Verdict::ignored);
}

}  // namespace
}  // namespace orvil::program::push

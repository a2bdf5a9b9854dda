// The connector object on a private bus, in this process: a distributor connection of the
// test's own that calls it with whatever arguments a test needs, and strangers beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "DesktopBus.h"
#include "PushBus.h"
#include "TestSupport.h"
#include "platform/base/DebugLog.h"

namespace orvil::program::push {
namespace {

namespace fs = std::filesystem;
namespace webpush = crypto::webpush;
using platform::BusReply;
using platform::BusService;
using platform::BusValue;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kDistributor = "org.unifiedpush.Distributor.test";
constexpr const char* kApp = "org.example.PushApp";
constexpr const char* kBusDriver = "org.freedesktop.DBus";

class PushBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setDebugLogSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        });
        auto made = newRegistration(kDistributor);
        ASSERT_TRUE(made.has_value());
        registration_ = *made;
        registration_.endpoint = "http://127.0.0.1:9/push/a";

        distributor_ = connect();
        ASSERT_TRUE(distributor_->requestName(kDistributor));

        auto store = PushStore::open(home_.path() / "Push");
        ASSERT_TRUE(store.has_value()) << store.error();
        ASSERT_TRUE(store->save(registration_).has_value());
        store->onWarning([this](const std::string& warning) {
            std::lock_guard lock(mutex_);
            warnings_.push_back(warning);
        });
        auto connector = PushConnector::open(std::move(*store), registration_);
        ASSERT_TRUE(connector.has_value()) << connector.error();
        connector_ = std::move(*connector);
        app_ = connect();
        owner_ = std::make_shared<DistributorOwner>();
        ASSERT_TRUE(owner_->follow(*app_, kDistributor));
        ConnectorHandlers handlers{
            [this](std::string payload) {
                std::lock_guard lock(mutex_);
                if (busy_ > 0) {
                    --busy_;
                    return false;
                }
                delivered_.push_back(std::move(payload));
                return true;
            },
            [](const Registration&, const PushConnector::EndpointOutcome&) {},
            [this] {
                std::lock_guard lock(mutex_);
                ++unregistered_;
            }};
        ASSERT_TRUE(app_->exportObject(connectorObject(connector_, owner_, std::move(handlers))));
        ASSERT_TRUE(app_->requestName(kApp));
    }
    void TearDown() override {
        if (app_) app_->stop();
        platform::setDebugLogSinkForTesting(nullptr);
    }

    std::unique_ptr<BusService> connect() {
        auto bus = BusService::connect({bus_.address(), nullptr});
        EXPECT_TRUE(bus) << (bus ? "" : bus.error());
        return bus ? std::move(*bus) : nullptr;
    }

    std::string sealed(const std::string& payload) const {
        auto body = webpush::encrypt(webpush::Bytes(payload.begin(), payload.end()),
                                     registration_.keys.publicKey, registration_.authSecret);
        EXPECT_TRUE(body.has_value());
        return std::string(body->begin(), body->end());
    }

    // Connector2's Message with these dictionary entries, from `from`.
    BusReply message(BusService& from, std::vector<std::pair<std::string, BusValue>> entries) {
        return from.callMethodAndWait({kApp,
                                       kConnectorPath,
                                       kConnector2,
                                       "Message",
                                       {BusValue::dictionary(std::move(entries))}},
                                      10s);
    }
    BusReply message(BusService& from, const std::string& body, const std::string& id) {
        return message(from, {{"token", BusValue::string(registration_.token)},
                              {"message", BusValue::bytes(body)},
                              {"id", BusValue::string(id)}});
    }
    std::vector<std::string> delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& line : log_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    orvil::testing::TempHome home_;
    orvil::testing::DesktopBus bus_{home_.path()};
    Registration registration_;
    std::unique_ptr<BusService> distributor_;
    std::unique_ptr<BusService> app_;
    std::shared_ptr<PushConnector> connector_;
    std::shared_ptr<DistributorOwner> owner_;

    std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<std::string> delivered_;
    std::vector<std::string> warnings_;
    int busy_ = 0;
    int unregistered_ = 0;
};

// A NameOwnerChanged that names the forger as the distributor, sent as a signal addressed to
// the connector (which the bus delivers whatever the match rules say), changes nothing: only
// the bus driver's own signal tells who owns the name.
TEST_F(PushBusTest, AForgedOwnerChangeDoesNotMakeAStrangerTheDistributor) {
    auto forger = connect();
    ASSERT_TRUE(forger->emitSignalTo(
        app_->uniqueName(), "/org/freedesktop/DBus", kBusDriver, "NameOwnerChanged",
        {BusValue::string(kDistributor), BusValue::string(distributor_->uniqueName()),
         BusValue::string(forger->uniqueName())}));
    // The bus keeps the order of one sender's messages: the call comes after the signal.
    const auto forged = message(*forger, sealed(R"({"msgId":"f"})"), "f1");
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().name, "org.freedesktop.DBus.Error.AccessDenied");
    const auto dropped = forger->callMethodAndWait(
        {kApp,
         kConnectorPath,
         kConnector2,
         "Unregistered",
         {BusValue::dictionary({{"token", BusValue::string(registration_.token)}})}},
        10s);
    EXPECT_FALSE(dropped);
    EXPECT_TRUE(connector_->isRegistered());

    // The real distributor is still the one.
    const auto real = message(*distributor_, sealed(R"({"msgId":"r"})"), "r1");
    ASSERT_TRUE(real) << real.error().name << ": " << real.error().message;
    EXPECT_EQ(delivered(), std::vector<std::string>{R"({"msgId":"r"})"});

    // The bus driver's own signal is followed: once the distributor leaves, it is not one.
    const std::string gone = distributor_->uniqueName();
    distributor_->stop();
    for (int i = 0; i < 10000 && owner_->is(gone); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(owner_->is(gone));
    auto newcomer = connect();
    const auto late = message(*newcomer, sealed("{}"), "n1");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().name, "org.freedesktop.DBus.Error.AccessDenied");
}

// Answered "busy", the message is redelivered and then taken, once; after that it is a
// duplicate, acknowledged without being delivered again.
TEST_F(PushBusTest, AMessageAnsweredBusyIsTakenWhenItComesAgain) {
    {
        std::lock_guard lock(mutex_);
        busy_ = 2;
    }
    const std::string body = sealed(R"({"msgId":"b"})");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto busy = message(*distributor_, body, "b1");
        ASSERT_FALSE(busy) << attempt;
        EXPECT_EQ(busy.error().message, "busy: deliver the message again later");
    }
    EXPECT_TRUE(delivered().empty());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto taken = message(*distributor_, body, "b1");
        ASSERT_TRUE(taken) << attempt << ": " << taken.error().message;
        ASSERT_EQ(taken->size(), 1u);
        EXPECT_EQ((*taken)[0].find("id")->text(), "b1");
    }
    EXPECT_EQ(delivered(), std::vector<std::string>{R"({"msgId":"b"})"});
    EXPECT_TRUE(logged("message b1 handled before"));
}

// The interface as it is written: "message" is ay and "id" is s; anything else is InvalidArgs.
// A stranger's call is refused before its body is read, and one over the bound from the
// distributor before it is copied.
TEST_F(PushBusTest, MessageArgumentsAreCheckedForTypeSenderAndSize) {
    const std::string body = sealed(R"({"msgId":"t"})");
    const auto token = BusValue::string(registration_.token);
    const struct {
        const char* name;
        std::vector<std::pair<std::string, BusValue>> entries;
    } wrong[] = {
        {"message as text", {{"token", token}, {"message", BusValue::string("{\"msgId\":1}")}}},
        {"id as a number",
         {{"token", token}, {"message", BusValue::bytes(body)}, {"id", BusValue::uint32(7)}}},
        {"no token", {{"message", BusValue::bytes(body)}}},
        {"token as bytes",
         {{"token", BusValue::bytes(registration_.token)}, {"message", BusValue::bytes(body)}}},
    };
    for (const auto& c : wrong) {
        const auto reply = message(*distributor_, c.entries);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().name, "org.freedesktop.DBus.Error.InvalidArgs")
            << c.name << ": " << reply.error().message;
    }
    EXPECT_TRUE(delivered().empty());

    auto stranger = connect();
    const auto strangers = message(*stranger, std::string(1 << 20, 'x'), "s1");
    ASSERT_FALSE(strangers);
    EXPECT_EQ(strangers.error().name, "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_TRUE(logged("Message ignored: not from the registered distributor"));

    const auto huge = message(*distributor_, std::string(20 * 1024, 'x'), "h1");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().name, "org.freedesktop.DBus.Error.LimitsExceeded");
    // One of 4096 bytes is read, and refused for not decrypting (acknowledged: it never will).
    EXPECT_TRUE(message(*distributor_, std::string(4096, 'x'), "h2"));
    EXPECT_TRUE(message(*distributor_, body, "ok"));
    EXPECT_EQ(delivered(), std::vector<std::string>{R"({"msgId":"t"})"});
}

// The handled ids that cannot be kept (a full disk, a folder in the file's place) are said, once
// until they can be again: after a restart, a message brought again would be shown twice.
TEST_F(PushBusTest, HandledIdsThatCannotBeKeptAreSaidOnce) {
    const fs::path handled = home_.path() / "Push" / "handled.json";
    fs::remove(handled);
    fs::create_directory(handled);
    EXPECT_TRUE(message(*distributor_, sealed(R"({"msgId":"k1"})"), "k1"));
    EXPECT_TRUE(message(*distributor_, sealed(R"({"msgId":"k2"})"), "k2"));
    EXPECT_EQ(delivered().size(), 2u);
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(warnings_.size(), 1u);
        EXPECT_THAT(warnings_[0], HasSubstr("handled.json"));
        EXPECT_THAT(warnings_[0], HasSubstr("may be shown again"));
    }
    fs::remove(handled);
    EXPECT_TRUE(message(*distributor_, sealed(R"({"msgId":"k3"})"), "k3"));
    EXPECT_TRUE(fs::is_regular_file(handled));
    fs::remove(handled);
    fs::create_directory(handled);
    EXPECT_TRUE(message(*distributor_, sealed(R"({"msgId":"k4"})"), "k4"));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(warnings_.size(), 2u) << "said again once it failed anew";
}

}  // namespace
}  // namespace orvil::program::push

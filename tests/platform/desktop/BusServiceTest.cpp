// A service and its callers on a private bus: two BusService connections, one exporting an
// object, the other calling it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "DesktopBus.h"
#include "TestSupport.h"
#include "platform/desktop/BusService.h"

namespace orvil::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = "org.example.Echo";
constexpr const char* kPath = "/org/example/Echo";
constexpr const char* kInterface = "org.example.Echo1";

// A folder of the test's own, removed afterwards.
fs::path makeFolder() {
    std::string pattern = (fs::temp_directory_path() / "orvil-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class BusServiceTest : public ::testing::Test {
  protected:
    BusServiceTest()
        : folder_(makeFolder()), bus_(std::make_unique<testing::DesktopBus>(folder_)) {}
    ~BusServiceTest() override {
        service_.reset();
        caller_.reset();
        bus_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::unique_ptr<BusService> connect(OnceFunction<void(std::string)> onDisconnected = nullptr) {
        auto service = BusService::connect({bus_->address(), std::move(onDisconnected)});
        EXPECT_TRUE(service) << (service ? "" : service.error());
        return service ? std::move(service).value() : nullptr;
    }

    // Serves `methods` at kPath under kName.
    void serve(std::vector<BusMethod> methods) {
        service_ = connect();
        ASSERT_TRUE(service_);
        ASSERT_TRUE(service_->exportObject({kPath, {{kInterface, std::move(methods), {}}}}));
        ASSERT_TRUE(service_->requestName(kName));
        caller_ = connect();
        ASSERT_TRUE(caller_);
    }

    BusReply call(const std::string& member, std::vector<BusValue> arguments,
                  std::chrono::milliseconds timeout = 10s,
                  const std::string& interface = kInterface) {
        return caller_->callMethodAndWait({kName, kPath, interface, member, std::move(arguments)},
                                          timeout);
    }

    fs::path folder_;
    std::unique_ptr<testing::DesktopBus> bus_;
    std::unique_ptr<BusService> service_;
    std::unique_ptr<BusService> caller_;
};

BusMethod echo() {
    return {"Echo", {{"value", "v"}}, {{"value", "v"}, {"sender", "s"}}, [](BusCall call) {
                auto value = call.arguments()[0];
                const auto sender = call.sender();
                std::move(call).reply({std::move(value), BusValue::string(sender)});
            }};
}

TEST_F(BusServiceTest, ValuesOfEveryKindGoThereAndBackWithTheCallersUniqueName) {
    serve({echo()});
    const std::vector<BusValue> values{
        BusValue::string("naïve text"),
        BusValue::bytes(std::string("\0\x01\xff", 3)),
        BusValue::boolean(true),
        BusValue::uint32(4000000000u),
        BusValue::int64(-5),
        BusValue::uint64(UINT64_MAX),
        BusValue::number(0.75),
        BusValue::objectPath("/a/b"),
        BusValue::dictionary({{"token", BusValue::string("t")},
                              {"message", BusValue::bytes("body")},
                              {"count", BusValue::int32(3)}}),
        // A KRunner match list: a(sssida{sv}), and an empty array of dictionaries.
        BusValue::array("(sssida{sv})",
                        {BusValue::structure({BusValue::string("id"), BusValue::string("text"),
                                              BusValue::string("icon"), BusValue::int32(100),
                                              BusValue::number(1.0), BusValue::dictionary({})})}),
        BusValue::array("a{sv}", {}),
    };
    for (const auto& value : values) {
        const auto reply = call("Echo", {BusValue::variant(value)});
        ASSERT_TRUE(reply) << value.signature() << ": " << reply.error().message;
        ASSERT_EQ(reply->size(), 2u);
        EXPECT_EQ((*reply)[0].unwrapped(), value) << value.signature();
        EXPECT_EQ((*reply)[1].text(), caller_->uniqueName());
    }
    const auto dictionary = values[8];
    EXPECT_EQ(dictionary.find("token")->text(), "t");
    EXPECT_EQ(dictionary.find("count")->integer(), 3);
    EXPECT_EQ(dictionary.find("missing"), nullptr);
}

TEST_F(BusServiceTest, AHeldCallIsAnsweredLaterWhileOtherCallsAreAnsweredAtOnce) {
    std::promise<void> quickAnswered;
    auto answeredFuture = quickAnswered.get_future().share();
    std::thread worker;
    serve({{"Slow",
            {},
            {{"text", "s"}},
            [&](BusCall call) {
                worker = std::thread([call = std::move(call), answeredFuture]() mutable {
                    answeredFuture.wait();  // only after the quick call had its answer
                    std::move(call).reply({BusValue::string("slow")});
                });
            }},
           {"Quick", {}, {{"text", "s"}}, [](BusCall call) {
                std::move(call).reply({BusValue::string("quick")});
            }}});
    testing::Eventually<BusReply> slow;
    caller_->callMethod({kName, kPath, kInterface, "Slow", {}}, 10s,
                        [&](BusReply reply) { slow.set(std::move(reply)); });
    const auto quick = call("Quick", {});
    ASSERT_TRUE(quick);
    EXPECT_EQ((*quick)[0].text(), "quick");
    EXPECT_FALSE(slow.wait(0ms));
    quickAnswered.set_value();
    const auto late = slow.wait();
    ASSERT_TRUE(late && *late);
    EXPECT_EQ((**late)[0].text(), "slow");
    worker.join();
}

TEST_F(BusServiceTest, BadCallsGetErrorsAndTheServiceGoesOn) {
    std::optional<BusCall> kept;
    serve({echo(),
           {"Refuse",
            {{"text", "s"}},
            {},
            [](BusCall call) {
                std::move(call).fail({bus_errors::kInvalidArgs, "the text is empty"});
            }},
           {"Drop", {}, {}, [](BusCall) {}},
           {"WrongReply",
            {},
            {{"n", "u"}},
            [](BusCall call) { std::move(call).reply({BusValue::string("not a number")}); }},
           {"Keep", {}, {}, [&](BusCall call) { kept.emplace(std::move(call)); }}});
    struct Case {
        std::string member;
        std::vector<BusValue> arguments;
        std::string interface;
        std::string error;
        std::string message;
    };
    const std::vector<Case> cases{
        {"Refuse",
         {BusValue::string("")},
         kInterface,
         bus_errors::kInvalidArgs,
         "the text is empty"},
        {"Refuse",
         {BusValue::uint32(1)},
         kInterface,
         bus_errors::kInvalidArgs,
         "Refuse takes (s), not (u)"},
        {"Refuse", {}, kInterface, bus_errors::kInvalidArgs, "Refuse takes (s), not ()"},
        {"Missing",
         {},
         kInterface,
         bus_errors::kUnknownMethod,
         "no method Missing at /org/example/Echo"},
        {"Echo",
         {},
         "org.example.Other",
         bus_errors::kUnknownInterface,
         "no interface org.example.Other at /org/example/Echo"},
        {"Drop", {}, kInterface, bus_errors::kFailed, "the service dropped the call"},
        {"WrongReply", {}, kInterface, bus_errors::kFailed, "the service built a wrong reply"},
        {"Keep", {}, kInterface, "org.freedesktop.DBus.Error.NoReply", ""},  // timed out
    };
    for (const auto& c : cases) {
        const auto reply =
            call(c.member, c.arguments, c.member == "Keep" ? 50ms : 10s, c.interface);
        ASSERT_FALSE(reply) << c.member;
        EXPECT_EQ(reply.error().name, c.error) << c.member;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.error().message, c.message) << c.member;
        }
        const auto after = call("Echo", {BusValue::variant(BusValue::string("still here"))});
        ASSERT_TRUE(after) << "after " << c.member;
    }
}

// The sender and the size are looked at before the arguments are read: a refused caller never
// reaches the handler, and a call over the bound is refused before more than the bound is copied.
TEST_F(BusServiceTest, SendersAndSizesAreCheckedBeforeTheHandler) {
    std::atomic<int> handled{0};
    std::mutex mutex;
    std::string allowed;
    BusMethod take{"Take", {{"data", "ay"}, {"note", "s"}}, {}, [&](BusCall call) {
                       ++handled;
                       std::move(call).reply({});
                   }};
    take.maxArgumentBytes = 4096;
    take.admit = [&](const std::string& sender) -> std::optional<BusError> {
        std::lock_guard lock(mutex);
        if (sender == allowed) return std::nullopt;
        return BusError{bus_errors::kAccessDenied, "not you"};
    };
    serve({take});
    auto stranger = connect();
    ASSERT_TRUE(stranger);
    {
        std::lock_guard lock(mutex);
        allowed = caller_->uniqueName();
    }

    const std::string huge(1 << 20, 'x');
    const auto strangers = stranger->callMethodAndWait(
        {kName, kPath, kInterface, "Take", {BusValue::bytes(huge), BusValue::string("")}}, 10s);
    ASSERT_FALSE(strangers);
    EXPECT_EQ(strangers.error().name, bus_errors::kAccessDenied);
    EXPECT_EQ(strangers.error().message, "not you");

    const struct {
        std::size_t bytes;
        std::size_t note;
        bool taken;
    } cases[] = {{4096 - 16, 0, true}, {4096 - 16, 1, false}, {1 << 20, 0, false}};
    for (const auto& c : cases) {
        const auto reply = call("Take", {BusValue::bytes(std::string(c.bytes, 'y')),
                                         BusValue::string(std::string(c.note, 'n'))});
        EXPECT_EQ(reply.has_value(), c.taken) << c.bytes << " + " << c.note;
        if (!reply) {
            EXPECT_EQ(reply.error().name, bus_errors::kLimitsExceeded);
            EXPECT_EQ(reply.error().message, "the arguments take more than 4096 bytes");
        }
    }
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(BusServiceTest, IntrospectionDescribesTheMethods) {
    serve({echo()});
    const auto reply = call("Introspect", {}, 10s, "org.freedesktop.DBus.Introspectable");
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string xml = (*reply)[0].text();
    EXPECT_NE(xml.find("<interface name=\"org.example.Echo1\">\n"
                       "    <method name=\"Echo\">\n"
                       "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
                       "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
                       "      <arg name=\"sender\" type=\"s\" direction=\"out\"/>\n"),
              std::string::npos)
        << xml;
}

TEST_F(BusServiceTest, ATakenNameFailsClearly) {
    serve({echo()});
    const auto second = caller_->requestName(kName);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              std::string("the bus name ") + kName + " is already taken: is another one running?");
    EXPECT_FALSE(caller_->requestName("not a name"));
}

TEST_F(BusServiceTest, SignalsReachSubscribersWithTheSendersUniqueName) {
    serve({echo()});
    testing::Eventually<BusSignal> received;
    const auto id = caller_->subscribe({kName, kPath, kInterface, "Changed"},
                                       [&](const BusSignal& signal) { received.set(signal); });
    ASSERT_TRUE(id);
    // The match is in place once a call made after it returns: the bus keeps their order.
    ASSERT_TRUE(call("Echo", {BusValue::variant(BusValue::string("sync"))}));
    EXPECT_TRUE(service_->emitSignal(kPath, kInterface, "Changed", {BusValue::string("now")}));
    const auto signal = received.wait();
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->sender, service_->uniqueName());
    EXPECT_EQ(signal->member, "Changed");
    ASSERT_EQ(signal->arguments.size(), 1u);
    EXPECT_EQ(signal->arguments[0].text(), "now");
    EXPECT_FALSE(service_->emitSignal(kPath, kInterface, "not-a-member", {}));
    EXPECT_FALSE(caller_->subscribe({"it's", "", "", ""}, [](const BusSignal&) {}));
}

// A signal addressed to a subscriber reaches it whatever its match rule says; one that names
// the bus driver as its sender is then taken only from the bus driver itself.
TEST_F(BusServiceTest, ASignalInTheBusDriversNameIsTakenOnlyFromIt) {
    serve({echo()});
    // Shared with the handler, which may still run for a late signal after the test's end.
    struct Seen {
        std::mutex mutex;
        std::vector<BusSignal> signals;
        testing::Eventually<bool> real;
    };
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(caller_->subscribe({"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged"},
                                   [seen](const BusSignal& signal) {
                                       std::lock_guard lock(seen->mutex);
                                       seen->signals.push_back(signal);
                                       if (signal.arguments.size() == 3 &&
                                           signal.arguments[0].text() == "org.example.Late")
                                           seen->real.set(true);
                                   }));
    ASSERT_TRUE(call("Echo", {BusValue::variant(BusValue::string("sync"))}));
    // Forged, addressed to the subscriber, then a real change of the bus driver's.
    ASSERT_TRUE(service_->emitSignalTo(
        caller_->uniqueName(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        {BusValue::string("org.example.Forged"), BusValue::string(""),
         BusValue::string(service_->uniqueName())}));
    ASSERT_TRUE(call("Echo", {BusValue::variant(BusValue::string("after the forged one"))}));
    ASSERT_TRUE(service_->requestName("org.example.Late"));
    ASSERT_TRUE(seen->real.wait());
    std::lock_guard lock(seen->mutex);
    for (const auto& signal : seen->signals) {
        EXPECT_EQ(signal.sender, "org.freedesktop.DBus");
        EXPECT_NE(signal.arguments.at(0).text(), "org.example.Forged");
    }
}

TEST_F(BusServiceTest, StopAnswersHeldCallsAndLaterCallsFailAtOnce) {
    std::promise<void> held;
    std::optional<BusCall> kept;
    serve({{"Keep", {}, {}, [&](BusCall call) {
                kept.emplace(std::move(call));
                held.set_value();
            }}});
    testing::Eventually<BusReply> reply;
    caller_->callMethod({kName, kPath, kInterface, "Keep", {}}, 10s,
                        [&](BusReply r) { reply.set(std::move(r)); });
    held.get_future().wait();
    service_->stop();
    const auto answered = reply.wait();
    ASSERT_TRUE(answered);
    ASSERT_FALSE(*answered);
    EXPECT_EQ(answered->error().message, "the service stopped before answering");
    std::move(*kept).reply({});  // too late: dropped, not a crash
    caller_->stop();
    const auto after = call("Keep", {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().name, "org.freedesktop.DBus.Error.Disconnected");
}

TEST_F(BusServiceTest, ALostBusIsReported) {
    testing::Eventually<std::string> lost;
    service_ = connect([&](std::string why) { lost.set(std::move(why)); });
    ASSERT_TRUE(service_);
    bus_.reset();
    const auto why = lost.wait();
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("the D-Bus connection was lost"), std::string::npos) << *why;
}

}  // namespace
}  // namespace orvil::platform

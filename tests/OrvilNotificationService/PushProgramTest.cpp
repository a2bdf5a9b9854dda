// OrvilNotificationService as a UnifiedPush connector on a private session bus: registering with
// a stand-in distributor, and the whole chain from orvil-backend's push sender through a
// stand-in push service and the distributor to the arrival report and the desktop notification.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "DesktopBus.h"
#include "DistributorStandIn.h"
#include "LoopbackServer.h"
#include "MediaFiles.h"
#include "PushServiceStandIn.h"
#include "TestSupport.h"
#include "crypto/WebPush.h"
#include "orvil-backend/Backend.h"
#include "platform/desktop/BusService.h"
#include "platform/storage/Config.h"
#include "platform/value/Value.h"

namespace orvil::testing {
namespace {

namespace fs = std::filesystem;
namespace webpush = crypto::webpush;
using nlohmann::json;
using platform::BusValue;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kBusName = "com.kelmo.orvil.OrvilNotificationService";
constexpr std::chrono::seconds kLimit{30};

DistributorStandIn::Options named(std::string name, bool v1Only = false,
                                  std::string refuseWith = "") {
    DistributorStandIn::Options options;
    options.name = std::move(name);
    options.v1Only = v1Only;
    options.refuseWith = std::move(refuseWith);
    return options;
}

json parse(const std::string& line) {
    return json::parse(line, nullptr, false);
}

class PushProgramTest : public ::testing::Test {
  protected:
    PushProgramTest() : bus_(folder("bus")) {}

    fs::path folder(const std::string& name) {
        const fs::path dir = home_.path() / name;
        fs::create_directories(dir);
        return dir;
    }

    std::map<std::string, std::string> environment() {
        return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                {"ORVIL_HOME", (home_.path() / "orvil").string()},
                {"XDG_CACHE_HOME", folder("cache").string()},
                {"TMPDIR", folder("tmp").string()},
                {"UNIFIEDPUSH_DISTRIBUTOR", ""},
                {"ORVIL_DEBUG_LOG", "1"},
                {"ORVIL_EXIT_GRACE_SECONDS", "5"}};
    }

    ChildProcess::Exit run(const std::vector<std::string>& arguments,
                           std::map<std::string, std::string> extra = {}) {
        auto env = environment();
        for (auto& [key, value] : extra) env[key] = value;
        return runProgram(ORVIL_NOTIFICATION_SERVICE_PROGRAM, arguments, env, "", kLimit);
    }

    std::unique_ptr<DistributorStandIn> distributor(DistributorStandIn::Options options) {
        options.address = bus_.address();
        if (options.endpointBase.empty()) options.endpointBase = pushService_.endpoint("");
        return std::make_unique<DistributorStandIn>(options);
    }

    // Registers with the one distributor there is; the subscription printed.
    json registerApp() {
        const auto registered = run({"push", "register"});
        EXPECT_EQ(registered.status, 0) << registered.err;
        return parse(registered.out);
    }

    std::unique_ptr<ChildProcess> serve(std::vector<std::string> extra = {},
                                        std::map<std::string, std::string> env = {}) {
        std::vector<std::string> arguments{"push", "serve"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto all = environment();
        for (auto& [key, value] : env) all[key] = value;
        return std::make_unique<ChildProcess>(ORVIL_NOTIFICATION_SERVICE_PROGRAM, arguments, all);
    }

    TempHome home_;
    DesktopBus bus_;
    // What the push service does with a message it took: hand it to the distributor.
    void deliverPushesThrough(DistributorStandIn& standIn) {
        std::lock_guard lock(onPushMutex_);
        onPush_ = [&standIn](const PushServiceStandIn::Message& message) {
            standIn.deliver(message.resource, std::string(message.body.begin(), message.body.end()),
                            message.id);
        };
    }

    std::mutex onPushMutex_;
    std::function<void(const PushServiceStandIn::Message&)> onPush_;
    PushServiceStandIn pushService_{[this](const PushServiceStandIn::Message& message) {
        std::lock_guard lock(onPushMutex_);
        if (onPush_) onPush_(message);
    }};
};

TEST_F(PushProgramTest, RegisterNeedsOneDistributorOrANamedOne) {
    auto none = run({"push", "register"});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("no UnifiedPush distributor"));

    auto a = distributor(named("alpha"));
    auto b = distributor(named("beta"));
    auto several = run({"push", "register"});
    EXPECT_EQ(several.status, 1);
    EXPECT_THAT(several.err, HasSubstr("alpha, beta"));
    EXPECT_THAT(several.err, HasSubstr("--distributor"));

    auto unknown = run({"push", "register", "--distributor", "gamma"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("alpha, beta"));

    auto chosen = run({"push", "register"}, {{"UNIFIEDPUSH_DISTRIBUTOR", "beta"}});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_TRUE(a->registrations().empty());
    ASSERT_EQ(b->registrations().size(), 1u);
    EXPECT_EQ(b->registrations()[0].service, kBusName);
    EXPECT_EQ(b->registrations()[0].version, 2);

    // The option wins over the environment; a new distributor means a new token.
    auto optioned =
        run({"push", "register", "--distributor", "alpha"}, {{"UNIFIEDPUSH_DISTRIBUTOR", "beta"}});
    ASSERT_EQ(optioned.status, 0) << optioned.err;
    ASSERT_EQ(a->registrations().size(), 1u);
    EXPECT_NE(a->registrations()[0].token, b->registrations()[0].token);
}

TEST_F(PushProgramTest, RegisterPrintsTheSubscriptionWhichIsKeptForLater) {
    auto standIn = distributor(named("standin"));
    const json subscription = registerApp();
    ASSERT_TRUE(subscription.is_object());
    ASSERT_EQ(standIn->registrations().size(), 1u);
    const auto registration = standIn->registrations()[0];
    EXPECT_EQ(subscription["endpoint"], pushService_.endpoint(registration.resource));
    EXPECT_EQ(webpush::base64UrlDecode(subscription["keys"]["p256dh"].get<std::string>())->size(),
              65u);
    EXPECT_EQ(webpush::base64UrlDecode(subscription["keys"]["auth"].get<std::string>())->size(),
              16u);

    // Without any bus.
    auto stored =
        run({"push", "subscription"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(parse(stored.out), subscription);

    // Registering again keeps the token and the keys.
    EXPECT_EQ(registerApp(), subscription);
    ASSERT_EQ(standIn->registrations().size(), 2u);
    EXPECT_EQ(standIn->registrations()[1].token, registration.token);

    auto unregistered = run({"push", "unregister"});
    ASSERT_EQ(unregistered.status, 0) << unregistered.err;
    ASSERT_TRUE(standIn->waitUnregisters(1, kLimit));
    EXPECT_EQ(standIn->unregisteredTokens()[0], registration.token);
    auto gone = run({"push", "subscription"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_THAT(gone.err, HasSubstr("not registered"));
}

TEST_F(PushProgramTest, ARefusalPrintsTheDistributorsReason) {
    for (const bool v1Only : {false, true}) {
        auto standIn = distributor(named(v1Only ? "old" : "new", v1Only, "ACTION_REQUIRED"));
        auto refused = run({"push", "register"});
        EXPECT_EQ(refused.status, 1) << v1Only;
        EXPECT_THAT(refused.err, HasSubstr("refused the registration: ACTION_REQUIRED")) << v1Only;
    }
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Registered with one distributor, a registration with another that refuses changes nothing:
// the old one is kept as it was and its distributor is not told. A switch that works drops
// the old registration only once the new distributor has taken it.
TEST_F(PushProgramTest, ARefusedRegistrationKeepsTheWorkingOne) {
    auto alpha = distributor(named("alpha"));
    auto beta = distributor(named("beta", false, "ACTION_REQUIRED"));
    const auto first = run({"push", "register", "--distributor", "alpha"});
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path stored = home_.path() / "orvil/Push/registration.json";
    const std::string before = fileText(stored);

    const auto refused = run({"push", "register", "--distributor", "beta"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("refused the registration: ACTION_REQUIRED"));
    EXPECT_EQ(fileText(stored), before);
    EXPECT_EQ(run({"push", "subscription"}).out, first.out);
    EXPECT_TRUE(alpha->unregisteredTokens().empty());

    auto gamma = distributor(named("gamma"));
    const auto switched = run({"push", "register", "--distributor", "gamma"});
    ASSERT_EQ(switched.status, 0) << switched.err;
    ASSERT_EQ(gamma->registrations().size(), 1u);
    ASSERT_TRUE(alpha->waitUnregisters(1, kLimit));
    EXPECT_EQ(alpha->unregisteredTokens()[0], alpha->registrations()[0].token);
    EXPECT_NE(parse(switched.out), parse(first.out));
    EXPECT_EQ(run({"push", "subscription"}).out, switched.out);
}

// A registration that cannot be stored is a failure, said, with nothing printed: the endpoint
// an application server would get could not be used after this run.
TEST_F(PushProgramTest, RegisterFailsWhenTheRegistrationCannotBeStored) {
    auto standIn = distributor(named("standin"));
    const fs::path push = home_.path() / "orvil/Push";
    fs::create_directories(push);
    fs::permissions(push, fs::perms::owner_all);
    fs::create_directory(push / ".registration.json.tmp");  // in the temporary file's way
    const auto registered = run({"push", "register"});
    EXPECT_EQ(registered.status, 1);
    EXPECT_EQ(registered.out, "");
    EXPECT_THAT(registered.err, HasSubstr("cannot be stored"));
    // The distributor is told to drop what nobody can decrypt for.
    ASSERT_TRUE(standIn->waitUnregisters(1, kLimit));
    EXPECT_EQ(standIn->unregisteredTokens()[0], standIn->registrations().at(0).token);
    EXPECT_EQ(run({"push", "subscription"}).status, 1);
}

TEST_F(PushProgramTest, StoreProblemsAreSaidPlainly) {
    auto standIn = distributor(named("standin"));
    const fs::path orvil = home_.path() / "orvil";
    const fs::path push = orvil / "Push";

    // A second register while one runs (it holds the lock).
    ASSERT_EQ(registerApp().is_object(), true);
    {
        const int lock = ::open((push / ".register.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        const auto second = run({"push", "register"});
        ::close(lock);
        EXPECT_EQ(second.status, 1);
        EXPECT_THAT(second.err, HasSubstr("another `push register` is running"));
    }

    // A registration open to others is tightened, and that is said.
    fs::permissions(push / "registration.json", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    const auto open = run({"push", "subscription"});
    EXPECT_EQ(open.status, 0) << open.err;
    EXPECT_THAT(open.err, HasSubstr("was open to other users (mode 0644); it is 0600 now"));
    EXPECT_EQ(fs::status(push / "registration.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A FIFO in the registration's place is not waited on.
    fs::rename(push / "registration.json", orvil / "kept.json");
    ASSERT_EQ(::mkfifo((push / "registration.json").c_str(), 0600), 0);
    const auto fifo = run({"push", "subscription"});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_THAT(fifo.err, HasSubstr("registration.json is not a regular file"));
    fs::remove(push / "registration.json");

    // A link in the folder's place.
    fs::rename(push, orvil / "real");
    fs::create_directory_symlink(orvil / "real", push);
    const auto linked = run({"push", "subscription"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_THAT(linked.err, HasSubstr("Push is a symbolic link"));
}

// The whole chain, with the checks a connector owes the messages that reach it.
class PushChainTest : public PushProgramTest {
  protected:
    void SetUp() override {
        std::ofstream(folder("media") / "pic.png", std::ios::binary) << decodablePngBytes();
        backend::Backend::Options options;
        options.dataDir = folder("backend");
        options.mediaDir = folder("media");
        options.logRejections = false;
        backend_ = std::make_unique<backend::Backend>(options);
        const auto port = backend_->start();
        ASSERT_TRUE(port) << port.error();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
        client_->set_read_timeout(kLimit);
        bus_.startNotificationServer({"body", "body-markup", "icon-static"});
    }

    std::map<std::string, std::string> chainEnvironment() const {
        return {{platform::config::kPushBaseUrl, backend_->baseUrl()}};
    }

    // Sends `payload` through the backend; the push service's status.
    int send(const json& subscription, const json& payload) {
        auto result = client_->Post(
            "/admin/push", json{{"subscription", subscription}, {"payload", payload}}.dump(),
            "application/json");
        return result ? result->status : -1;
    }

    json payload(const std::string& msgId) const {
        return {{"aps",
                 {{"alert", {{"title", "Push " + msgId}, {"body", "b"}}}, {"mutable-content", 1}}},
                {"msgId", msgId},
                {"picUrl", backend_->baseUrl() + "media/pic.png"}};
    }

    std::size_t reportsFor(const std::string& msgId) const {
        std::size_t count = 0;
        const json seen = backend_->inspect();
        for (const auto& entry : seen["pushReports"])
            if (entry["report"]["msgId"] == msgId) ++count;
        return count;
    }
    // Reports go out after the content is shown: waits (bounded) until `msgId` has `count`.
    bool waitReports(const std::string& msgId, std::size_t count) const {
        for (auto until = std::chrono::steady_clock::now() + kLimit;
             std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            if (reportsFor(msgId) >= count) return true;
        }
        return false;
    }

    std::unique_ptr<backend::Backend> backend_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(PushChainTest, APushFromTheBackendIsReportedShownAndHandledOnce) {
    auto standIn = distributor(named("standin"));
    deliverPushesThrough(*standIn);
    const json subscription = registerApp();
    auto serving = serve({"--show"}, chainEnvironment());
    // At its start it registers again, with the same token.
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    EXPECT_EQ(standIn->registrations()[1].token, standIn->registrations()[0].token);

    ASSERT_EQ(send(subscription, payload("m-1")), 201);
    const auto line = serving->readStdoutLine(kLimit);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(parse(*line)["title"], "Push m-1");
    ASSERT_TRUE(standIn->waitDeliveries(1, kLimit));
    const auto delivered = standIn->deliveries()[0];
    EXPECT_TRUE(delivered.acknowledged) << delivered.error;
    EXPECT_EQ(delivered.answeredId, "m1");  // the push service's message id, acknowledged
    EXPECT_TRUE(waitReports("m-1", 1));

    // The same message again (a redelivery) is acknowledged and not handled again.
    const auto first = pushService_.taken()[0];
    standIn->deliver(first.resource, std::string(first.body.begin(), first.body.end()), first.id);
    ASSERT_TRUE(standIn->waitDeliveries(2, kLimit));
    EXPECT_TRUE(standIn->deliveries()[1].acknowledged);
    EXPECT_EQ(standIn->deliveries()[1].answeredId, "m1");

    // The next push still comes through, and its line is the next one: no line came between.
    ASSERT_EQ(send(subscription, payload("m-2")), 201);
    const auto second = serving->readStdoutLine(kLimit);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(parse(*second)["title"], "Push m-2");
    EXPECT_TRUE(waitReports("m-2", 1));
    EXPECT_EQ(reportsFor("m-1"), 1u);

    serving->signal(SIGTERM);
    const auto ended = serving->waitKeepingStdin(kLimit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 128 + SIGTERM);
    EXPECT_THAT(ended->err, HasSubstr("message m1 handled before"));
    EXPECT_EQ(reportsFor("m-1"), 1u);

    // Each push was shown with its picture: its text first, then the picture in its place.
    const auto calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 4u);
    std::size_t pictures = 0;
    for (const auto& call : calls) {
        const platform::Value* picture = (*call.asArray())[6].find("image-path");
        if (picture == nullptr) continue;
        ++pictures;
        EXPECT_THAT(*picture->asString(), HasSubstr(".png"));
        EXPECT_NE((*call.asArray())[1], platform::Value(0)) << "in place of the text";
    }
    EXPECT_EQ(pictures, 2u);
}

TEST_F(PushChainTest, StrangersUnknownTokensAndBadBodiesAreIgnoredAndUnregisteredEndsIt) {
    auto standIn = distributor(named("standin"));
    deliverPushesThrough(*standIn);
    registerApp();
    auto serving = serve({}, chainEnvironment());
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    const auto registration = standIn->registrations()[0];
    const json subscription = parse(run({"push", "subscription"}).out);
    const auto p256dh =
        *webpush::base64UrlDecode(subscription["keys"]["p256dh"].get<std::string>());
    const auto auth = *webpush::base64UrlDecode(subscription["keys"]["auth"].get<std::string>());
    const std::string text = payload("m-9").dump();
    const auto body = *webpush::encrypt(webpush::Bytes(text.begin(), text.end()), p256dh, auth);

    // A stranger on the bus, with the right token and a good body.
    auto stranger = platform::BusService::connect({bus_.address(), nullptr});
    ASSERT_TRUE(stranger);
    const auto strangerReply = (*stranger)->callMethodAndWait(
        {kBusName,
         "/org/unifiedpush/Connector",
         "org.unifiedpush.Connector2",
         "Message",
         {BusValue::dictionary({{"token", BusValue::string(registration.token)},
                                {"message", BusValue::bytes(std::string(body.begin(), body.end()))},
                                {"id", BusValue::string("s1")}})}},
        kLimit);
    ASSERT_FALSE(strangerReply);
    EXPECT_EQ(strangerReply.error().name, "org.freedesktop.DBus.Error.AccessDenied");

    // The distributor, with a token that is not ours, and with a body that does not decrypt.
    webpush::Bytes altered = body;
    altered[100] ^= 1;
    ASSERT_EQ(send(subscription, payload("warm-up")), 201);  // the stand-in knows the resource
    standIn->deliver(registration.resource, std::string(altered.begin(), altered.end()), "bad");
    ASSERT_TRUE(standIn->waitDeliveries(2, kLimit));
    EXPECT_TRUE(standIn->deliveries()[1].acknowledged) << "a bad body is dropped, not retried";
    standIn->deliver(registration.resource, std::string(body.begin(), body.end()), "u1",
                     std::string("0b5e6b4e-0000-4000-8000-000000000000"));
    ASSERT_TRUE(standIn->waitDeliveries(3, kLimit));
    EXPECT_FALSE(standIn->deliveries()[2].acknowledged);
    EXPECT_THAT(standIn->deliveries()[2].error, HasSubstr("unknown token"));

    ASSERT_TRUE(serving->readStdoutLine(kLimit).has_value());  // warm-up only
    EXPECT_TRUE(standIn->unregisterApp(registration.token));
    const auto ended = serving->wait(kLimit);
    ASSERT_TRUE(ended.has_value()) << "Unregistered ends the service";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_EQ(ended->out, "") << "nothing but the warm-up was handled";
    EXPECT_THAT(ended->err, HasSubstr("Message ignored: not from the registered distributor"));
    EXPECT_THAT(ended->err, HasSubstr("message bad refused: does not decrypt"));
    EXPECT_THAT(ended->err, HasSubstr("Message ignored: unknown token"));
    EXPECT_THAT(ended->err, HasSubstr("the distributor unregistered this app"));
    EXPECT_EQ(reportsFor("m-9"), 0u);
    EXPECT_EQ(run({"push", "subscription"}).status, 1);
}

TEST_F(PushChainTest, AVersion1OnlyDistributorWorksTheSameWay) {
    auto standIn = distributor(named("old", true));
    deliverPushesThrough(*standIn);
    const json subscription = registerApp();
    ASSERT_EQ(standIn->registrations().at(0).version, 1);
    auto serving = serve({"--exit-when-idle", "0.5"}, chainEnvironment());
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    ASSERT_EQ(send(subscription, payload("v1")), 201);
    const auto line = serving->readStdoutLine(kLimit);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(parse(*line)["title"], "Push v1");
    ASSERT_TRUE(standIn->waitDeliveries(1, kLimit));
    EXPECT_TRUE(standIn->deliveries()[0].acknowledged) << standIn->deliveries()[0].error;
    // Idle for half a second after that: it ends by itself.
    const auto ended = serving->waitKeepingStdin(kLimit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_TRUE(waitReports("v1", 1));
}

// Four pushes whose pictures hang hold the service up; the messages that then find no room
// are answered "busy", and each is taken when the distributor brings it again: every message
// is printed once and reported once.
TEST_F(PushChainTest, MessagesAnsweredBusyAreHandledWhenTheyComeAgain) {
    LoopbackServer pictures;
    pictures->Get("/hang.png", [&pictures](const httplib::Request&, httplib::Response& res) {
        pictures.gate.hold();
        res.set_content(pngBytes(), "image/png");
    });
    pictures.start();
    auto standIn = distributor(named("standin"));
    const json subscription = registerApp();
    auto serving = serve({}, chainEnvironment());
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    const std::string resource = standIn->registrations()[0].resource;
    const auto p256dh =
        *webpush::base64UrlDecode(subscription["keys"]["p256dh"].get<std::string>());
    const auto auth = *webpush::base64UrlDecode(subscription["keys"]["auth"].get<std::string>());
    const auto sealed = [&](int i) {
        json push = payload("p-" + std::to_string(i));
        if (i < 4)
            push["picUrl"] = pictures.url("/hang.png");
        else
            push.erase("picUrl");
        const std::string text = push.dump();
        const auto body = *webpush::encrypt(webpush::Bytes(text.begin(), text.end()), p256dh, auth);
        return std::string(body.begin(), body.end());
    };
    constexpr int kPushes = 140;
    std::vector<std::string> bodies;
    for (int i = 0; i < kPushes; ++i) bodies.push_back(sealed(i));
    const auto idOf = [](int i) { return "id-" + std::to_string(i); };

    // One at a time, as the answers come (the bus bounds the calls one connection has waiting).
    std::size_t answered = 0;
    const auto deliver = [&](int i) {
        ASSERT_TRUE(standIn->deliver(resource, bodies[i], idOf(i)));
        ASSERT_TRUE(standIn->waitDeliveries(++answered, kLimit));
    };
    for (int i = 0; i < 4; ++i) deliver(i);
    ASSERT_TRUE(pictures.gate.waitArrivals(4, kLimit));
    for (int i = 4; i < kPushes; ++i) deliver(i);
    std::vector<int> busy;
    for (const auto& delivery : standIn->deliveries()) {
        if (!delivery.acknowledged) {
            EXPECT_THAT(delivery.error, HasSubstr("busy: deliver the message again later"));
            busy.push_back(std::stoi(delivery.id.substr(3)));
        }
    }
    EXPECT_FALSE(busy.empty()) << "the service never had to say busy";
    pictures.gate.open();

    // As a distributor does: again, until each was acknowledged.
    for (int round = 0; round < 50 && !busy.empty(); ++round) {
        const std::size_t before = answered;
        for (const int i : busy) deliver(i);
        const auto all = standIn->deliveries();
        busy.clear();
        for (std::size_t k = before; k < answered; ++k) {
            if (!all[k].acknowledged) busy.push_back(std::stoi(all[k].id.substr(3)));
        }
    }
    EXPECT_TRUE(busy.empty());
    std::multiset<std::string> titles;
    for (int line = 0; line < kPushes; ++line) {
        const auto printed = serving->readStdoutLine(kLimit);
        ASSERT_TRUE(printed.has_value()) << "only " << line << " lines";
        titles.insert(parse(*printed)["title"].get<std::string>());
    }
    for (int i = 0; i < kPushes; ++i) {
        EXPECT_EQ(titles.count("Push p-" + std::to_string(i)), 1u) << i;
        EXPECT_TRUE(waitReports("p-" + std::to_string(i), 1)) << i;
    }
    serving->signal(SIGTERM);
    const auto ended = serving->waitKeepingStdin(kLimit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->out, "") << "no line twice";
    for (int i = 0; i < kPushes; ++i) EXPECT_EQ(reportsFor("p-" + std::to_string(i)), 1u) << i;
}

// A message acknowledged while every service was at work waits its turn; a SIGTERM then still
// gives it its line: the distributor dropped it once it was acknowledged, and its id is
// remembered, so nothing would bring it back.
TEST_F(PushChainTest, MessagesAcknowledgedBeforeASignalAreStillHandled) {
    LoopbackServer pictures;
    pictures->Get("/hang.png", [&pictures](const httplib::Request&, httplib::Response& res) {
        pictures.gate.hold();
        res.set_content(pngBytes(), "image/png");
    });
    pictures.start();
    auto standIn = distributor(named("standin"));
    const json subscription = registerApp();
    auto env = chainEnvironment();
    env["ORVIL_EXIT_GRACE_SECONDS"] = "0.3";  // the hanging pictures are given up after it
    auto serving = serve({}, env);
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    const std::string resource = standIn->registrations()[0].resource;
    const auto p256dh =
        *webpush::base64UrlDecode(subscription["keys"]["p256dh"].get<std::string>());
    const auto auth = *webpush::base64UrlDecode(subscription["keys"]["auth"].get<std::string>());
    const auto sealed = [&](const std::string& msgId, bool hangs) {
        json push = payload(msgId);
        if (hangs)
            push["picUrl"] = pictures.url("/hang.png");
        else
            push.erase("picUrl");
        const std::string text = push.dump();
        const auto body = *webpush::encrypt(webpush::Bytes(text.begin(), text.end()), p256dh, auth);
        return std::string(body.begin(), body.end());
    };
    std::size_t answered = 0;
    const auto deliver = [&](const std::string& msgId, bool hangs) {
        ASSERT_TRUE(standIn->deliver(resource, sealed(msgId, hangs), "id-" + msgId));
        ASSERT_TRUE(standIn->waitDeliveries(++answered, kLimit));
        const auto delivery = standIn->deliveries().back();
        ASSERT_TRUE(delivery.acknowledged) << msgId << ": " << delivery.error;
    };
    for (const char* msgId : {"h0", "h1", "h2", "h3"}) deliver(msgId, true);
    ASSERT_TRUE(pictures.gate.waitArrivals(4, kLimit));
    for (const char* msgId : {"w0", "w1", "w2"}) deliver(msgId, false);

    serving->signal(SIGTERM);
    const auto ended = serving->waitKeepingStdin(kLimit);
    ASSERT_TRUE(ended.has_value());
    std::multiset<std::string> titles;
    std::istringstream lines(ended->out);
    for (std::string line; std::getline(lines, line);)
        titles.insert(parse(line)["title"].get<std::string>());
    for (const char* msgId : {"h0", "h1", "h2", "h3", "w0", "w1", "w2"})
        EXPECT_EQ(titles.count(std::string("Push ") + msgId), 1u) << msgId << "\n" << ended->err;
}

// Message ids are the distributor's own: after a switch to another one, its first message may
// carry an id the old one used, and is handled all the same.
TEST_F(PushChainTest, AnotherDistributorsMessageIdsAreNotTakenForTheOldOnes) {
    std::map<std::string, std::unique_ptr<DistributorStandIn>> standIns;
    for (const char* name : {"alpha", "beta"}) standIns[name] = distributor(named(name));
    for (const std::string name : {"alpha", "beta"}) {
        const auto registered = run({"push", "register", "--distributor", name});
        ASSERT_EQ(registered.status, 0) << registered.err;
        const json subscription = parse(registered.out);
        DistributorStandIn& standIn = *standIns[name];
        auto serving = serve({}, chainEnvironment());
        ASSERT_TRUE(standIn.waitRegistrations(2, kLimit));
        json push = payload(name);
        push.erase("picUrl");
        const std::string text = push.dump();
        const auto body = *webpush::encrypt(
            webpush::Bytes(text.begin(), text.end()),
            *webpush::base64UrlDecode(subscription["keys"]["p256dh"].get<std::string>()),
            *webpush::base64UrlDecode(subscription["keys"]["auth"].get<std::string>()));
        ASSERT_TRUE(standIn.deliver(standIn.registrations()[0].resource,
                                    std::string(body.begin(), body.end()), "1"));
        ASSERT_TRUE(standIn.waitDeliveries(1, kLimit));
        EXPECT_TRUE(standIn.deliveries()[0].acknowledged) << standIn.deliveries()[0].error;
        serving->signal(SIGTERM);
        const auto ended = serving->waitKeepingStdin(kLimit);
        ASSERT_TRUE(ended.has_value());
        EXPECT_THAT(ended->out, HasSubstr("\"Push " + name + "\"")) << ended->err;
    }
}

// The distributor restarting: said once when it leaves, registered with again when it is back
// (whose new endpoint is then said, once; the unchanged one at the start was not).
TEST_F(PushChainTest, ServeFollowsTheDistributorAwayAndBack) {
    auto standIn = distributor(named("standin"));
    registerApp();
    auto serving = serve({}, chainEnvironment());
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    standIn.reset();
    auto again = distributor(named("standin"));
    ASSERT_TRUE(again->waitRegistrations(1, kLimit)) << "registered again when it came back";
    EXPECT_EQ(again->registrations()[0].service, kBusName);
    // Its new endpoint is stored.
    const std::string endpoint = pushService_.endpoint(again->registrations()[0].resource);
    bool stored = false;
    for (int i = 0; i < 2000 && !stored; ++i) {
        stored = parse(run({"push", "subscription"}).out)["endpoint"] == endpoint;
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(stored);

    serving->signal(SIGTERM);
    const auto ended = serving->waitKeepingStdin(kLimit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(countOf(ended->err, "left the session bus"), 1u) << ended->err;
    EXPECT_EQ(countOf(ended->err, "is back; registering again"), 1u) << ended->err;
    EXPECT_EQ(countOf(ended->err, "new endpoint from the distributor"), 1u) << ended->err;
}

// `push unregister` while serving: the keys are gone, so the service ends.
TEST_F(PushChainTest, ServeEndsWhenPushUnregisterRemovedItsKeys) {
    auto standIn = distributor(named("standin"));
    registerApp();
    auto serving = serve({}, chainEnvironment());
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    const auto unregistered = run({"push", "unregister"});
    ASSERT_EQ(unregistered.status, 0) << unregistered.err;
    const auto ended = serving->wait(kLimit);
    ASSERT_TRUE(ended.has_value()) << "it went on serving";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_THAT(ended->err, HasSubstr("the registration was removed"));
    EXPECT_EQ(countOf(ended->err, "new endpoint from the distributor"), 0u) << ended->err;
}

// The push folder moved away (to be restored later, say) ends the service too, which makes no
// empty folder in its place: the folder moved back is the registration again.
TEST_F(PushChainTest, ServeEndsWhenThePushFolderIsMovedAwayAndLeavesItsPlaceFree) {
    auto standIn = distributor(named("standin"));
    const json subscription = registerApp();
    auto serving = serve({}, chainEnvironment());
    ASSERT_TRUE(standIn->waitRegistrations(2, kLimit));
    const fs::path push = home_.path() / "orvil" / "Push";
    const fs::path away = home_.path() / "orvil" / "Push.away";
    fs::rename(push, away);
    const auto ended = serving->wait(kLimit);
    ASSERT_TRUE(ended.has_value()) << "it went on serving";
    EXPECT_THAT(ended->err, HasSubstr("the registration was removed"));
    EXPECT_FALSE(fs::exists(push));
    fs::rename(away, push);
    const auto restored = run({"push", "subscription"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(parse(restored.out), subscription);
}

// A message for an app that is not running: the bus starts it from the activation file installed
// into a prefix (a session from dbus-run-session, whose service folders come from XDG_DATA_DIRS),
// and the started connector handles the message and answers it. The session, its bus and what it
// starts hold no ORVIL_ variable: the connector's settings come from the configuration file.
TEST_F(PushChainTest, TheBusStartsTheConnectorFromItsActivationFile) {
    const fs::path tree = home_.path() / "tree";
    const auto installed = runProgram(
        ORVIL_CMAKE,
        {"--install", ORVIL_BUILD_DIR, "--prefix", tree.string(), "--component", "orvil"}, {}, "",
        std::chrono::seconds(120));
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(fs::exists(tree / "share/dbus-1/services" / (std::string(kBusName) + ".service")));
    const fs::path config = folder("config");
    fs::create_directories(config / "orvil");
    std::ofstream(config / "orvil/orvil.conf")
        << "# written by orvil-host config\n"
        << "ORVIL_HOME=" << environment()["ORVIL_HOME"] << "\n"
        << platform::config::kPushBaseUrl << "=" << backend_->baseUrl() << "\n"
        << "ORVIL_DEBUG_LOG=1\nORVIL_EXIT_GRACE_SECONDS=5\n";
    const fs::path runtime = folder("runtime");
    fs::permissions(runtime, fs::perms::owner_all);
    ChildProcess session(
        "/usr/bin/env",
        {"-i", "HOME=" + folder("user").string(), "PATH=/usr/bin:/bin",
         "XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_DIRS=" + (tree / "share").string(),
         "XDG_DATA_HOME=" + folder("data").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
         "XDG_CACHE_HOME=" + folder("cache").string(), "TMPDIR=" + folder("tmp").string(),
         "UNIFIEDPUSH_DISTRIBUTOR=", ORVIL_DBUS_RUN_SESSION, "--", "sh", "-c",
         "echo \"$DBUS_SESSION_BUS_ADDRESS\"; env | grep -c '^ORVIL_'; exec cat >/dev/null"},
        {});
    const auto address = session.readStdoutLine(kLimit);
    ASSERT_TRUE(address && !address->empty());
    EXPECT_EQ(session.readStdoutLine(kLimit), "0") << "no ORVIL_ variable on the bus";

    auto options = named("standin");
    options.address = *address;
    options.endpointBase = pushService_.endpoint("");
    DistributorStandIn standIn(options);
    deliverPushesThrough(standIn);
    const auto registered = run({"push", "register"}, {{"DBUS_SESSION_BUS_ADDRESS", *address}});
    ASSERT_EQ(registered.status, 0) << registered.err;

    ASSERT_EQ(send(parse(registered.out), payload("woken")), 201);
    ASSERT_TRUE(standIn.waitDeliveries(1, kLimit));
    EXPECT_TRUE(standIn.deliveries()[0].acknowledged) << standIn.deliveries()[0].error;
    EXPECT_EQ(standIn.deliveries()[0].answeredId, "m1");
    EXPECT_TRUE(waitReports("woken", 1));
    // The started connector registered again as it started.
    EXPECT_TRUE(standIn.waitRegistrations(2, kLimit));
    // Ending the session ends the started connector as well.
    session.closeStdin();
    EXPECT_TRUE(session.wait(kLimit).has_value());
}

}  // namespace
}  // namespace orvil::testing

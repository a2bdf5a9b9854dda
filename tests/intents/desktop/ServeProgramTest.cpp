// `OrvilIntentsExtension serve` on a private session bus: the launcher's interfaces (KRunner's
// runner, GNOME Shell's search provider) and the intents' own, answered by a stand-in chat backend,
// with the launcher's answers reaching a stand-in notification server.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ChatBackendStub.h"
#include "ChildProcess.h"
#include "DesktopBus.h"
#include "TestSupport.h"
#include "platform/desktop/BusService.h"
#include "platform/storage/Defaults.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::BusReply;
using platform::BusValue;
using Environment = std::map<std::string, std::string>;

// The path is compiled in by the build, so the tests run the real program as a child process and
// see it only through the bus, its exit status, its stderr and what reaches the backend.
const std::string kProgram = ORVIL_INTENTS_EXTENSION_PATH;
// call() sends every request to this name, and startService() takes its appearance on the bus as
// the sign that the service is up.
constexpr const char* kName = "com.kelmo.orvil.OrvilIntentsExtension";
constexpr const char* kIntents = "/com/kelmo/orvil/Intents";
constexpr const char* kIntentsInterface = "com.kelmo.orvil.Intents1";
constexpr const char* kRunner = "/runner";
constexpr const char* kRunnerInterface = "org.kde.krunner1";
constexpr const char* kSearch = "/com/kelmo/orvil/SearchProvider";
constexpr const char* kSearchInterface = "org.gnome.Shell.SearchProvider2";
constexpr auto kLimit = 30s;  // generous: it only matters when something is broken

// The element type is given apart from the values, so an empty list still has a type: strings({})
// is a valid "as" argument, which a type taken from the first element could not give.
BusValue strings(const std::vector<std::string>& items) {
    std::vector<BusValue> values;
    for (const auto& item : items) values.push_back(BusValue::string(item));
    return BusValue::array("s", std::move(values));
}

// The upload's "content" field is itself JSON text. Its history is dumped back to text, so a first
// question gives "[]"; tests that expect entries parse it again and compare values, not spelling.
// A missing "content" throws from at() and fails the test.
std::string historyOf(const RecordedRequest& upload) {
    return nlohmann::json::parse(upload.fields.at("content"))["history_data"].dump();
}

// One question and its answer in the form the history takes: exchange("first", "one") is an array
// of two objects, the first with is_sent true and message "first", the second with is_sent false
// and message "one".
std::string exchange(const std::string& question, const std::string& answer) {
    return nlohmann::json::array({{{"is_sent", true}, {"message", question}},
                                  {{"is_sent", false}, {"message", answer}}})
        .dump();
}

// Each test gets its own home folder, backend and bus. Usually it scripts the backend, calls
// startService(), then talks to the service through client_. Tests that need the bus to start the
// service call startBus() with an activation and leave service_ null; one test brings its own
// session and sets client_ alone.
class ServeProgramTest : public ::testing::Test {
  protected:
    // Settings are written before any service is started, and after home_ exists, since members
    // are built before this body runs.
    ServeProgramTest() {
        auto group = platform::Defaults::suite(platform::kAppGroupSuiteName);
        group->setObject(platform::Value("com.example.orvil.host"), "bundleID");
        // What orvil-host setup writes, without which the program stops at start.
        group->setObject(platform::Value("APP-UUID-1"), "appUUID");
        // The table and both language keys agree with LANGUAGE=en in environment(), so the English
        // texts the tests compare do not depend on the machine's locale.
        platform::installStringTable("en", {{"Text", "Text"}});
        group->setObject(platform::Value("en"), "languageCode");
        group->setObject(platform::Value("en"), "language");
        // DesktopBus is later given this folder.
        fs::create_directories(home_.path() / "bus");
    }
    // The order matters: the caller leaves first, then the service ends while its bus is still
    // there, then the bus goes. With the bus taken away first, the service would lose its
    // connection in the middle of its own exit.
    ~ServeProgramTest() override {
        client_.reset();
        // Null when the test has already ended the service and reset the pointer, or when the bus
        // started the service itself. A test that waits for the exit must therefore reset
        // service_, or a process that has ended would be signalled here.
        if (service_) {
            service_->signal(SIGTERM);
            (void)service_->waitKeepingStdin(kLimit);
        }
        bus_.reset();
    }

    // The variables for a service under test. The poll interval of 0 keeps answers from being
    // delayed between polls, and the grace of 5 seconds bounds an exit unless a test gives
    // another.
    Environment environment(Environment extra = {}) const {
        Environment env{
            {"ORVIL_HOME", home_.path().string()},
            {"ORVIL_CHAT_PUBLIC_KEY", TestRsaKey::shared().publicKeyBase64()},
            {"ORVIL_CHAT_POLL_INTERVAL_MS", "0"},
            {"ORVIL_EXIT_GRACE_SECONDS", "5"},
            {"LANGUAGE", "en"},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
        };
        // Chat, analytics and push all lead to the stub, under both the plain and the TEST name.
        // No request leaves the machine, and the stub's counters see whatever the service sends.
        for (const char* name :
             {"ORVIL_CHAT_BASE_URL", "ORVIL_CHAT_TEST_BASE_URL", "ORVIL_ANALYTICS_BASE_URL",
              "ORVIL_ANALYTICS_TEST_BASE_URL", "ORVIL_PUSH_BASE_URL", "ORVIL_PUSH_TEST_BASE_URL"})
            env[name] = backend_.baseUrl();
        // Applied last, so a test's value replaces the default: {"ORVIL_EXIT_GRACE_SECONDS", "1"}
        // turns the 5 into 1. An empty value is kept as an empty variable, not removed, which the
        // test of the empty chat key relies on.
        for (auto& [name, value] : extra) env[name] = value;
        return env;
    }

    // Which notification server the bus has: the stand-in, one that never answers, or none.
    enum class Server { mock, silent, none };

    // The bus with the notification server, and a caller on it.
    void startBus(std::optional<DesktopBus::Activation> activation = std::nullopt,
                  Server server = Server::mock) {
        // With an activation, the bus can start services from the files in the folder given;
        // without one, a service has to be started by the test.
        bus_ = activation ? std::make_unique<DesktopBus>(home_.path() / "bus", *activation)
                          : std::make_unique<DesktopBus>(home_.path() / "bus");
        // The server is started before the caller connects and before any service runs, so the
        // service finds it in place from its first answer. Server::none starts neither kind.
        if (server == Server::mock) bus_->startNotificationServer({"body", "persistence"});
        if (server == Server::silent) bus_->startSilentServer();
        // The caller has a connection of its own, so its calls cross the bus as a launcher's
        // would. An ASSERT here leaves only this function: a caller that goes on to use client_
        // has to check for the failure.
        auto client = platform::BusService::connect({bus_->address(), nullptr});
        ASSERT_TRUE(client) << client.error();
        client_ = std::move(client).value();
    }

    // The service, once it owns its name.
    void startService(std::vector<std::string> options = {}, Environment extra = {},
                      Server server = Server::mock) {
        // A fatal failure inside startBus() would only return to here. The wrapper ends this
        // function too, before bus_ and client_ are used.
        ASSERT_NO_FATAL_FAILURE(startBus(std::nullopt, server));
        std::vector<std::string> arguments{"serve"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // Set after the test's own variables, so the service is always on the private bus and not
        // on the session bus of whoever runs the tests.
        extra["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
        service_ = std::make_unique<ChildProcess>(kProgram, arguments, environment(extra));
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        // Starting the process says nothing about when it can answer. A call sent before the name
        // is owned would fail, as this bus has no activation file to start the service from, so
        // the tests go on only once the bus reports an owner.
        while (!nameOwned()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service took no name";
            std::this_thread::sleep_for(10ms);
        }
    }

    // Asks the bus driver, not the service. NameHasOwner does not start an activatable service,
    // whereas a call to the name would, so a test can check that nothing runs yet. A failed call
    // reads as "not owned".
    bool nameOwned() {
        const auto reply = client_->callMethodAndWait({"org.freedesktop.DBus",
                                                       "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus",
                                                       "NameHasOwner",
                                                       {BusValue::string(kName)}});
        return reply && reply->size() == 1 && (*reply)[0].integer() == 1;
    }

    // Blocks until the reply, an error or kLimit. On a bus with an activation file for kName, the
    // call itself starts the service.
    BusReply call(const char* path, const char* interface, const char* member,
                  std::vector<BusValue> arguments) {
        return client_->callMethodAndWait({kName, path, interface, member, std::move(arguments)},
                                          kLimit);
    }

    // The text of a one-string reply, or the error's message.
    std::string dialog(const BusReply& reply) {
        // The three outcomes become one string, so a test compares with the expected answer in one
        // line and a failure shows the error's text: a refused empty question reads "error: the
        // text is empty".
        if (!reply) return "error: " + reply.error().message;
        return reply->size() == 1 ? (*reply)[0].text() : "not one value";
    }

    // Returns the offered matches, empty when there are none. A failed call also returns an empty
    // list but records a failure first, so a test that expects no match cannot pass on an error.
    std::vector<BusValue> match(const std::string& query) {
        const auto reply = call(kRunner, kRunnerInterface, "Match", {BusValue::string(query)});
        // The message after << is built only when the expectation fails, so error() is not read
        // from a good reply.
        EXPECT_TRUE(reply) << reply.error().message;
        return reply && reply->size() == 1 ? (*reply)[0].items() : std::vector<BusValue>{};
    }

    // Starts a question whose upload the backend holds; returns once the upload has arrived.
    // Its reply comes to asked_.
    void askAndWaitForTheUpload() {
        // The call does not block, which lets the test act while the question waits. The test must
        // have called backend_.holdUploads() before, or the answer could arrive before the test
        // looks. The callback writes to asked_, which therefore has to outlive client_.
        client_->callMethod(
            {kName, kIntents, kIntentsInterface, "StartChat", {BusValue::string("q")}}, kLimit,
            [this](BusReply reply) { asked_.set(std::move(reply)); });
        // The stub lists an upload on arrival, even while it holds the response. Once the list is
        // not empty, the service has sent the question and is waiting for the backend.
        for (auto until = std::chrono::steady_clock::now() + kLimit; backend_.uploads().empty();) {
            ASSERT_LT(std::chrono::steady_clock::now(), until);
            std::this_thread::sleep_for(10ms);
        }
    }

    // The bodies of the notifications shown, once there are `count` of them.
    std::vector<std::string> notificationBodies(std::size_t count) {
        // Answers are shown some time after Run returns, so this polls. At the deadline it returns
        // what there is, and the caller's comparison then fails with the bodies that did arrive.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        for (;;) {
            // Rebuilt from all recorded calls on each pass, so the result is the whole list since
            // the bus started, in order: after a second answer it is {"two", "three"}, not
            // {"three"} alone.
            std::vector<std::string> bodies;
            for (const auto& call : bus_->notifyCalls()) {
                const auto* args = call.asArray();
                // The eight arguments of Notify. The ones used are 2 for the icon, 3 for the
                // summary, 4 for the body and 6 for the hints. EXPECT does not stop the function,
                // so the return below keeps the indexing within bounds.
                EXPECT_TRUE(args && args->size() == 8);
                if (!args || args->size() != 8) return {};
                EXPECT_EQ(*(*args)[2].asString(), "orvil");  // app_icon: the installed icon
                EXPECT_EQ(*(*args)[3].asString(), "Orvil");  // the summary
                // The desktop-entry hint ties the notification to the application's desktop file,
                // named without its suffix.
                const auto* entry = (*args)[6].find("desktop-entry");
                EXPECT_TRUE(entry && entry->asString() && *entry->asString() == "orvil");
                bodies.push_back(*(*args)[4].asString());
            }
            // More bodies than asked for are returned too, so a notification shown twice makes the
            // caller's comparison fail.
            if (bodies.size() >= count || std::chrono::steady_clock::now() > deadline)
                return bodies;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The package installed under `prefix`; returns its share folder.
    fs::path install(const fs::path& prefix) {
        // Installs from the build folder as a package would, so the tests read the files with this
        // prefix written into them. The build must be finished by then.
        const auto installed = runProgram(
            ORVIL_CMAKE,
            {"--install", ORVIL_BUILD_DIR, "--prefix", prefix.string(), "--component", "orvil"}, {},
            "", 120s);
        // A function that returns a value cannot use ASSERT, so a failed install is only recorded.
        // Callers check HasFailure() before they use the folder.
        EXPECT_EQ(installed.status, 0) << installed.err;
        return prefix / "share";
    }

    // Ends the service with SIGTERM; its exit.
    ChildProcess::Exit stopService() {
        // The exit is taken before the pointer is reset, as the ChildProcess goes with it. If the
        // service does not end in time, a failure is recorded and an empty Exit returned, so the
        // caller's checks can still run.
        service_->signal(SIGTERM);
        auto exit = service_->waitKeepingStdin(kLimit);
        EXPECT_TRUE(exit) << "the service did not end";
        service_.reset();
        return exit.value_or(ChildProcess::Exit{});
    }

    // Members are destroyed in reverse order, and this order relies on it: the home folder
    // outlasts the processes that use it, and asked_ outlasts client_, whose callback writes to
    // it.
    TempHome home_;
    ChatBackendStub backend_;
    Eventually<BusReply> asked_;
    std::unique_ptr<DesktopBus> bus_;
    std::unique_ptr<platform::BusService> client_;
    std::unique_ptr<ChildProcess> service_;
};

// One service answers the whole table, then the hint is run and the other KRunner methods are
// called. The backend's counters are read only at the end, so they cover every step before.
TEST_F(ServeProgramTest, MatchOffersAQuestionOnlyAfterTheTriggerWordAndAsksNoServer) {
    startService();
    struct Case {
        const char* query;
        const char* offered;  // nullptr: no match
    };
    // Several rows share this pointer, and the check of the match's type below tells the hint by
    // it.
    const char* hint = "Ask Orvil: type a question after \"orvil\"";
    const Case cases[] = {
        {"orvil how tall is Everest", "Ask Orvil: how tall is Everest"},
        {"  ORVIL   how tall\tis it  ", "Ask Orvil: how tall\tis it"},
        {"Orvil é", "Ask Orvil: é"},
        // Any script's spacing and a colon end the trigger word and trim the question.
        {"orvil\u00a0why", "Ask Orvil: why"},
        {"\u3000Orvil\u3000why\u3000", "Ask Orvil: why"},
        {"orvil: why", "Ask Orvil: why"},
        {"ORVIL:why", "Ask Orvil: why"},
        // Direction controls are left out: the match reads as what is asked.
        {"orvil \u202eyhw\u202c", "Ask Orvil: yhw"},
        {"orvil \u2066a\u2069 b\u202a", "Ask Orvil: a b"},
        // The trigger word alone, or with nothing visible after it: the hint.
        {"orvil", hint},
        {"orvil   ", hint},
        {"orvil \u200b\u200d\ufeff", hint},
        {"orvil \u202e", hint},
        {"orvilish question", nullptr},
        {"orvil2 question", nullptr},
        {"how tall is orvil", nullptr},
        {"", nullptr},
    };
    // Each query is traced, so a failure names its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto matches = match(c.query);
        // No match is an empty list, not an error. The loop moves on, as there are no fields to
        // check.
        if (c.offered == nullptr) {
            EXPECT_TRUE(matches.empty());
            continue;
        }
        // An ASSERT, since the lines below index the first match.
        ASSERT_EQ(matches.size(), 1u);
        const auto& fields = matches[0].items();
        // A KRunner match: id, text, icon, type, relevance and a dictionary of properties. Index 0
        // is thus the id that Run takes, and 3 the type.
        ASSERT_EQ(matches[0].signature(), "(sssida{sv})");
        EXPECT_EQ(fields[1].text(), c.offered);
        EXPECT_EQ(fields[2].text(), "orvil");                          // the installed icon
        // This compares pointers, not text: it holds for the rows built with `hint` itself. A row
        // that spelled the same text as a new literal would not be sure to be taken for the hint.
        EXPECT_EQ(fields[3].integer(), c.offered == hint ? 50 : 100);  // informational, exact
    }
    // Running the hint asks nothing.
    const auto hinted = match("orvil");
    // The second argument of Run is the id of an action; an empty one runs the match itself. The
    // call has to succeed, and the empty upload list at the end shows that it sent no question.
    ASSERT_EQ(hinted.size(), 1u);
    EXPECT_TRUE(
        call(kRunner, kRunnerInterface, "Run", {hinted[0].items()[0], BusValue::string("")}));
    // The same question keeps its id, so a Run after the launcher's last Match still finds it.
    EXPECT_EQ(match("orvil why")[0].items()[0].text(), match("orvil  why ")[0].items()[0].text());
    // The signature is checked on the value: an array of (id, text, icon) structures has to keep
    // that type even when it holds nothing, or the launcher could not read the reply.
    const auto actions = call(kRunner, kRunnerInterface, "Actions", {});
    ASSERT_TRUE(actions);
    EXPECT_EQ((*actions)[0].signature(), "a(sss)");
    // A case-blind expression, not trigger words (which KRunner compares case by case).
    const auto config = call(kRunner, kRunnerInterface, "Config", {});
    ASSERT_TRUE(config);
    // find() gives null for a missing key: the configuration must not hold TriggerWords at all.
    EXPECT_EQ((*config)[0].find("TriggerWords"), nullptr);
    const auto* regex = (*config)[0].find("MatchRegex");
    ASSERT_NE(regex, nullptr);
    // rfind with position 0 can match only at the start, so this reads "begins with (?i)", the
    // mark that makes the whole expression ignore case.
    EXPECT_EQ(regex->text().rfind("(?i)", 0), 0u) << regex->text();
    EXPECT_TRUE(call(kRunner, kRunnerInterface, "Teardown", {}));
    // Neither the matches, nor running the hint, nor Config and Teardown may reach the network:
    // typing in a launcher must not send what is typed.
    EXPECT_TRUE(backend_.userIdRequests().empty());
    EXPECT_TRUE(backend_.uploads().empty());
    EXPECT_EQ(backend_.analyticsUploads(), 0u);
}

// Four questions go in through the three interfaces, and each must be added to the same history.
// The proof is the last upload, which has to carry the three exchanges before it.
TEST_F(ServeProgramTest, OneConversationCarriesOnAcrossTheThreeInterfaces) {
    // Results are handed out in this order, so each answer shows which question it belongs to.
    backend_.scriptResult({resultEnvelope("one"), resultEnvelope("two"), resultEnvelope("three"),
                           resultEnvelope("four")});
    startService();
    EXPECT_EQ(dialog(call(kIntents, kIntentsInterface, "StartChat", {BusValue::string("first")})),
              "one");

    // KRunner: Run returns at once; the dialog comes as a notification.
    const auto offered = match("orvil second");
    // The text after the trigger word is the question, and Run gets only the id: the service
    // itself has to remember which question that id stands for.
    ASSERT_EQ(offered.size(), 1u);
    const auto run =
        call(kRunner, kRunnerInterface, "Run", {offered[0].items()[0], BusValue::string("")});
    ASSERT_TRUE(run) << run.error().message;
    // Run has no return value, so its reply is empty whether or not the answer has come.
    EXPECT_TRUE(run->empty());
    // Waiting for the notification here also means that the second exchange is complete before the
    // third question is asked.
    EXPECT_EQ(notificationBodies(1), std::vector<std::string>{"two"});

    // GNOME Shell: results, their metas, then the activation.
    const auto results =
        call(kSearch, kSearchInterface, "GetInitialResultSet", {strings({"orvil", "third"})});
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ((*results)[0].items().size(), 1u);
    const auto id = (*results)[0].items()[0];
    // GNOME Shell narrows a search by sending the earlier results with the new terms. With the
    // same terms, the result must keep its id.
    const auto narrowed = call(kSearch, kSearchInterface, "GetSubsearchResultSet",
                               {(*results)[0], strings({"orvil", "third"})});
    ASSERT_TRUE(narrowed);
    EXPECT_EQ((*narrowed)[0].items(), (*results)[0].items());
    // One known id and one that was never given: the unknown one is left out of the reply instead
    // of failing the whole call.
    const auto metas = call(kSearch, kSearchInterface, "GetResultMetas",
                            {BusValue::array("s", {id, BusValue::string("ask-unknown")})});
    ASSERT_TRUE(metas);
    ASSERT_EQ((*metas)[0].items().size(), 1u) << "no meta for an id it never gave";
    const auto& meta = (*metas)[0].items()[0];
    EXPECT_EQ(meta.find("id")->text(), id.text());
    EXPECT_EQ(meta.find("name")->text(), "Ask Orvil");
    EXPECT_EQ(meta.find("description")->text(), "third");
    ASSERT_NE(meta.find("gicon"), nullptr);
    EXPECT_EQ(meta.find("gicon")->text(), "orvil");
    // The last argument is the timestamp of the activation; 0 stands for none. Like Run, the call
    // returns without the answer, which comes as a notification.
    ASSERT_TRUE(call(kSearch, kSearchInterface, "ActivateResult",
                     {id, strings({"orvil", "third"}), BusValue::uint32(0)}));
    EXPECT_EQ(notificationBodies(2), (std::vector<std::string>{"two", "three"}));
    // What the server can do is asked once, not for every answer.
    const auto asked =
        runProgram(ORVIL_DBUSMOCK_PYTHON, {ORVIL_PROBE_SCRIPT, "call-count", "GetCapabilities"},
                   {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
    EXPECT_EQ(asked.out, "1\n") << asked.err;

    EXPECT_EQ(dialog(call(kIntents, kIntentsInterface, "ContinueChat", {BusValue::string("last")})),
              "four");
    const auto uploads = backend_.uploads();
    // An ASSERT, as the lines below index the first and the last upload.
    ASSERT_EQ(uploads.size(), 4u);
    EXPECT_EQ(historyOf(uploads[0]), "[]");
    // The expected history starts with the first exchange and gets the next two appended entry by
    // entry, which makes one flat array of six entries and not an array of arrays.
    const auto all = nlohmann::json::parse(exchange("first", "one"));
    auto expected = all;
    for (const auto& [q, a] : {std::pair{"second", "two"}, {"third", "three"}})
        for (const auto& entry : nlohmann::json::parse(exchange(q, a))) expected.push_back(entry);
    // Both sides are parsed, so the comparison does not depend on the order of keys or on spacing.
    EXPECT_EQ(nlohmann::json::parse(historyOf(uploads[3])), expected);
}

TEST_F(ServeProgramTest, AMatchIsAnsweredAtOnceWhileAQuestionWaitsForItsAnswer) {
    backend_.scriptResult({}, resultEnvelope("later"));
    // Set before the service starts, so there is no moment in which an upload could slip through
    // and be answered.
    backend_.holdUploads();
    startService();
    ASSERT_NO_FATAL_FAILURE(askAndWaitForTheUpload());
    // The question is stuck in the backend, so this returns in time only if the service goes on
    // reading the bus while it waits for the network.
    EXPECT_EQ(match("orvil meanwhile").size(), 1u);
    // A wait of 0 ms only looks. Without this check, the match above might have been answered
    // after the question was done, which would prove nothing.
    EXPECT_FALSE(asked_.wait(0ms)) << "the question still waits";
    backend_.release();
    const auto answer = asked_.wait(kLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(dialog(*answer), "later");
}

// Each row is one call the service must refuse before it asks anything, with the exact message a
// caller sees. All rows go to the same service, so one bad call must not spoil the next.
TEST_F(ServeProgramTest, BadCallsAreAnsweredWithAnErrorAndTheServiceGoesOn) {
    startService();
    struct Case {
        const char* path;
        const char* interface;
        const char* member;
        std::vector<BusValue> arguments;
        std::string message;
    };
    // The rows cover an empty text, a text of blanks, one made only of invisible characters and
    // wide spacing, one byte more than the limit (4097 against 4096), a wrong argument type, ids
    // that were never given, and a search made of the trigger word alone.
    const std::vector<Case> cases{
        {kIntents, kIntentsInterface, "StartChat", {BusValue::string("")}, "the text is empty"},
        {kIntents,
         kIntentsInterface,
         "ContinueChat",
         {BusValue::string(" \t")},
         "the text is empty"},
        {kIntents,
         kIntentsInterface,
         "StartChat",
         {BusValue::string("\u200b\u200c\u2060\u202e \u3000")},
         "the text is empty"},
        {kIntents,
         kIntentsInterface,
         "StartChat",
         {BusValue::string(std::string(4097, 'x'))},
         "the text is longer than 4096 bytes"},
        {kIntents,
         kIntentsInterface,
         "StartChat",
         {BusValue::uint32(7)},
         "StartChat takes (s), not (u)"},
        {kRunner,
         kRunnerInterface,
         "Run",
         {BusValue::string("ask-41"), BusValue::string("")},
         "no match ask-41 was given"},
        {kSearch,
         kSearchInterface,
         "ActivateResult",
         {BusValue::string("made-up"), strings({}), BusValue::uint32(0)},
         "no result made-up was given"},
        {kSearch,
         kSearchInterface,
         "LaunchSearch",
         {strings({"orvil"}), BusValue::uint32(0)},
         "the text is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const auto reply = call(c.path, c.interface, c.member, c.arguments);
        // An ASSERT, since error() is read next and a good reply has none.
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().name, "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_EQ(reply.error().message, c.message);
        // A good call after each bad one shows that the service is still there and still answers.
        EXPECT_EQ(match("orvil still there?").size(), 1u);
    }
    EXPECT_TRUE(backend_.uploads().empty());
}

TEST_F(ServeProgramTest, SigtermLetsTheQuestionUnderWayAnswerThenExits) {
    backend_.scriptResult({}, resultEnvelope("just in time"));
    // The hold keeps the question under way for as long as the test needs, so the signal surely
    // arrives in the middle of it.
    backend_.holdUploads();
    startService();
    ASSERT_NO_FATAL_FAILURE(askAndWaitForTheUpload());
    service_->signal(SIGTERM);
    // The name goes first, while the question still waits: the bus would start a fresh service
    // for the next caller.
    for (const auto until = std::chrono::steady_clock::now() + kLimit; nameOwned();) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the name is still taken";
        std::this_thread::sleep_for(10ms);
    }
    // Shows that the name was given up during the wait, not after the answer.
    EXPECT_FALSE(asked_.wait(0ms)) << "the question still waits";
    // The answer has to come within the grace, 5 seconds here, which starts at the signal.
    backend_.release();
    const auto answer = asked_.wait(kLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(dialog(*answer), "just in time");
    const auto exit = service_->waitKeepingStdin(kLimit);
    ASSERT_TRUE(exit);
    // The shell's convention for an end by signal: SIGTERM is 15, so the status is 143. It tells
    // this exit from an idle one, which gives 0.
    EXPECT_EQ(exit->status, 128 + SIGTERM) << exit->err;
    // The process has ended; the fixture's destructor must find nothing to signal.
    service_.reset();
}

TEST_F(ServeProgramTest, ExitsWhenIdleAndASecondOneFindsTheNameTaken) {
    startService({"--exit-when-idle", "0.3"});
    // A second service on the same bus. runProgram() waits for its end, so the test also shows
    // that it gives up instead of queueing for the name.
    const auto second = runProgram(kProgram, {"serve"},
                                   environment({{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}));
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("the bus name com.kelmo.orvil.OrvilIntentsExtension is already "
                              "taken"),
              std::string::npos)
        << second.err;
    // No signal is sent here: the service has to end by itself once it has been idle for the time
    // given.
    const auto exit = service_->waitKeepingStdin(kLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    service_.reset();
    EXPECT_FALSE(nameOwned());
}

// The list of remembered questions is full and then gets one more. Which entry drops out depends
// on whether offering a question again moves it to the newest place.
TEST_F(ServeProgramTest, AMatchOfferedAgainIsRememberedAsTheNewest) {
    startService();
    // An empty string stands for anything but exactly one match, so a failed offer cannot pass for
    // the id of an earlier one.
    const auto idOf = [this](const std::string& query) {
        const auto matches = match(query);
        return matches.size() == 1 ? matches[0].items()[0].text() : std::string();
    };
    // The service remembers the ids of the last 64 questions it offered.
    const std::string kept = idOf("orvil kept");
    // Starts at 1, as "kept" is the first of the 64: with "other 1" to "other 63" the memory is
    // exactly full and "kept" is the oldest entry.
    for (int i = 1; i < 64; ++i) idOf("orvil other " + std::to_string(i));
    EXPECT_EQ(idOf("orvil kept"), kept) << "offered again: the same id, now the newest";
    // The 65th question pushes out the oldest. As "kept" was just offered again, that is "other
    // 1"; had it stayed in its first place, it would be gone and the Run below would be refused
    // with "no match ... was given".
    idOf("orvil one more");
    const auto run =
        call(kRunner, kRunnerInterface, "Run", {BusValue::string(kept), BusValue::string("")});
    EXPECT_TRUE(run) << run.error().message;
}

// KRunner's own library, loading the installed runner file as the launcher does: its filter lets
// the trigger word through in any case.
TEST_F(ServeProgramTest, KRunnerAsksForTheQuestionWhateverTheCaseOfTheTriggerWord) {
#ifndef ORVIL_KRUNNER_PROBE
    GTEST_SKIP() << "KRunner's library (libkf5runner-dev) is not installed";
#else
    // KRunner finds the runner through its installed desktop file, so the package is installed
    // first.
    const fs::path share = install(home_.path() / "tree");
    ASSERT_FALSE(HasFailure());
    startService();
    const std::vector<std::string> queries{"orvil how tall",  "Orvil how tall", "ORVIL how tall",
                                           "oRVIL: how tall", "orvil",          "hello orvil"};
    // The probe's arguments: the runner to allow, then a query it repeats until the runner
    // answers, then the queries whose matches it prints.
    std::vector<std::string> arguments{"orvil", "orvil are you there"};
    arguments.insert(arguments.end(), queries.begin(), queries.end());
    // The data folder is the install alone, so the only runner file found there is this package's.
    // Configuration, data and cache lie in the test's home, so the user's own KRunner settings
    // play no part. The limit is doubled, as the probe also has to load the runner.
    const auto probe = runProgram(ORVIL_KRUNNER_PROBE, arguments,
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                   {"XDG_DATA_DIRS", share.string()},
                                   {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                   {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                   {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                   {"QT_QPA_PLATFORM", "offscreen"}},
                                  "", kLimit * 2);
    ASSERT_EQ(probe.status, 0) << probe.err;
    std::map<std::string, std::vector<std::string>> offered;
    std::istringstream lines(probe.out);
    // The probe prints one JSON object on each line.
    for (std::string line; std::getline(lines, line);) {
        const auto answer = nlohmann::json::parse(line);
        // A query with no matches adds nothing to the map; looking it up below then makes an empty
        // list.
        for (const auto& m : answer["matches"]) {
            offered[answer["query"]].push_back(m["text"]);
            EXPECT_EQ(m["icon"], "orvil");
        }
    }
    // All four spellings must give the same single match: the trigger word's case and the colon
    // after it do not show in the question.
    const std::vector<std::string> asked{"Ask Orvil: how tall"};
    for (const auto& query :
         {"orvil how tall", "Orvil how tall", "ORVIL how tall", "oRVIL: how tall"})
        EXPECT_EQ(offered[query], asked) << query << "\n" << probe.out << probe.err;
    EXPECT_EQ(offered["orvil"],
              std::vector<std::string>{"Ask Orvil: type a question after \"orvil\""});
    EXPECT_TRUE(offered["hello orvil"].empty());
    // KRunner asked for many matches, the repeated ready query among them, and ran none of them,
    // so no question may have been sent.
    EXPECT_TRUE(backend_.uploads().empty());
#endif
}

// A notification server that owns its name and never answers: the exit keeps to its grace.
TEST_F(ServeProgramTest, AHungNotificationServerHoldsTheExitOnlyForTheGrace) {
    backend_.scriptResult({}, resultEnvelope("never shown"));
    // The timeout for desktop calls is 60 seconds, longer than kLimit. Only the grace of 1 second
    // can end the wait in time, so an exit that waited for the server would fail this test.
    startService({}, {{"ORVIL_EXIT_GRACE_SECONDS", "1"}, {"ORVIL_DESKTOP_TIMEOUT_MS", "60000"}},
                 Server::silent);
    for (const char* query : {"orvil one", "orvil two", "orvil three"}) {
        const auto offered = match(query);
        ASSERT_EQ(offered.size(), 1u);
        ASSERT_TRUE(
            call(kRunner, kRunnerInterface, "Run", {offered[0].items()[0], BusValue::string("")}));
    }
    // The first answer is on its way to the server by the time the last question is uploaded.
    for (auto until = std::chrono::steady_clock::now() + kLimit; backend_.uploads().size() < 3;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(10ms);
    }
    // Taken before the signal is sent, so the measured time covers the whole exit.
    const auto signalled = std::chrono::steady_clock::now();
    service_->signal(SIGTERM);
    const auto exit = service_->waitKeepingStdin(kLimit);
    ASSERT_TRUE(exit) << "still waiting for the notification server";
    EXPECT_EQ(exit->status, 128 + SIGTERM) << exit->err;
    // A second of grace, and a margin for a loaded machine: far below the server's 60 s.
    EXPECT_LT(exit->at - signalled, 5s) << exit->err;
    // Not shown, not lost: the answers are on stderr.
    EXPECT_NE(exit->err.find("OrvilIntentsExtension: the answer: never shown\n"), std::string::npos)
        << exit->err;
    service_.reset();
}

// A question whose upload never ends holds the question's wait and the network's drain: both
// within the one grace.
TEST_F(ServeProgramTest, TheExitTakesOneGraceInAll) {
    // Never released while the service runs, so neither the wait for the question nor the wait for
    // the network can end by itself.
    backend_.holdUploads();
    startService({}, {{"ORVIL_EXIT_GRACE_SECONDS", "2"}});
    ASSERT_NO_FATAL_FAILURE(askAndWaitForTheUpload());
    const auto signalled = std::chrono::steady_clock::now();
    service_->signal(SIGTERM);
    const auto exit = service_->waitKeepingStdin(kLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 128 + SIGTERM) << exit->err;
    // Two seconds, and a margin for a loaded machine: below the four of a grace each.
    EXPECT_GE(exit->at - signalled, 2s);
    // If each of the two waits took a full grace, the exit would need 4 seconds. The limits of 2
    // and 3.5 seconds leave room for one grace and not for two.
    EXPECT_LT(exit->at - signalled, 3500ms) << exit->err;
    service_.reset();
    // The caller must not be left to its own timeout: the call it made ends with an error once the
    // service stops.
    const auto answer = asked_.wait(kLimit);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer) << "answered with an error at the end";
    // The stub still holds the upload; it is let go before the fixture takes the backend down.
    backend_.release();
}

// A launcher's question still unanswered when the grace ends: nobody waits in a call for it, so
// stderr says it was not answered.
TEST_F(ServeProgramTest, ALauncherQuestionUnansweredAtTheExitIsWrittenToStderr) {
    backend_.holdUploads();
    // Half a second is enough here, since the upload is held and the answer cannot come.
    startService({}, {{"ORVIL_EXIT_GRACE_SECONDS", "0.5"}});
    const auto offered = match("orvil still under way");
    ASSERT_EQ(offered.size(), 1u);
    ASSERT_TRUE(
        call(kRunner, kRunnerInterface, "Run", {offered[0].items()[0], BusValue::string("")}));
    // Run returns before the question is sent. Waiting for the upload makes sure that the signal
    // meets a question under way.
    for (auto until = std::chrono::steady_clock::now() + kLimit; backend_.uploads().empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(10ms);
    }
    const auto exit = stopService();
    EXPECT_EQ(exit.status, 128 + SIGTERM) << exit.err;
    // The line holds the question without the trigger word, so the user can find in the journal
    // what was asked.
    EXPECT_NE(exit.err.find("OrvilIntentsExtension: not answered (the service stopped before the "
                            "answer came): still under way\n"),
              std::string::npos)
        << exit.err;
    backend_.release();
}

// GNOME Shell asks for each result's meta once; a caller that names one id many times gets it
// once, rather than a reply thousands of times the size of its call.
TEST_F(ServeProgramTest, GetResultMetasAnswersEachIdOnce) {
    startService();
    // A question of 4000 bytes, just under the limit of 4096, makes each meta large enough for
    // repetition to matter.
    const auto results = call(kSearch, kSearchInterface, "GetInitialResultSet",
                              {strings({"orvil", std::string(4000, 'q')})});
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ((*results)[0].items().size(), 1u);
    const std::string id = (*results)[0].items()[0].text();
    std::vector<std::string> ids;
    // Even places hold the hint's id and odd ones the question's, 50,000 of each. Repeating the
    // question's description for every mention would take about 200 MB for that text alone.
    for (int i = 0; i < 100000; ++i) ids.push_back(i % 2 ? id : "type-a-question");
    ids.push_back("never-given");
    const auto metas = call(kSearch, kSearchInterface, "GetResultMetas", {strings(ids)});
    ASSERT_TRUE(metas) << metas.error().message;
    // Two metas, in the order in which the ids first appear: the hint at place 0, then the
    // question at place 1. The id that was never given adds none.
    ASSERT_EQ((*metas)[0].items().size(), 2u);
    EXPECT_EQ((*metas)[0].items()[0].find("id")->text(), "type-a-question");
    EXPECT_EQ((*metas)[0].items()[1].find("id")->text(), id);
    EXPECT_EQ(match("orvil still there?").size(), 1u);
}

// Two rules in one run: how many questions may wait, and what happens to them when their caller
// leaves the bus. The caller that leaves has a connection of its own, so client_ can go on asking.
TEST_F(ServeProgramTest, WaitingQuestionsAreBoundedAndThoseOfACallerThatLeftAreNotAsked) {
    backend_.scriptResult({resultEnvelope("first"), resultEnvelope("mine")});
    backend_.holdUploads();
    startService();
    auto other = platform::BusService::connect({bus_->address(), nullptr});
    ASSERT_TRUE(other) << other.error();
    // Kept now, as the connection is gone by the time the bus is asked about this name.
    const std::string otherName = (*other)->uniqueName();
    std::vector<std::shared_ptr<Eventually<BusReply>>> replies;
    for (int i = 0; i < 8; ++i) {
        // Shared with the callback, so the place for the reply exists for as long as either side
        // may still use it.
        auto reply = std::make_shared<Eventually<BusReply>>();
        replies.push_back(reply);
        (*other)->callMethod({kName,
                              kIntents,
                              kIntentsInterface,
                              "StartChat",
                              {BusValue::string("flood " + std::to_string(i))}},
                             kLimit, [reply](BusReply r) { reply->set(std::move(r)); });
    }
    // One asked, four waiting behind it; the other three refused at once.
    for (int i = 5; i < 8; ++i) {
        // Messages from one connection arrive in the order sent, so the refused ones are the last
        // three: 0 is being asked, 1 to 4 wait, and 5 to 7 find the queue full.
        const auto refused = replies[i]->wait(kLimit);
        ASSERT_TRUE(refused) << i;
        ASSERT_FALSE(*refused) << i;
        EXPECT_EQ(refused->error().name, "org.freedesktop.DBus.Error.LimitsExceeded");
        EXPECT_NE(refused->error().message.find("too many questions are waiting"),
                  std::string::npos);
    }
    // The five that were accepted have no reply yet, neither an answer nor a refusal.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(replies[i]->wait(0ms)) << i;
    // The first question must have reached the backend before its caller leaves, or it too could
    // be dropped as one that was only waiting.
    for (auto until = std::chrono::steady_clock::now() + kLimit; backend_.uploads().empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(10ms);
    }
    // The caller leaves; once the bus knows, a question of another caller follows.
    other->reset();
    // Unlike nameOwned(), this takes a failed call as "still there", so an error on the bus cannot
    // end the loop below before the caller has really left.
    const auto hasOwner = [this](const std::string& name) {
        const auto reply = client_->callMethodAndWait({"org.freedesktop.DBus",
                                                       "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus",
                                                       "NameHasOwner",
                                                       {BusValue::string(name)}});
        return !reply || reply->size() != 1 || (*reply)[0].integer() == 1;
    };
    for (auto until = std::chrono::steady_clock::now() + kLimit; hasOwner(otherName);) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(10ms);
    }
    Eventually<BusReply> mine;
    client_->callMethod(
        {kName, kIntents, kIntentsInterface, "ContinueChat", {BusValue::string("mine")}}, kLimit,
        [&mine](BusReply r) { mine.set(std::move(r)); });
    // Released only now: earlier, the answer to the first question would have let the waiting ones
    // move up while their caller was still on the bus.
    backend_.release();
    const auto answer = mine.wait(kLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(dialog(*answer), "mine");
    // The question under way when its caller left, then mine: none of the four waiting.
    const auto uploads = backend_.uploads();
    // The asked question keeps its place in the conversation although nobody received its answer:
    // the second upload's history is "flood 0" with "first", and nothing of "flood 1" to "flood
    // 4".
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(historyOf(uploads[1])),
              nlohmann::json::parse(exchange("flood 0", "first")));
}

// Only the bus driver says who has left: a NameOwnerChanged another client sends to the service
// drops nobody's question.
TEST_F(ServeProgramTest, AForgedLeavingDropsNoQuestion) {
    backend_.scriptResult({resultEnvelope("first"), resultEnvelope("second")});
    backend_.holdUploads();
    startService();
    // The first question fills the one place for a question under way, so the next one has to
    // wait, which is the state in which a leaving caller's question is dropped.
    ASSERT_NO_FATAL_FAILURE(askAndWaitForTheUpload());
    auto other = platform::BusService::connect({bus_->address(), nullptr});
    ASSERT_TRUE(other) << other.error();
    Eventually<BusReply> waiting;
    (*other)->callMethod(
        {kName, kIntents, kIntentsInterface, "ContinueChat", {BusValue::string("second")}}, kLimit,
        [&waiting](BusReply r) { waiting.set(std::move(r)); });
    // The signal is addressed to the service's own connection, so the probe needs the unique name
    // behind kName.
    const auto owner = client_->callMethodAndWait({"org.freedesktop.DBus",
                                                   "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus",
                                                   "GetNameOwner",
                                                   {BusValue::string(kName)}});
    ASSERT_TRUE(owner && owner->size() == 1);
    // Sent after the question, on the same path through the bus: the service has both.
    Eventually<bool> pinged;
    (*other)->callMethod({kName, "/", "org.freedesktop.DBus.Peer", "Ping", {}}, kLimit,
                         [&pinged](BusReply) { pinged.set(true); });
    ASSERT_TRUE(pinged.wait(kLimit));
    // The probe sends the signal from a third connection and names the waiting caller as the one
    // that left. This happens before the release, while a belief in it would still cost that
    // caller its question.
    const auto forged =
        runProgram(ORVIL_DBUSMOCK_PYTHON,
                   {ORVIL_PROBE_SCRIPT, "forge-left", (*owner)[0].text(), (*other)->uniqueName()},
                   {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
    ASSERT_EQ(forged.status, 0) << forged.err;
    backend_.release();
    const auto answer = waiting.wait(kLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(dialog(*answer), "second");
    // Both questions were asked, and the waiting caller, which had been on the bus all along, has
    // its answer.
    EXPECT_EQ(backend_.uploads().size(), 2u);
}

// A notification server whose activation fails: each answer goes to stderr, and the server is
// not started again for every one.
TEST_F(ServeProgramTest, AnAnswerThatCannotBeShownIsWrittenToStderr) {
    const fs::path share = home_.path() / "failing";
    const fs::path attempts = home_.path() / "attempts";
    fs::create_directories(share / "dbus-1/services");
    // An activation file for the notification server whose command adds one line to a file and
    // then fails. The lines in that file count how often the bus tried to start the server.
    std::ofstream(share / "dbus-1/services/org.freedesktop.Notifications.service")
        << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/sh -c 'echo started >> "
        << attempts.string() << "; exit 1'\n";
    backend_.scriptResult({resultEnvelope("one"), resultEnvelope("two"), resultEnvelope("three"),
                           resultEnvelope("done")});
    // No server owns the name, so the first notification makes the bus try the file above.
    startBus(DesktopBus::Activation{share.string(), {}}, Server::none);
    // Started by hand, since startService() would make a bus of its own without this activation
    // folder.
    service_ = std::make_unique<ChildProcess>(
        kProgram, std::vector<std::string>{"serve"},
        environment({{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}));
    for (auto until = std::chrono::steady_clock::now() + kLimit; !nameOwned();) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(10ms);
    }
    for (const char* query : {"orvil a", "orvil b", "orvil c"}) {
        const auto offered = match(query);
        ASSERT_EQ(offered.size(), 1u);
        ASSERT_TRUE(
            call(kRunner, kRunnerInterface, "Run", {offered[0].items()[0], BusValue::string("")}));
    }
    // Questions are asked in turn: this answer comes after the three.
    EXPECT_EQ(dialog(call(kIntents, kIntentsInterface, "ContinueChat", {BusValue::string("d")})),
              "done");
    // The service's stderr is read from its exit, so everything it had to say is in by then.
    const auto exit = stopService();
    for (const char* answer : {"one", "two", "three"})
        EXPECT_NE(exit.err.find(std::string("OrvilIntentsExtension: the answer: ") + answer + "\n"),
                  std::string::npos)
            << exit.err;
    // Each attempt left one line. Three answers with one attempt mean that the service remembered
    // the failure.
    std::ifstream in(attempts);
    std::string line;
    int started = 0;
    while (std::getline(in, line)) ++started;
    EXPECT_EQ(started, 1) << exit.err;
}

// The package's files, installed with the prefix of the install: the bus starts the service from
// its activation file, and the other three name it as the desktop expects.
TEST_F(ServeProgramTest, TheBusStartsTheInstalledServiceFromItsActivationFile) {
    // A prefix with a space: each Exec= quotes the program by its file's rules.
    const fs::path tree = home_.path() / "the tree";
    const fs::path share = install(tree);
    ASSERT_FALSE(HasFailure());
    // A missing file reads as an empty text, so the check that uses it fails and shows what was
    // expected instead of throwing.
    const auto read = [](const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string program = (tree / "bin" / "OrvilIntentsExtension").string();
    // Compared whole, so any added or changed line shows. The path is in single quotes because of
    // the space in "the tree"; the desktop entry below needs double quotes for the same path.
    EXPECT_EQ(read(share / "dbus-1/services" / (std::string(kName) + ".service")),
              "[D-BUS Service]\nName=" + std::string(kName) + "\nExec='" + program +
                  "' serve --exit-when-idle 300\n");
    EXPECT_NE(
        read(share / "dbus-1/services/com.kelmo.orvil.OrvilNotificationService.service")
            .find("\nExec='" + (tree / "bin/OrvilNotificationService").string() + "' push serve "),
        std::string::npos);
    // Only the lines the launcher depends on are checked: the service and path have to be the ones
    // the program answers on, or KRunner would call nobody.
    const auto runner = read(share / "krunner/dbusplugins/orvil.desktop");
    for (const char* line : {"X-Plasma-API=DBus2\n",
                             "X-Plasma-DBusRunner-Service=com.kelmo.orvil.OrvilIntentsExtension\n",
                             "X-Plasma-DBusRunner-Path=/runner\n", "Icon=orvil\n"})
        EXPECT_NE(runner.find(line), std::string::npos) << line;
    // Also compared whole; the object path is the one that kSearch holds.
    EXPECT_EQ(read(share / "gnome-shell/search-providers/com.kelmo.orvil.search-provider.ini"),
              "[Shell Search Provider]\nDesktopId=orvil.desktop\nBusName=" + std::string(kName) +
                  "\nObjectPath=/com/kelmo/orvil/SearchProvider\nVersion=2\n");
    const auto entry = share / "applications/orvil.desktop";
    EXPECT_NE(read(entry).find("\nExec=\"" + program + "\" session\n"), std::string::npos);
    EXPECT_NE(read(entry).find("\nIcon=orvil\n"), std::string::npos);
    // The icon those name, in the hicolor theme: the SVG and PNGs.
    const fs::path icons = share / "icons/hicolor";
    EXPECT_NE(read(icons / "scalable/apps/orvil.svg").find("<svg"), std::string::npos);
    // The first eight bytes of a PNG file are fixed, so this tells a real image from an empty or
    // missing file.
    for (const char* size : {"48x48", "128x128"})
        EXPECT_EQ(read(icons / size / "apps/orvil.png").substr(0, 8), "\x89PNG\r\n\x1a\n") << size;
    // The freedesktop tool checks the rest of the entry, quoting included.
    const auto validated = runProgram(ORVIL_DESKTOP_FILE_VALIDATE, {entry.string()}, {});
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err;

    backend_.scriptResult({}, resultEnvelope("started by the bus"));
    // The installed folder serves as the bus's activation folder, and the environment is handed to
    // the bus, since here the bus starts the service and not the test.
    startBus(DesktopBus::Activation{share.string(), environment()});
    // Nothing runs yet, so the answer below can come only from a service that the call itself
    // started.
    EXPECT_FALSE(nameOwned());
    EXPECT_EQ(dialog(call(kIntents, kIntentsInterface, "StartChat", {BusValue::string("hello")})),
              "started by the bus");
    EXPECT_TRUE(nameOwned());
}

// A service the bus starts inherits the bus's environment, not a shell's: with no ORVIL_ variable
// there, everything it needs comes from the configuration file.
TEST_F(ServeProgramTest, AServiceTheBusStartsTakesItsSettingsFromTheFileOnly) {
    const fs::path share = install(home_.path() / "tree");
    ASSERT_FALSE(HasFailure());
    const fs::path config = home_.path() / "config";
    fs::create_directories(config / "orvil");
    {
        // The block closes the file, so it is complete on disk before the session starts.
        std::ofstream file(config / "orvil/orvil.conf");
        file << "# what orvil-host setup and config write\n";
        // The same values the other tests pass as variables. Only the ORVIL_ ones go into the
        // file; the rest belongs to the session's environment.
        for (const auto& [name, value] : environment())
            if (name.rfind("ORVIL_", 0) == 0) file << name << "=\"" << value << "\"\n";
    }
    const fs::path runtime = home_.path() / "runtime";
    fs::create_directories(runtime);
    // The runtime folder must belong to its user alone, as the XDG base directory rules demand.
    fs::permissions(runtime, fs::perms::owner_all);
    // env -i: the session, its bus and what the bus starts see these variables and no others.
    ChildProcess session(
        "/usr/bin/env",
        {"-i", "HOME=" + home_.path().string(), "PATH=/usr/bin:/bin", "LANGUAGE=en",
         "XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_DIRS=" + share.string(),
         "XDG_RUNTIME_DIR=" + runtime.string(),
         "XDG_CACHE_HOME=" + (home_.path() / "cache").string(), ORVIL_DBUS_RUN_SESSION, "--", "sh",
         "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; env | grep -c '^ORVIL_'; exec cat >/dev/null"},
        {});
    // The shell prints the bus address first and the count of ORVIL_ variables second, so the
    // lines are read in that order. Its last command is a cat that keeps the session alive until
    // its stdin closes.
    const auto address = session.readStdoutLine(kLimit);
    ASSERT_TRUE(address && !address->empty());
    EXPECT_EQ(session.readStdoutLine(kLimit), "0") << "no ORVIL_ variable on the bus";
    // There is no DesktopBus here: client_ joins the session's own bus, and bus_ stays null.
    auto client = platform::BusService::connect({*address, nullptr});
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(client).value();

    backend_.scriptResult({}, resultEnvelope("settings from the file"));
    EXPECT_FALSE(nameOwned());
    EXPECT_EQ(dialog(call(kIntents, kIntentsInterface, "StartChat", {BusValue::string("hello")})),
              "settings from the file");
    // An ASSERT, as the next check reads this upload. That it came to the stub at all shows that
    // the file's URL was used.
    ASSERT_EQ(backend_.uploads().size(), 1u);
    // The question was encrypted with the key the file gave.
    EXPECT_FALSE(backend_.uploads()[0].fields.at("decrypt").empty());
    client_.reset();
    // Closing stdin ends the cat, then the shell, and with it the session and its bus. The caller
    // has left before that, so it does not lose its connection under way.
    session.closeStdin();
    EXPECT_TRUE(session.wait(kLimit).has_value());
}

// An activated service's stderr is its journal: an unusable chat key is said there at start,
// before any question.
TEST_F(ServeProgramTest, AnUnusableChatKeyIsSaidAtTheStart) {
    // Two ways to be unusable, with a message for each: no key at all, and a text that is not a
    // public key.
    for (const char* key : {"", "bm90IGEga2V5"}) {
        SCOPED_TRACE(key);
        // A short idle time lets the service end without a single question, so whatever stderr
        // holds was said at the start.
        startService({"--exit-when-idle", "0.2"}, {{"ORVIL_CHAT_PUBLIC_KEY", key}});
        const auto exit = service_->waitKeepingStdin(kLimit);
        ASSERT_TRUE(exit);
        // The key is reported but does not stop the service: it still takes its name and ends as
        // an idle one does.
        EXPECT_EQ(exit->status, 0) << exit->err;
        // *key is the first character, so the empty key selects "is empty" and the other one "is
        // not a public key".
        EXPECT_NE(exit->err.find(std::string("OrvilIntentsExtension: ORVIL_CHAT_PUBLIC_KEY ") +
                                 (*key ? "is not a public key: " : "is empty: ")),
                  std::string::npos)
            << exit->err;
        EXPECT_NE(exit->err.find("orvil-backend --print-public-key"), std::string::npos);
        // Taken down in the same order as in the destructor, so the next round starts with a new
        // bus and a new service.
        service_.reset();
        client_.reset();
        bus_.reset();
    }
    // A good key: nothing said.
    startService({"--exit-when-idle", "0.2"});
    const auto exit = service_->waitKeepingStdin(kLimit);
    ASSERT_TRUE(exit);
    // The name of the variable must not appear at all, so a warning printed for every key would be
    // noticed.
    EXPECT_EQ(exit->err.find("ORVIL_CHAT_PUBLIC_KEY"), std::string::npos) << exit->err;
    service_.reset();
}

}  // namespace
}  // namespace orvil::testing

// The OrvilIntentsExtension program as the platform runs it: its command line, its settings
// checks, one-shot and session use, and the drain of in-flight network work before it exits.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "ChatBackendStub.h"
#include "ChildProcess.h"
#include "TestSupport.h"
#include "orvil-backend/Backend.h"
#include "platform/storage/Defaults.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::testing {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

// The path is fixed at build time. The program runs as a separate process, so a test steers it
// through arguments, environment, stdin and stored settings, and judges it by its output, its
// status and what the server received.
const std::string kProgram = ORVIL_INTENTS_EXTENSION_PATH;

// The events the intent and the session driver record for one answered question; each goes out
// on its own upload.
const std::vector<std::string> kAnsweredQuestionUploads = {
    "Orvil_专家_siri_上传", "Orvil_siri_app接收", "Orvil_siri_app接收成功", "Orvil_siri_app回推",
    "Orvil_siri_app回推成功"};

// The program on a terminal of its own (a pseudo-terminal), typed at as a person would.
class TerminalProgram {
  public:
    TerminalProgram(const std::vector<std::string>& arguments, const Environment& environment) {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!environment.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
        }
        for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
        std::vector<std::string> argStrings{kProgram};
        argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 200;
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            std::vector<char*> argv, envp;
            for (auto& a : argStrings) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : envStrings) envp.push_back(e.data());
            envp.push_back(nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~TerminalProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0) ::close(terminal_);
    }
    bool started() const { return pid_ > 0; }

    // Waits until the program edits a line: the terminal's signal keys are off then (the
    // terminal's modes, read through its other end). Keys typed before would meet the plain
    // terminal.
    bool editing(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            termios modes{};
            if (::tcgetattr(terminal_, &modes) == 0 && (modes.c_lflag & ISIG) == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            readSome(5ms);
        }
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits until the terminal has shown `text` since the last wait that found its text.
    bool shows(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto at = screen_.find(text, seen_); at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(left)) return false;
        }
    }
    const std::string& screen() const { return screen_; }
    // The exit status, or nothing when it did not end in time.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // What it wrote just before it ended may not have been read yet.
                while (readSome(std::chrono::milliseconds(0))) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            readSome(10ms);
        }
        return std::nullopt;
    }

  private:
    bool readSome(std::chrono::milliseconds timeout) {
        pollfd fd{terminal_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;
};

class IntentsProgramTest : public ::testing::Test {
  protected:
    TempHome home;
    ChatBackendStub backend;

    IntentsProgramTest() {
        auto group = platform::Defaults::suite(platform::kAppGroupSuiteName);
        group->setObject(platform::Value("com.example.orvil.host"), "bundleID");
        // What orvil-host setup writes, without which the program stops at start.
        group->setObject(platform::Value("APP-UUID-1"), "appUUID");
        platform::installStringTable("en", {{"Text", "Text"}});
        group->setObject(platform::Value("en"), "languageCode");
        group->setObject(platform::Value("en"), "language");
        group->setObject(platform::Value("1.2.3"), "appVersion");
    }

    // Builds the variables in layers, later ones replacing earlier ones: the fixed values, the
    // stub's address, then the test's own entries. ChildProcess lays the result over the test
    // process's environment, so variables not named here are inherited.
    Environment environment(Environment extra = {}) const {
        Environment env{
            {"ORVIL_HOME", home.path().string()},
            {"ORVIL_CHAT_PUBLIC_KEY", TestRsaKey::shared().publicKeyBase64()},
            {"ORVIL_CHAT_POLL_INTERVAL_MS", "0"},
            {"ORVIL_EXIT_GRACE_SECONDS", "5"},
            {"LANGUAGE", "en"},
        };
        // Both addresses of each service lead to the stub, so whichever of the two the program
        // picks, its requests end up there.
        for (const char* name :
             {"ORVIL_CHAT_BASE_URL", "ORVIL_CHAT_TEST_BASE_URL", "ORVIL_ANALYTICS_BASE_URL",
              "ORVIL_ANALYTICS_TEST_BASE_URL", "ORVIL_PUSH_BASE_URL", "ORVIL_PUSH_TEST_BASE_URL"})
            env[name] = backend.baseUrl();
        // Applied last so that a test can replace a default: {"ORVIL_EXIT_GRACE_SECONDS", "0.5"}
        // wins over the "5" above.
        for (auto& [name, value] : extra) env[name] = value;
        return env;
    }

    // Uses runProgram()'s default limit of 60 seconds and throws when the program takes longer.
    // With the default input the program meets the end of stdin without having read a byte.
    ChildProcess::Exit run(const std::vector<std::string>& arguments, Environment extra = {},
                           const std::string& input = "") {
        return runProgram(kProgram, arguments, environment(std::move(extra)), input);
    }

    // Which of the given events the analytics server has received.
    std::vector<std::string> delivered(const std::vector<std::string>& wanted) const {
        std::vector<std::string> found;
        const auto events = backend.uploadedEvents();
        for (const auto& event : wanted)
            if (std::find(events.begin(), events.end(), event) != events.end())
                found.push_back(event);
        return found;
    }
};

TEST_F(IntentsProgramTest, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* mentions;
    };
    const Case cases[] = {
        {{"--help"}, 0, "session"},
        {{"perform", "--help"}, 0, "--text"},
        {{}, 2, "subcommand"},
        {{"perform", "start"}, 2, "--text"},
        {{"perform", "later", "--text", "hi"}, 2, "later"},
        {{"dance"}, 2, "OrvilIntentsExtension: unknown command 'dance'\n"},
        {{"perfrom"}, 2, "unknown command 'perfrom'; did you mean 'perform'?"},
        {{"perform", "start", "--txt", "hi"}, 2, "not expected: --txt hi\n"},
        {{"serve", "--exit-when-idle", "-1"},
         2,
         "--exit-when-idle: must be a number of seconds from 0 to 86400 (is \"-1\")"},
    };
    for (const auto& c : cases) {
        const auto exit = run(c.arguments);
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(exit.status, c.status) << exit.err;
        EXPECT_NE((exit.out + exit.err).find(c.mentions), std::string::npos)
            << exit.out << exit.err;
        EXPECT_TRUE(backend.uploads().empty());
    }
}

TEST_F(IntentsProgramTest, BadSettingsAreNamedAndStopTheProgram) {
    const auto notAFolder = home.path() / "plain-file";
    std::ofstream(notAFolder) << "x";
    struct Case {
        Environment env;
        const char* mentions;
    };
    const Case cases[] = {
        {{{"ORVIL_CHAT_TEST_BASE_URL", "ftp://127.0.0.1/"}}, "ORVIL_CHAT_TEST_BASE_URL"},
        {{{"ORVIL_CHAT_BASE_URL", "http://127.0.0.1"}}, "ORVIL_CHAT_BASE_URL"},
        {{{"ORVIL_HOME", notAFolder.string()}}, "ORVIL_HOME"},
        {{{"ORVIL_EXIT_GRACE_SECONDS", "soon"}}, "ORVIL_EXIT_GRACE_SECONDS"},
        {{{"ORVIL_CHAT_POLL_INTERVAL_MS", "-5"}}, "ORVIL_CHAT_POLL_INTERVAL_MS"},
        {{{"ORVIL_CHAT_REQUEST_TIMEOUT_MS", "abc"}}, "ORVIL_CHAT_REQUEST_TIMEOUT_MS"},
        {{{"ORVIL_CHAT_REQUEST_TIMEOUT_MS", "0"}}, "ORVIL_CHAT_REQUEST_TIMEOUT_MS"},
        // Once taken without a word.
        {{{"ORVIL_DESKTOP_TIMEOUT_MS", "x"}}, "ORVIL_DESKTOP_TIMEOUT_MS must be a whole number"},
        {{{"ORVIL_DEBUG_LOG", "maybe"}}, "ORVIL_DEBUG_LOG must be 1 or 0"},
        {{{"ORVIL_HOME", (home.path() / "never-set-up").string()}}, "run orvil-host setup"},
        {{{"ORVIL_HOST_BUNDLE_ID", "com.\xff"}}, "ORVIL_HOST_BUNDLE_ID is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        const auto exit = run({"perform", "start", "--text", "hi"}, c.env);
        EXPECT_EQ(exit.status, 3) << exit.err;
        EXPECT_NE(exit.err.find(c.mentions), std::string::npos) << exit.err;
        EXPECT_TRUE(exit.out.empty());
    }
    EXPECT_TRUE(backend.uploads().empty());
}

// `orvil-host defaults write` on a fresh home makes the folder but none of what setup writes:
// the program still stops and says to run setup, for every command, instead of sending empty
// identifiers or listing raw keys.
TEST_F(IntentsProgramTest, AHomeWithoutWhatSetupWritesStopsTheProgram) {
    const auto fresh = home.path() / "fresh";
    const auto folderOnly = [&] {
        std::filesystem::create_directories(fresh / "Preferences");
        std::ofstream(fresh / "Preferences/OrvilIntentsExtension.plist")
            << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            << "<key>isServiceDebugForTest</key><true/></dict></plist>";
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* mentions;
    };
    const Case cases[] = {
        {"only the extension's own suite", folderOnly,
         "holds no settings suite group.OrvilIntents"},
        {"the app-group suite without its identifier",
         [&] {
             std::ofstream(fresh / "Preferences/group.OrvilIntents.plist")
                 << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                 << "<key>language</key><string>en</string></dict></plist>";
         },
         "holds no settings suite group.OrvilIntents with an appUUID"},
        {"the app-group suite without string tables",
         [&] {
             std::ofstream(fresh / "Preferences/group.OrvilIntents.plist")
                 << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                 << "<key>appUUID</key><string>U</string></dict></plist>";
         },
         "holds no string tables"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"perform", "start", "--text", "hi"},
              std::vector<std::string>{"shortcuts"}}) {
            const auto exit = run(arguments, {{"ORVIL_HOME", fresh.string()}});
            EXPECT_EQ(exit.status, 3) << exit.err;
            EXPECT_NE(exit.err.find(c.mentions), std::string::npos) << exit.err;
            EXPECT_NE(exit.err.find("run orvil-host setup first"), std::string::npos);
            EXPECT_EQ(exit.out, "");
        }
    }
    EXPECT_TRUE(backend.uploads().empty());
    // What setup writes is enough.
    std::filesystem::create_directories(fresh / "Resources/en.lproj");
    std::ofstream(fresh / "Resources/en.lproj/Localizable.strings") << "\"Text\" = \"Text\";\n";
    EXPECT_EQ(run({"shortcuts"}, {{"ORVIL_HOME", fresh.string()}}).status, 0);
}

TEST_F(IntentsProgramTest, ShortcutsAreListedLocalised) {
    // Installed before the run, because the program is another process and has to find the table
    // when it starts. It has no entry for p909, which the last check relies on.
    ASSERT_TRUE(platform::installStringTable("en", {{"shortcut_cmd_call_robot", "Call Orvil"},
                                                    {"lp975", "Ask Orvil"},
                                                    {"lp976", "Continue with Orvil"},
                                                    {"z208", "What do you want to ask?"},
                                                    {"Text", "Text"}}));
    const auto exit = run({"shortcuts"});
    // A failed run stops the test here, before the parser would throw on output that is not JSON.
    ASSERT_EQ(exit.status, 0) << exit.err;
    const auto list = nlohmann::json::parse(exit.out);
    // Comparing parsed values ignores spacing and the order of keys, but the order of the
    // shortcuts and of their phrases still counts.
    EXPECT_EQ(list["shortcuts"], nlohmann::json::parse(R"([
        {"intent": "OrvilIntentStartChat", "phrases": ["Call Orvil", "Ask Orvil"]},
        {"intent": "OrvilIntentContinueChat", "phrases": ["Continue with Orvil"]}])"));
    const auto& start = list["intents"][0];
    EXPECT_EQ(start["type"], "OrvilIntentStartChat");
    EXPECT_EQ(start["title"], "Ask Orvil");
    EXPECT_EQ(start["parameter"]["title"], "Text");
    EXPECT_EQ(start["parameter"]["requestValueDialog"], "What do you want to ask?");
    EXPECT_EQ(list["intents"][1]["parameter"]["requestValueDialog"], "p909") << "no text: the key";
}

// The dialog of a refusal reads as on the phone; stderr says that the backend refused it.
TEST_F(IntentsProgramTest, PerformPrintsTheDialogAndExitsZero) {
    struct Case {
        const char* intent;
        std::vector<std::string> uploads;
        std::string result;  // the resultText polled
        std::string dialog;
        std::string hint;  // on stderr; empty: no hint
    };
    const std::string refused =
        "OrvilIntentsExtension: the question got no answer: the backend "
        "refused it (";
    const Case cases[] = {
        {"start", {}, "Forty-two", "Forty-two", ""},
        {"continue", {}, "Forty-two", "Forty-two", ""},
        {"start",
         {R"({"code":300})"},
         "Forty-two",
         "Please retry again",
         refused + "code 300: the question was refused by the content filter)\n"},
        {"start",
         {},
         "errorType=300",
         "Please retry again",
         refused + "errorType=300: the answer was refused by the content filter)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        backend.scriptUpload(c.uploads);
        backend.scriptResult({}, resultEnvelope(c.result));
        const auto exit = run({"perform", c.intent, "--text", "The answer?"});
        EXPECT_EQ(exit.status, 0) << exit.err;
        EXPECT_EQ(exit.out, c.dialog + "\n");
        if (c.hint.empty())
            EXPECT_EQ(exit.err.find("got no answer"), std::string::npos) << exit.err;
        else
            EXPECT_NE(exit.err.find(c.hint), std::string::npos) << exit.err;
    }
}

// An empty question and one longer than the backend takes are sent as they stand (the chat client
// sends any text), and every entry point says so on stderr.
TEST_F(IntentsProgramTest, EmptyAndOverlongQuestionsAreSentAndSaidSo) {
    const std::string empty =
        "OrvilIntentsExtension: the question is empty; it is sent as it stands\n";
    const std::string overlong(4 * 1024 * 1024 + 1, 'a');  // one byte past the backend's 4 MiB
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        std::string question;
        std::string warning;
    };
    const Case cases[] = {
        {"perform, empty", {"perform", "start", "--text", ""}, "", "", empty},
        {"session, empty",
         {"session"},
         R"({"intent":"start","text":""})"
         "\n",
         "",
         empty},
        {"session, blank",
         {"session"},
         R"({"intent":"start","text":" "})"
         "\n",
         " ",
         empty},
        {"session, overlong",
         {"session"},
         nlohmann::json{{"intent", "start"}, {"text", overlong}}.dump() + "\n",
         overlong,
         "OrvilIntentsExtension: the question is 4194305 bytes, longer than the backend takes "
         "(4194304 bytes)"},
        {"session, at the bound",
         {"session"},
         nlohmann::json{{"intent", "start"}, {"text", overlong.substr(1)}}.dump() + "\n",
         overlong.substr(1),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = backend.uploads().size();
        const auto exit = run(c.arguments, {}, c.input);
        EXPECT_EQ(exit.status, 0) << exit.err.substr(0, 300);
        if (c.warning.empty())
            EXPECT_EQ(exit.err.find("the question is"), std::string::npos) << exit.err;
        else
            EXPECT_NE(exit.err.find(c.warning), std::string::npos) << exit.err.substr(0, 300);
        const auto uploads = backend.uploads();
        ASSERT_EQ(uploads.size(), before + 1);
        EXPECT_TRUE(nlohmann::json::parse(uploads.back().fields.at("content"))["input_txt"] ==
                    c.question);
    }
}

// One process reads three lines, the middle one malformed. It has to answer that line with an
// error and carry on, and the conversation must continue as if the line had not been there.
TEST_F(IntentsProgramTest, SessionAnswersEveryLineInOrderWithOneHistory) {
    // Two results serve three lines: "first" gets "one", the malformed line uses up none, and
    // "second" gets "two".
    backend.scriptResult({resultEnvelope("one"), resultEnvelope("two")});
    const auto exit = run({"session"}, {},
                          "{\"intent\":\"start\",\"text\":\"first\"}\n"
                          "not json\n"
                          "{\"intent\":\"continue\",\"text\":\"second\"}\n");
    ASSERT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out,
              "{\"dialog\":\"one\"}\n"
              "{\"error\":\"not a JSON object\"}\n"
              "{\"dialog\":\"two\"}\n");
    const auto uploads = backend.uploads();
    // Two uploads for three lines show that the malformed one never reached the server; the check
    // also guards the index below.
    ASSERT_EQ(uploads.size(), 2u);
    // The form field "content" is itself JSON text and is parsed on its own. The second question
    // carries the first exchange, the question marked as sent and its answer as not sent, and no
    // trace of the bad line.
    EXPECT_EQ(nlohmann::json::parse(uploads[1].fields.at("content"))["history_data"],
              nlohmann::json::parse(
                  R"([{"is_sent":true,"message":"first"},{"is_sent":false,"message":"one"}])"));
}

// A question that is not ASCII is weighed in characters, which the program counts with ICU loaded
// when first needed, next to its own C++ runtime. Counted in bytes (12,000), the first question
// would not fit the history budget of 4,000 and would be trimmed from the second one's history.
TEST_F(IntentsProgramTest, HistoryOfTextThatIsNotAsciiIsWeighedInCharacters) {
    std::string longQuestion;
    // Each pass adds two code points of four bytes that display as one character. The total is
    // 1,500 characters or 3,000 code points, both within the budget of 4,000, but 12,000 bytes.
    for (int i = 0; i < 1500; ++i) longQuestion += "\U0001F44D\U0001F3FD";  // one character
    backend.scriptResult({resultEnvelope("one"), resultEnvelope("two")});
    const auto exit = run({"session"}, {},
                          nlohmann::json{{"intent", "start"}, {"text", longQuestion}}.dump() +
                              "\n{\"intent\":\"continue\",\"text\":\"second\"}\n");
    ASSERT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out, "{\"dialog\":\"one\"}\n{\"dialog\":\"two\"}\n");
    const auto uploads = backend.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    const auto history = nlohmann::json::parse(uploads[1].fields.at("content"))["history_data"];
    // Question and answer must both be there before they are indexed. The dump is cut to 200 bytes
    // because the question alone would flood the failure message.
    ASSERT_EQ(history.size(), 2u) << history.dump().substr(0, 200);
    // Comparing the full text also catches a question that was kept but shortened.
    EXPECT_EQ(history[0]["message"], longQuestion);
}

// The default grace period here is 5 seconds. Even sent one after another, the five expected
// uploads, delayed by 300 ms each, need about 1.5 seconds, so a program that waits for them loses
// none.
TEST_F(IntentsProgramTest, SlowAnalyticsUploadsStillArriveBeforeTheProgramEnds) {
    backend.delayAnalytics(300ms);
    for (const auto& arguments : {std::vector<std::string>{"perform", "start", "--text", "hi"},
                                  std::vector<std::string>{"session"}}) {
        SCOPED_TRACE(arguments[0]);
        // The stub keeps the events of both passes, so the count before the run marks where this
        // run's events begin.
        const auto before = backend.uploadedEvents().size();
        const auto exit = run(arguments, {}, "{\"intent\":\"start\",\"text\":\"hi\"}\n");
        ASSERT_EQ(exit.status, 0) << exit.err;
        // Every upload the run started has been answered by the time it ended.
        const auto events = backend.uploadedEvents();
        // Only the events of this run are counted. Exactly one of each is required, which catches
        // a lost upload as well as a repeated one.
        std::vector<std::string> thisRun(events.begin() + before, events.end());
        for (const auto& event : kAnsweredQuestionUploads)
            EXPECT_EQ(std::count(thisRun.begin(), thisRun.end(), event), 1) << event;
    }
}

TEST_F(IntentsProgramTest, AnalyticsServerThatNeverAnswersHoldsTheExitOnlyForTheGracePeriod) {
    backend.holdAnalytics();
    // Started directly rather than through run(), since the test needs the moment the dialog
    // appears while the program is still running.
    ChildProcess child(kProgram, {"perform", "start", "--text", "hi"},
                       environment({{"ORVIL_EXIT_GRACE_SECONDS", "0.5"}}));
    // Returns as soon as the line arrives, so the time taken next separates the dialog from the
    // wait that follows it.
    const auto dialog = child.readStdoutLine(30s);
    const auto printed = std::chrono::steady_clock::now();
    EXPECT_EQ(dialog, "the answer");
    const auto exit = child.wait(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 0) << exit->err;
    const auto waited = exit->at - printed;
    // The grace period is 0.5 seconds. The lower bound leaves room for the delay between the
    // program printing the line and the test noting the time, the upper one for a slow machine.
    EXPECT_GE(waited, 300ms) << "it waited for the uploads under way";
    EXPECT_LT(waited, 3s) << "and no longer than the grace period";
    backend.release();
}

// The upload is still held when the grace period ends: the program leaves without it, and still
// removes its private temporary folder.
TEST_F(IntentsProgramTest, SignalsDrainWithinTheGracePeriodThenExitWithTheSignalStatus) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const auto tmp = home.path() / ("tmp-" + std::to_string(signal));
        std::filesystem::create_directory(tmp);
        backend.holdUploads();
        const auto uploadsBefore = backend.uploads().size();
        ChildProcess child(
            kProgram, {"perform", "start", "--text", "hi"},
            environment({{"ORVIL_EXIT_GRACE_SECONDS", "0.5"}, {"TMPDIR", tmp.string()}}));
        // Wait until the question is on its way, then interrupt.
        for (int i = 0; i < 3000 && backend.uploads().size() == uploadsBefore; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(backend.uploads().size(), uploadsBefore);
        const auto sent = std::chrono::steady_clock::now();
        child.signal(signal);
        const auto exit = child.wait(30s);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->status, 128 + signal) << exit->err;
        EXPECT_TRUE(exit->out.empty()) << "no dialog for an interrupted question";
        EXPECT_LT(exit->at - sent, 3s);
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left in TMPDIR";
        backend.release();
    }
}

TEST_F(IntentsProgramTest, SessionWithItsInputClosedEndsAtOnce) {
    // The shell closes descriptor 0 before the program starts.
    ChildProcess child("/bin/sh", {"-c", "exec \"$0\" session <&-", kProgram}, environment());
    const auto exit = child.waitKeepingStdin(30s);
    ASSERT_TRUE(exit.has_value()) << "the session waited for input that cannot come";
    EXPECT_EQ(exit->status, 0) << exit->err;
    EXPECT_EQ(exit->out, "");
}

// The terminal going away ends the session as SIGTERM does: in order, so the private temporary
// folder of the upload under way is removed, rather than killed with it left behind.
TEST_F(IntentsProgramTest, SessionHangUpDrainsThenExitsWithTheSignalStatus) {
    const auto tmp = home.path() / "tmp";
    std::filesystem::create_directory(tmp);
    backend.holdUploads();
    ChildProcess child(kProgram, {"session"}, environment({{"TMPDIR", tmp.string()}}));
    child.writeStdin("{\"intent\":\"start\",\"text\":\"hi\"}\n");
    for (int i = 0; i < 3000 && backend.uploads().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(backend.uploads().empty());
    child.signal(SIGHUP);
    backend.release();  // the upload under way ends, and with it the drain
    const auto exit = child.waitKeepingStdin(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 128 + SIGHUP) << exit->err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left in TMPDIR";
}

// A reader that goes away (`| head -1`) ends the session: no further question is sent, the work
// under way is drained, the private temporary folder is removed, and the status says why.
TEST_F(IntentsProgramTest, SessionWhoseReaderWentAwayStopsCleansUpAndSaysSo) {
    const auto tmp = home.path() / "tmp";
    std::filesystem::create_directory(tmp);
    backend.scriptResult({resultEnvelope("one"), resultEnvelope("two")});
    ChildProcess child(kProgram, {"session"}, environment({{"TMPDIR", tmp.string()}}));
    child.writeStdin("{\"intent\":\"start\",\"text\":\"first\"}\n");
    ASSERT_EQ(child.readStdoutLine(30s), "{\"dialog\":\"one\"}");
    child.closeStdout();
    child.writeStdin(
        "{\"intent\":\"continue\",\"text\":\"second\"}\n"
        "{\"intent\":\"continue\",\"text\":\"third\"}\n");
    const auto exit = child.waitKeepingStdin(30s);
    ASSERT_TRUE(exit.has_value()) << "the session went on without a reader";
    EXPECT_EQ(exit->status, 141) << exit->err;
    EXPECT_NE(exit->err.find("standard output was closed"), std::string::npos) << exit->err;
    EXPECT_EQ(backend.uploads().size(), 2u) << "no question after the one whose answer was lost";
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left in TMPDIR";
}

// On a terminal the prompt edits: the cursor moves, Ctrl-A/E go to the line's ends, up brings back
// an earlier question of this session, Ctrl-C drops what was typed; Ctrl-D ends the session.
TEST_F(IntentsProgramTest, SessionOnATerminalEditsTheQuestion) {
    backend.scriptResult({}, resultEnvelope("noted"));
    TerminalProgram terminal({"session"}, environment({{"TERM", "xterm"}}));
    ASSERT_TRUE(terminal.started());
    auto questions = [&] {
        std::vector<std::string> asked;
        for (const auto& upload : backend.uploads())
            asked.push_back(nlohmann::json::parse(upload.fields.at("content"))["input_txt"]);
        return asked;
    };
    const std::string left = "\x1b[D", up = "\x1b[A", ctrlA = "\x01", ctrlE = "\x05";
    struct Step {
        const char* what;
        std::string keys;
        std::string asked;
    };
    const Step steps[] = {
        {"arrows move the cursor", "hello" + left + left + "XY\r", "helXYlo"},
        {"up brings back the last question", up + ctrlA + "A" + ctrlE + "Z\r", "AhelXYloZ"},
        {"up twice goes further back", up + up + "!\r", "helXYlo!"},
        {"Ctrl-C clears the line", "junk\x03real\r", "real"},
    };
    ASSERT_TRUE(terminal.shows("z208 ")) << terminal.screen();
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(terminal.editing());
        terminal.type(step.keys);
        ASSERT_TRUE(terminal.shows("noted")) << terminal.screen();
        ASSERT_TRUE(terminal.shows("p909 ")) << terminal.screen();
        expected.push_back(step.asked);
        EXPECT_EQ(questions(), expected);
    }
    ASSERT_TRUE(terminal.editing());
    terminal.type("\x04");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.screen();
}

// Ctrl-D at perform's prompt: no question; the message has a line of its own, not after the
// terminal's ^D.
TEST_F(IntentsProgramTest, PerformPromptEndedByCtrlDSaysSoOnALineOfItsOwn) {
    TerminalProgram terminal({"perform", "start"}, environment({{"TERM", "xterm"}}));
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.shows("z208 ")) << terminal.screen();
    ASSERT_TRUE(terminal.editing());
    terminal.type("\x04");
    EXPECT_EQ(terminal.exitStatus(), 2) << terminal.screen();
    EXPECT_NE(terminal.screen().find("\nOrvilIntentsExtension: no text given"), std::string::npos)
        << terminal.screen();
    EXPECT_TRUE(backend.uploads().empty());
}

// Ctrl-C while an answer is awaited says that the work under way is being finished and stops the
// counter; a second one ends the program at once.
TEST_F(IntentsProgramTest, SessionOnATerminalInterruptedWhileWaiting) {
    const auto tmp = home.path() / "tmp";
    std::filesystem::create_directory(tmp);
    backend.holdUploads();
    TerminalProgram terminal({"session"}, environment({{"TERM", "xterm"},
                                                       {"ORVIL_EXIT_GRACE_SECONDS", "60"},
                                                       {"TMPDIR", tmp.string()}}));
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.shows("z208 ")) << terminal.screen();
    ASSERT_TRUE(terminal.editing());
    terminal.type("hi\r");
    ASSERT_TRUE(terminal.shows("waiting for the answer")) << terminal.screen();
    terminal.type("\x03");
    ASSERT_TRUE(terminal.shows("finishing the work under way")) << terminal.screen();
    EXPECT_FALSE(terminal.shows("waiting for the answer", 600ms)) << "the counter went on";
    EXPECT_FALSE(terminal.exitStatus(100ms).has_value()) << "the held upload is still drained";
    terminal.type("\x03");
    EXPECT_EQ(terminal.exitStatus(10s), 128 + SIGINT) << terminal.screen();
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left in TMPDIR by the second Ctrl-C";
    backend.release();
}

// The program against orvil-backend, with its test switch on.
class IntentsProgramBackendTest : public ::testing::Test {
  protected:
    TempHome home;
    backend::Backend server{[this] {
        backend::Backend::Options options;
        options.dataDir = home.path() / "backend";
        options.logRejections = false;
        return options;
    }()};

    void SetUp() override {
        const auto started = server.start();
        ASSERT_TRUE(started) << started.error();
        auto group = platform::Defaults::suite(platform::kAppGroupSuiteName);
        group->setObject(platform::Value("com.example.orvil.host"), "bundleID");
        // What orvil-host setup writes, without which the program stops at start.
        group->setObject(platform::Value("APP-UUID-1"), "appUUID");
        platform::installStringTable("en", {{"Text", "Text"}});
        group->setObject(platform::Value("en"), "languageCode");
        platform::Defaults::standard().setObject(platform::Value(true), "isServiceDebugForTest");
    }

    Environment environment(Environment extra = {}) const {
        Environment env{
            {"ORVIL_HOME", home.path().string()},
            {"ORVIL_CHAT_TEST_BASE_URL", server.baseUrl()},
            {"ORVIL_ANALYTICS_TEST_BASE_URL", server.baseUrl()},
            {"ORVIL_PUSH_TEST_BASE_URL", server.baseUrl()},
            {"ORVIL_CHAT_PUBLIC_KEY", server.publicKeyBase64()},
            {"ORVIL_CHAT_POLL_INTERVAL_MS", "0"},
        };
        for (auto& [name, value] : extra) env[name] = value;
        return env;
    }
};

// Against orvil-backend, whose answers show the history they were given: a question put through
// either intent in a fresh process gets the same dialog, and the follow-up carries the same
// exchange as its history.
// The documented example push gets its picture from a plain orvil-backend (no --media folder):
// the picture is built into the backend.
TEST_F(IntentsProgramBackendTest, TheExamplePushPayloadGetsItsPictureFromAPlainBackend) {
    std::ifstream in(ORVIL_EXAMPLE_PUSH_PAYLOAD);
    std::string example{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string documented = "http://127.0.0.1:8790/";
    const auto at = example.find(documented);
    ASSERT_NE(at, std::string::npos) << example;
    example.replace(at, documented.size(), server.baseUrl());  // the same path, this test's port
    const auto payload = home.path() / "push-payload.json";
    std::ofstream(payload) << example;

    const auto exit = runProgram(ORVIL_NOTIFICATION_SERVICE_PATH, {"handle", payload.string()},
                                 {{"ORVIL_HOME", home.path().string()},
                                  {"ORVIL_PUSH_BASE_URL", server.baseUrl()},
                                  {"TMPDIR", home.path().string()}});
    ASSERT_EQ(exit.status, 0) << exit.err;
    const auto content = nlohmann::json::parse(exit.out);
    ASSERT_EQ(content["attachments"].size(), 1u) << exit.out;
    EXPECT_EQ(content["attachments"][0]["type"], "public.png");
    EXPECT_EQ(content["title"], "Orvil");
}

TEST_F(IntentsProgramBackendTest, EitherIntentGivesTheSameDialogAndTheSameHistoryChange) {
    const Environment env = environment();

    std::vector<std::string> dialogs;
    for (const char* intent : {"start", "continue"}) {
        SCOPED_TRACE(intent);
        const auto exit = runProgram(kProgram, {"session"}, env,
                                     "{\"intent\":\"" + std::string(intent) +
                                         "\",\"text\":\"Where is Lyon?\"}\n"
                                         "{\"intent\":\"continue\",\"text\":\"And Nice?\"}\n");
        ASSERT_EQ(exit.status, 0) << exit.err;
        const auto firstLine = exit.out.substr(0, exit.out.find('\n'));
        dialogs.push_back(nlohmann::json::parse(firstLine).at("dialog"));
    }
    EXPECT_EQ(dialogs[0], dialogs[1]);

    const auto chats = server.inspect()["chats"];
    ASSERT_EQ(chats.size(), 4u);
    const nlohmann::json exchange =
        nlohmann::json::array({{{"is_sent", true}, {"message", "Where is Lyon?"}},
                               {{"is_sent", false}, {"message", dialogs[0]}}});
    EXPECT_EQ(chats[0]["history"], nlohmann::json::array());
    EXPECT_EQ(chats[1]["history"], exchange);
    EXPECT_EQ(chats[2]["history"], nlohmann::json::array());
    EXPECT_EQ(chats[3]["history"], exchange);
}

// A question that fails reads on stdout as on the phone; stderr says where to look, and the debug
// log names the request and what the server answered or what went wrong on the way.
TEST_F(IntentsProgramBackendTest, AFailedQuestionIsExplainedOnStderrOnly) {
    const std::string hint = "OrvilIntentsExtension: the question got no answer; ";
    // A port that was free a moment ago: nothing listens there.
    const std::string closedPort = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    }();
    struct Case {
        const char* name;
        Environment env;
        const char* dialog;
        std::vector<std::string> stderrMentions;  // empty: nothing on stderr
    };
    const Case cases[] = {
        {"answered", {}, nullptr, {}},
        {"another backend's key, debug log on",
         {{"ORVIL_CHAT_PUBLIC_KEY", TestRsaKey::shared().publicKeyBase64()},
          {"ORVIL_DEBUG_LOG", "1"}},
         "Please retry again",
         // Each debug-log line names the program that wrote it.
         {"\nOrvilIntentsExtension: request failed: POST " + server.baseUrl() +
              "v5/chatgpt: answered HTTP 200: ",
          "does not decrypt with the backend's key", hint + "the debug log above says why\n"}},
        {"another backend's key, debug log on as yes",
         {{"ORVIL_CHAT_PUBLIC_KEY", TestRsaKey::shared().publicKeyBase64()},
          {"ORVIL_DEBUG_LOG", "yes"}},
         "Please retry again",
         {"does not decrypt with the backend's key", hint + "the debug log above says why\n"}},
        {"another backend's key",
         {{"ORVIL_CHAT_PUBLIC_KEY", TestRsaKey::shared().publicKeyBase64()}},
         "Please retry again",
         {hint + "run with ORVIL_DEBUG_LOG=1 to see why\n"}},
        {"no backend, debug log on",
         {{"ORVIL_CHAT_TEST_BASE_URL", closedPort}, {"ORVIL_DEBUG_LOG", "1"}},
         nullptr,
         {"v5/getUuid: ", "(error -1004)", hint}},
        // The question still goes out (with an empty "decrypt"), and the key is named.
        {"no key",
         {{"ORVIL_CHAT_PUBLIC_KEY", ""}},
         "Please retry again",
         {hint + "ORVIL_CHAT_PUBLIC_KEY is empty: the chat backend cannot read the questions; "
                 "set it to its public key (orvil-backend --print-public-key)\n"}},
        {"not a key",
         {{"ORVIL_CHAT_PUBLIC_KEY", "bm90IGEga2V5"}},
         "Please retry again",
         {hint + "ORVIL_CHAT_PUBLIC_KEY is not a public key: not a DER SubjectPublicKeyInfo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = environment({{"ORVIL_DEBUG_LOG", "0"}, {"LANGUAGE", "en"}});
        for (const auto& [name, value] : c.env) env[name] = value;
        platform::Defaults::standard().removeObject("Request_UUID_Start_Time");
        const auto exit =
            runProgram(kProgram, {"perform", "start", "--text", "Where is Lyon?"}, env);
        EXPECT_EQ(exit.status, 0) << exit.err;
        if (c.dialog) {
            EXPECT_EQ(exit.out, std::string(c.dialog) + "\n");
        }
        EXPECT_EQ(std::count(exit.out.begin(), exit.out.end(), '\n'), 1) << exit.out;
        if (c.stderrMentions.empty()) {
            EXPECT_EQ(exit.err, "");
        }
        for (const auto& mention : c.stderrMentions)
            EXPECT_NE(exit.err.find(mention), std::string::npos) << mention << "\n" << exit.err;
        EXPECT_EQ(exit.out.find(hint), std::string::npos);
    }
    // What the two keyless questions sent, as the system sends it: each upload, and its one
    // resend after the backend's 400, with an empty "decrypt".
    const auto seen = server.inspect();
    int emptyDecrypts = 0;
    for (const auto& rejection : seen["rejections"])
        if (rejection.value("reason", "") == "part \"decrypt\" is empty") ++emptyDecrypts;
    EXPECT_EQ(emptyDecrypts, 4) << seen["rejections"].dump();
}

}  // namespace
}  // namespace orvil::testing

// The OrvilNotificationService program, run as the platform would run it, against a loopback
// server that plays the push-report server and serves the media.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <span>
#include <sstream>

#include "LoopbackServer.h"
#include "MediaFiles.h"
#include "TestSupport.h"
#include "crypto/DesMgr.h"
#include "platform/storage/Config.h"
#include "platform/storage/Defaults.h"
#include "platform/value/Value.h"

namespace orvil::notification {
namespace {

namespace fs = std::filesystem;
using platform::Value;

// The path starts with a slash and the base URLs end with one, yet the address the program asks
// for has a single slash between them, as the expected text in
// UndeliveredReportIsSaidOnStandardError shows.
constexpr const char* kReportRoute = "/kelmoPush/1.0.1/pushClient/pushDataReport.html";
// A second base on the same server. A report sent to the test base arrives at a path beginning
// with this prefix, so the recorded path alone tells which base URL the program chose.
constexpr const char* kTestPrefix = "/test-server";

// What one run left behind. An exit code of -1 means there was no normal exit to take a status
// from, so it cannot be confused with the statuses 0 to 3 that the tests expect.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Gives an empty string when the file cannot be opened as well as when it is empty, so a caller
// that expects text fails on its own comparison.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test starts the real program as a child process through the shell. Settings reach it
// through the environment, which the child inherits, so a ScopedEnv has to be in place before
// runProgram is called. What the program sends is recorded by handlers on the server's threads and
// read back by the test under mutex_; what it prints comes back through files in the temporary
// home.
class ProgramTest : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, whatever the order here. tmp_ needs
    // the path of home_ and pushBase_ needs the address of server_, so both must stay declared
    // after what they use.
    ProgramTest()
        : tmp_("TMPDIR", (home_.path() / "tmp").string()),
          pushBase_(platform::config::kPushBaseUrl, server_.url("/")),
          grace_("ORVIL_EXIT_GRACE_SECONDS", "5") {
        // TMPDIR names this folder, so it has to exist before the program starts. Tests look in it
        // afterwards for attachment files left behind.
        fs::create_directories(home_.path() / "tmp");
        // Also under kTestPrefix, where the test switch sends the report.
        for (const std::string prefix : {"", kTestPrefix}) {
            server_->Post(prefix + kReportRoute,
                          [this](const httplib::Request& request, httplib::Response& response) {
                              // The request is held before the mutex is taken, so a held report
                              // does not block a test that reads the recorded ones. It also means
                              // a held report is not in the lists until the gate opens.
                              if (holdReports_) server_.gate.hold();
                              {
                                  // Recording comes before the answer is set. Once the program has
                                  // had its answer and ended, the test can count on finding the
                                  // report in the lists.
                                  std::lock_guard lock(mutex_);
                                  reportBodies_.push_back(request.body);
                                  reportPaths_.push_back(request.path);
                              }
                              response.set_content(R"({"code":0})", "application/json");
                          });
        }
        server_->Get("/media/pic.png", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(testing::pngBytes(), "image/png");
        });
        // The picture is sent only after the test opens the gate, so a download is late by design
        // and not by a delay that a slow machine could upset.
        server_->Get("/media/slow.png",
                     [this](const httplib::Request&, httplib::Response& response) {
                         server_.gate.hold();
                         response.set_content(testing::pngBytes(), "image/png");
                     });
        // Started last, so that the routes are all in place before the first request can come in.
        server_.start();
    }

    // Each call overwrites the same payload.json, so a payload has to be used before the next one
    // is written. The temporary stream closes at the end of its statement, which puts the text on
    // disk before the path is returned.
    fs::path writePayload(const std::string& json) {
        const fs::path path = home_.path() / "payload.json";
        std::ofstream(path, std::ios::binary) << json;
        return path;
    }

    // Runs the program with the arguments (already shell-safe) and collects what it wrote.
    ProgramRun runProgram(const std::string& arguments) {
        // The same two files serve each run and the shell truncates them, so the text is copied
        // into the result before another run can replace it. Two runs at once in one test would
        // mix their output.
        const fs::path out = home_.path() / "stdout.txt";
        const fs::path err = home_.path() / "stderr.txt";
        // The redirections come after the arguments, so the arguments may carry an input
        // redirection of their own, as in "handle - <payload.json". Paths are not quoted here, so
        // one with a space would be split.
        const std::string command = std::string(ORVIL_NOTIFICATION_SERVICE_PROGRAM) + " " +
                                    arguments + " >" + out.string() + " 2>" + err.string();
        const int status = std::system(command.c_str());
        ProgramRun result;
        // system() returns a wait status, not the exit code: a program that ends with 3 gives 3
        // only through WEXITSTATUS, and that macro has a meaning only when WIFEXITED holds.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(out);
        result.err = readFile(err);
        return result;
    }

    // Gives one entry for each recorded report, in order of arrival. A body that does not decrypt
    // or parse becomes an empty Value instead of being dropped, so the size still counts the
    // reports. It locks mutex_, which is not recursive, so a caller must not hold it already.
    std::vector<Value> decryptedReports() {
        std::lock_guard lock(mutex_);
        std::vector<Value> reports;
        const std::string key = crypto::DesMgr::encodeBase64(crypto::desKeyPhrase());
        for (const auto& body : reportBodies_) {
            auto plain =
                crypto::desDecrypt(std::vector<std::uint8_t>(body.begin(), body.end()), key);
            auto report = plain ? platform::fromJsonText(*plain) : std::nullopt;
            reports.push_back(report.value_or(Value()));
        }
        return reports;
    }

    // Exactly one newline is expected, which means the program prints its content as a single line
    // of JSON. The check does not stop the test; text that does not parse comes back as an empty
    // Value.
    static Value shownContent(const ProgramRun& run) {
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        return platform::fromJsonText(run.out).value_or(Value());
    }
    // Returns a copy because the field lies inside the local content, which is gone on return. A
    // missing field and output that does not parse both give an empty Value.
    static Value shownField(const ProgramRun& run, const std::string& key) {
        const Value content = shownContent(run);
        const Value* field = content.find(key);
        return field ? *field : Value();
    }

    // Declared first and so destroyed last: the settings and the server that follow are gone
    // before the folder is.
    testing::TempHome home_;
    testing::ScopedEnv tmp_;
    // What the server's handlers use; declared before the server, which goes first.
    std::atomic<bool> holdReports_{false};
    // Guards reportBodies_ and reportPaths_, which the server's threads fill while the test's
    // thread reads and clears them.
    std::mutex mutex_;
    std::vector<std::string> reportBodies_;
    std::vector<std::string> reportPaths_;
    testing::LoopbackServer server_;
    testing::ScopedEnv pushBase_;
    // Five seconds of grace leave a slow machine time to deliver the report. Tests that need the
    // wait to run out set a shorter one on top.
    testing::ScopedEnv grace_;
};

TEST_F(ProgramTest, ShowsThePushWithItsPictureAndReportsIt) {
    const auto payload =
        writePayload(R"({"aps":{"alert":{"title":"Hi","subtitle":"there","body":"Look"},)"
                     R"("mutable-content":1},"msgId":314,"picUrl":")" +
                     server_.url("/media/pic.png") + R"("})");
    const ProgramRun result = runProgram("handle " + payload.string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The parsed content is kept in a local because find returns pointers into it, which the
    // checks below follow.
    const Value content = shownContent(result);
    ASSERT_TRUE(content.isDictionary()) << result.out;
    EXPECT_EQ(*content.find("title"), Value("Hi"));
    EXPECT_EQ(*content.find("subtitle"), Value("there"));
    EXPECT_EQ(*content.find("body"), Value("Look"));
    // The comparison is with the whole dictionary, so it also shows that aps is not passed on in
    // userInfo while the other keys are.
    EXPECT_EQ(*content.find("userInfo"),
              Value(Value::Dictionary{{"msgId", 314}, {"picUrl", server_.url("/media/pic.png")}}));
    const auto* attachments = content.find("attachments")->asArray();
    ASSERT_TRUE(attachments && attachments->size() == 1) << result.out;
    const Value& attachment = (*attachments)[0];
    EXPECT_EQ(*attachment.find("identifier"), Value(""));
    EXPECT_EQ(*attachment.find("type"), Value("public.png"));
    EXPECT_EQ(fs::path(*attachment.find("path")->asString()).extension(), ".png");

    const auto reports = decryptedReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(*reports[0].find("msgId"), Value(314));
    EXPECT_TRUE(testing::filesBelow(home_.path() / "tmp").empty()) << "attachment files go at exit";
    // filesBelow looks for files, so this second check is what notices an empty folder left behind
    // in the temporary directory.
    EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));
}

// The report names the system language as the server knows it. A language the server does not
// list is matched with ICU, which the program loads for that alone, next to its own C++ runtime.
TEST_F(ProgramTest, ReportNamesTheSystemLanguageAsTheServerKnowsIt) {
    struct Case {
        const char* locale;
        const char* lang;
    };
    const Case cases[] = {
        {"de_AT.UTF-8", "de-AT"},  // listed: no matching
        {"he_IL.UTF-8", "iw-IL"},  // the server's older Hebrew code
        {"nn_NO.UTF-8", "nb-NO"},
        {"xx_YY.UTF-8", "xx-YY"},  // nothing close: kept as it is
    };
    const auto payload = writePayload(R"({"aps":{"alert":{"title":"Hi"},"mutable-content":1},)"
                                      R"("msgId":7})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        // In the GNU convention LANGUAGE comes before LC_ALL, so a value from the machine running
        // the tests could decide the language instead of the case.
        testing::ScopedEnv language("LANGUAGE", std::nullopt);
        testing::ScopedEnv all("LC_ALL", c.locale);
        {
            // Each case looks at reports[0] and expects a single report, so those of the case
            // before are dropped. The block ends the lock before decryptedReports takes the same
            // mutex.
            std::lock_guard lock(mutex_);
            reportBodies_.clear();
        }
        const ProgramRun result = runProgram("handle " + payload.string());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto reports = decryptedReports();
        ASSERT_EQ(reports.size(), 1u);
        const Value* lang = reports[0].find("lang");
        ASSERT_TRUE(lang && lang->asString());
        EXPECT_EQ(*lang->asString(), c.lang);
    }
}

// With the debug log on, a picture that is not downloaded says why, on a line that names the
// program; the content is as ever.
TEST_F(ProgramTest, DebugLogSaysWhyThePictureIsMissingAndNamesTheProgram) {
    testing::ScopedEnv debugLog("ORVIL_DEBUG_LOG", "1");
    const auto payload = writePayload(
        R"({"aps":{"alert":"b","mutable-content":1},"msgId":1,"picUrl":"file:///etc/hosts"})");
    const ProgramRun result = runProgram("handle " + payload.string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("OrvilNotificationService: picture not downloaded: "
                              "\"file:///etc/hosts\" is not an http or https URL"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("OrvilNotificationService: Response Data============="),
              std::string::npos)
        << result.err;
    // The content is a temporary that lives to the end of this statement, so the chain of pointers
    // is valid only when used in one expression. It also requires attachments to be present as an
    // empty array, not left out.
    EXPECT_TRUE(shownContent(result).find("attachments")->asArray()->empty());
}

// handle with no FILE on a terminal says what it waits for; from a pipe or a file it says nothing.
TEST_F(ProgramTest, HandleOnATerminalSaysItReadsStandardInput) {
    const std::string said = "reading a push payload from standard input (end it with Ctrl-D";
    const fs::path err = home_.path() / "terminal-stderr.txt";
    // script(1) gives the program a terminal as standard input; the payload and a Ctrl-D are
    // typed on it.
    const std::string command =
        "printf '%s\\n\\004' '{\"aps\":{\"alert\":\"b\"}}' | script -qec \"" +
        std::string(ORVIL_NOTIFICATION_SERVICE_PROGRAM) + " handle 2>" + err.string() +
        "\" /dev/null >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(readFile(err).find(said), std::string::npos) << readFile(err);
    // Here standard input is a file, not a terminal, so the same command without FILE has to stay
    // silent about waiting.
    const auto piped = runProgram("handle < " + writePayload(R"({"aps":{"alert":"b"}})").string());
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err.find(said), std::string::npos) << piped.err;
}

TEST_F(ProgramTest, KeepsAttachmentsOnlyWhereAskedTo) {
    const auto payload =
        writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":"x","picUrl":")" +
                     server_.url("/media/pic.png") + R"("})");
    // The test does not create this folder, so the attachment can be found there only if the
    // program makes the folder itself.
    const fs::path keep = home_.path() / "kept";
    const ProgramRun result =
        runProgram("handle --keep-attachments " + keep.string() + " " + payload.string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The value is held in a local because asArray points into it; calling it on the returned
    // temporary and keeping the pointer would leave it dangling.
    const Value shown = shownField(result, "attachments");
    const auto* attachments = shown.asArray();
    ASSERT_TRUE(attachments && attachments->size() == 1) << result.out;
    const fs::path file = *(*attachments)[0].find("path")->asString();
    EXPECT_EQ(file.parent_path(), keep);
    // Checked after the program has ended, so the file outlived the clearing up at exit that the
    // first test expects of attachments in the temporary directory.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(testing::filesBelow(home_.path() / "tmp").empty());
}

TEST_F(ProgramTest, TimeLimitShowsTheContentWithoutTheLateAttachment) {
    // Shortens the fixture's five seconds, since the held download would otherwise let the program
    // wait for that long after the time limit.
    testing::ScopedEnv grace("ORVIL_EXIT_GRACE_SECONDS", "0.2");
    const auto payload =
        writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":1,"picUrl":")" +
                     server_.url("/media/slow.png") + R"("})");
    const ProgramRun result = runProgram("handle " + payload.string() + " --time-limit 0.2");
    // Opened only after the run, so the picture could not have arrived in time, and before the
    // first ASSERT, so a failed check does not leave the handler held when the test returns.
    server_.gate.open();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Value shown = shownField(result, "attachments");
    const auto* attachments = shown.asArray();
    ASSERT_TRUE(attachments);
    EXPECT_TRUE(attachments->empty());
    // Only the picture was held, so the report is expected although the attachment was given up.
    EXPECT_EQ(decryptedReports().size(), 1u);
    EXPECT_TRUE(testing::filesBelow(home_.path() / "tmp").empty());
}

TEST_F(ProgramTest, ReportStillArrivesWhenTheContentWasHandedOverAtOnce) {
    // Set before the program starts, so its first report is already caught at the gate.
    holdReports_ = true;
    const auto payload = writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":5})");
    // runProgram blocks until the program ends, which cannot be soon while its report is held. It
    // runs on another thread so that this one can watch the gate and open it.
    auto finished =
        std::async(std::launch::async, [&] { return runProgram("handle - <" + payload.string()); });
    ASSERT_TRUE(server_.gate.waitArrivals(1));
    // A wait of zero only asks for the state: timeout means the program is still running although
    // its report has reached the server.
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the program waits for the report's answer";
    // Has to come before finished.get(), which would otherwise wait until the program gave up on
    // its report.
    server_.gate.open();
    const ProgramRun result = finished.get();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(shownField(result, "body"), Value("b"));
    // The handler records the report before it answers, and the program waited for that answer, so
    // no further waiting is needed here.
    ASSERT_EQ(decryptedReports().size(), 1u);
    EXPECT_EQ(*decryptedReports()[0].find("msgId"), Value(5));
}

TEST_F(ProgramTest, UnansweredReportEndsAtTheTimeLimitPlusGrace) {
    holdReports_ = true;
    testing::ScopedEnv grace("ORVIL_EXIT_GRACE_SECONDS", "0.2");
    const auto payload = writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":5})");
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun result = runProgram("handle " + payload.string() + " --time-limit 0.2");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The time has been taken by now. Opening the gate lets the held handler finish, so the server
    // is not left with a waiting thread when the fixture goes.
    server_.gate.open();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(shownField(result, "body"), Value("b"));
    // 0.4 s of waiting; the slack is for starting the program, far below the report's own
    // 25 s time-out and the default 5 s grace.
    EXPECT_GE(elapsed, std::chrono::milliseconds(400)) << "it waits for the report that long";
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << "and no longer";
}

TEST_F(ProgramTest, TheTestSwitchIsReadFromTheServicesOwnSettingsOnly) {
    // Both bases lead to the same server and differ only in the prefix, so either choice is
    // recorded. With the switch on, the path is /test-server followed by kReportRoute.
    testing::ScopedEnv testBase(platform::config::kPushTestBaseUrl,
                                server_.url(std::string(kTestPrefix) + "/"));
    struct Case {
        const char* suite;  // where the switch is on
        std::string reportPath;
    };
    const Case cases[] = {
        {platform::kNotificationServiceSuiteName, std::string(kTestPrefix) + kReportRoute},
        {platform::kStandardSuiteName, kReportRoute},
    };
    const auto payload = writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":5})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite);
        // Removes what the case before stored. Without this the switch set in the service's own
        // suite would still be on in the second case and send its report to the test base too.
        fs::remove_all(home_.path() / "Preferences");
        // The setting is written by the test's process and read by the program's, so it has to be
        // stored on disk in the home they share before the run.
        ASSERT_TRUE(
            platform::Defaults::suite(c.suite)->setObject(Value(true), "isServiceDebugForTest"));
        const ProgramRun result = runProgram("handle " + payload.string());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Held to the end of the iteration, for both the checks and the clearing, so nothing in
        // between may call decryptedReports.
        std::lock_guard lock(mutex_);
        ASSERT_EQ(reportPaths_.size(), 1u);
        EXPECT_EQ(reportPaths_[0], c.reportPath);
        reportPaths_.clear();
    }
}

TEST_F(ProgramTest, PushesTheServiceDoesNotHandle) {
    struct Case {
        const char* json;
        const char* body;
    };
    // Each push lacks one of the two things a handled push has: the first has no msgId, the second
    // no mutable-content. Both are still printed with their body, and neither is reported.
    const Case cases[] = {
        {R"({"aps":{"alert":"no id","mutable-content":1},"picUrl":"http://127.0.0.1:1/x.png"})",
         "no id"},
        {R"({"aps":{"alert":"not mutable"},"msgId":9})",
         "not mutable"},  // the platform shows it as is
    };
    for (const auto& c : cases) {
        const ProgramRun result = runProgram("handle " + writePayload(c.json).string());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(shownField(result, "body"), Value(c.body));
    }
    EXPECT_TRUE(decryptedReports().empty());
}

TEST_F(ProgramTest, MalformedPayloadIsAnErrorWithStatusOne) {
    // The list goes from text that is not JSON, through JSON without aps or of the wrong type, to
    // an alert that is a number and an empty file. All of them end in the same message with
    // nothing on standard output.
    for (const char* json : {"not json", "{}", "[1,2]", R"({"aps":{"alert":5}})", ""}) {
        const ProgramRun result = runProgram("handle " + writePayload(json).string());
        EXPECT_EQ(result.exitCode, 1) << json;
        EXPECT_NE(result.err.find("malformed push payload"), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty());
    }
}

// A payload that cannot be read says why; one past the bound is refused while it is read, so an
// endless one (/dev/zero) ends too.
TEST_F(ProgramTest, PayloadThatCannotBeReadIsAnErrorWithStatusOne) {
    const fs::path folder = home_.path() / "folder";
    fs::create_directories(folder);
    const fs::path missing = home_.path() / "none.json";
    const fs::path large = home_.path() / "large.json";
    // A valid payload of exactly the bound, and one byte more.
    const std::string prefix = R"({"aps":{"alert":"b"},"pad":")";
    // The prefix has 28 characters and the closing quote and brace 2, so 1048576 - 28 - 2 =
    // 1048546 letters fill the payload to exactly 1048576 bytes.
    const std::string atBound = prefix + std::string(1024 * 1024 - prefix.size() - 2, 'x') + "\"}";
    const fs::path bound = home_.path() / "bound.json";
    std::ofstream(bound) << atBound;
    // A trailing space is allowed in JSON, so the size is the only reason to refuse this payload.
    std::ofstream(large) << atBound << ' ';
    struct Case {
        std::string arguments;
        std::string message;
    };
    const std::string tooLarge = ": it is larger than 1048576 bytes\n";
    const Case cases[] = {
        {"handle " + folder.string(), folder.string() + ": Is a directory\n"},
        {"handle - <" + folder.string(), "standard input: Is a directory\n"},
        {"handle " + missing.string(), missing.string() + ": No such file or directory\n"},
        {"handle /dev/zero", "/dev/zero" + tooLarge},
        {"handle - </dev/zero", "standard input" + tooLarge},
        {"handle " + large.string(), large.string() + tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, 1);
        // The whole of standard error is compared, so a second message would fail the test. The
        // source is named as the user gave it, or as standard input.
        EXPECT_EQ(result.err,
                  "OrvilNotificationService: cannot read the push payload from " + c.message);
        EXPECT_TRUE(result.out.empty());
    }
    // The bound is inclusive: 1048576 bytes are accepted where 1048577 were refused above.
    const ProgramRun atTheBound = runProgram("handle " + bound.string());
    EXPECT_EQ(atTheBound.exitCode, 0) << atTheBound.err;
}

TEST_F(ProgramTest, BadSettingsAreNamedAndStopTheProgramWithStatusThree) {
    // A payload that would be shown and reported if the settings were good, so the empty output
    // and the missing report can only come from the bad setting.
    const auto payload = writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":5})");
    struct Case {
        const char* name;
        const char* value;
        const char* mentions;
    };
    // The byte ff cannot occur in UTF-8, and c3 begins a two-byte character whose second byte is
    // missing.
    const Case cases[] = {
        {platform::config::kHostBundleId, "com.\xff", "ORVIL_HOST_BUNDLE_ID is not valid UTF-8"},
        {platform::config::kClientVersion, "1.\xc3", "ORVIL_CLIENT_VERSION is not valid UTF-8"},
        {platform::config::kPushTestBaseUrl, "ftp://127.0.0.1/", "ORVIL_PUSH_TEST_BASE_URL"},
    };
    // writePayload has already created this file, so the path exists but is not a folder. The
    // string is a local because the table below keeps only a pointer to its characters.
    const std::string file = (home_.path() / "payload.json").string();
    // The values cover text that is no number, numbers out of range such as 1e9 against a maximum
    // of 3600, and nan, which is neither below 0 nor above 3600 and so slips past a check written
    // with those two comparisons.
    const Case more[] = {
        {"ORVIL_NOTIFICATION_TIMEOUT_MS", "abc",
         "ORVIL_NOTIFICATION_TIMEOUT_MS must be a whole number of milliseconds from 1 to 3600000"},
        {"ORVIL_NOTIFICATION_TIMEOUT_MS", "-5", "ORVIL_NOTIFICATION_TIMEOUT_MS must be"},
        {"ORVIL_EXIT_GRACE_SECONDS", "abc",
         "ORVIL_EXIT_GRACE_SECONDS must be a number of seconds from 0 to 3600"},
        {"ORVIL_EXIT_GRACE_SECONDS", "1e9", "ORVIL_EXIT_GRACE_SECONDS must be"},
        {"ORVIL_EXIT_GRACE_SECONDS", "nan", "ORVIL_EXIT_GRACE_SECONDS must be"},
        // Once taken without a word.
        {"ORVIL_DESKTOP_TIMEOUT_MS", "x", "ORVIL_DESKTOP_TIMEOUT_MS must be a whole number"},
        {"ORVIL_DEBUG_LOG", "maybe", "ORVIL_DEBUG_LOG must be 1 or 0"},
        // A file where the settings folder should be.
        {platform::config::kHome, file.c_str(), "is not a folder"},
    };
    // The tables have different lengths and so different types; spans let one loop run over both.
    for (const auto& cs : {std::span<const Case>(cases), std::span<const Case>(more)}) {
        for (const auto& c : cs) {
            SCOPED_TRACE(std::string(c.name) + "=" + c.value);
            testing::ScopedEnv bad(c.name, std::string(c.value));
            const ProgramRun result = runProgram("handle " + payload.string());
            EXPECT_EQ(result.exitCode, 3);
            EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
            EXPECT_TRUE(result.out.empty());
        }
    }
    EXPECT_TRUE(decryptedReports().empty());
}

// Without a settings folder the service goes on with its defaults, and says what that means.
TEST_F(ProgramTest, MissingSettingsFolderLeavesTheTestSwitchOff) {
    const auto payload = writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":5})");
    // The spaces do no harm because this path goes to the program through the environment and not
    // through the shell command.
    const fs::path none = home_.path() / "no such home";
    testing::ScopedEnv home(platform::config::kHome, none.string());
    const ProgramRun result = runProgram("handle " + payload.string());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Compared in full, so this notice is the only thing said, and the run still succeeds, prints
    // its content and sends its report to the normal base.
    EXPECT_EQ(result.err, "OrvilNotificationService: no settings folder at " + none.string() +
                              ": going on with the defaults, so the test switch "
                              "(isServiceDebugForTest) is off\n");
    EXPECT_EQ(shownField(result, "body"), Value("b"));
    EXPECT_EQ(decryptedReports().size(), 1u);
}

TEST_F(ProgramTest, UnreadableSettingsFolderIsABadSetting) {
    // Root passes over the permission bits, so the folder would be readable and the case could not
    // arise.
    if (::geteuid() == 0) GTEST_SKIP() << "every folder is readable to root";
    const fs::path locked = home_.path() / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    testing::ScopedEnv home(platform::config::kHome, locked.string());
    // This payload is malformed and would end with status 1 by itself. Status 3 therefore shows
    // that the settings folder is checked before the payload is judged.
    const ProgramRun result = runProgram("handle " + writePayload("{}").string());
    // Given back before any check, so that the temporary home can be cleared away whatever the
    // result.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("cannot be read"), std::string::npos) << result.err;
}

// A report that never got through is said on standard error; the content printed is the same.
TEST_F(ProgramTest, UndeliveredReportIsSaidOnStandardError) {
    const auto payload = writePayload(R"({"aps":{"alert":"b","mutable-content":1},"msgId":5})");
    // The run with a working server gives the output to compare with, and shows that standard
    // error stays empty when the report gets through.
    const ProgramRun delivered = runProgram("handle " + payload.string());
    ASSERT_EQ(delivered.exitCode, 0) << delivered.err;
    EXPECT_EQ(delivered.err, "");

    // Nothing listens on this port, so connections are refused at once and the program can try
    // again until its time is up.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/";
    testing::ScopedEnv base(platform::config::kPushBaseUrl, refused);
    testing::ScopedEnv grace("ORVIL_EXIT_GRACE_SECONDS", "0.3");
    const ProgramRun lost = runProgram("handle " + payload.string() + " --time-limit 0.3");
    EXPECT_EQ(lost.exitCode, 0) << lost.err;
    EXPECT_EQ(lost.out, delivered.out);
    // The expression has to match the whole text. The number of sends is left open to any one
    // digit, since how many fit into the 0.6 seconds depends on the machine, and the s is optional
    // for a single send.
    EXPECT_THAT(lost.err,
                ::testing::MatchesRegex(
                    "OrvilNotificationService: the push report was not delivered: POST " + refused +
                    "kelmoPush/1.0.1/pushClient/pushDataReport.html\\?osType=2: "
                    "Could not connect to the server. \\([0-9] sends?\\), still on its "
                    "way when the program ended\n"));
}

TEST_F(ProgramTest, CommandLine) {
    const ProgramRun help = runProgram("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("handle"), std::string::npos);
    const ProgramRun handleHelp = runProgram("handle --help");
    EXPECT_EQ(handleHelp.exitCode, 0);
    EXPECT_NE(handleHelp.out.find("--time-limit"), std::string::npos);
    // Every usage error is status 2; a time limit out of range is said in plain words.
    struct Case {
        const char* arguments;
        const char* mentions;
    };
    // Kept in a named string because the table below stores only pointers to its characters, which
    // must stay valid through the loop.
    const std::string outOfRange =
        "--time-limit: must be a number of seconds more than 0 and at most 86400";
    // Where a row names a file x, the command line is refused before that file is opened; an
    // unreadable payload would have given status 1 instead of 2.
    const Case cases[] = {
        {"", "A subcommand is required"},
        {"nonsense", "unknown command 'nonsense'\n"},
        {"hadle", "unknown command 'hadle'; did you mean 'handle'?"},
        {"push regster",
         "OrvilNotificationService push: unknown command 'regster'; did you mean "
         "'register'?"},
        {"handle --bogus x", "--bogus"},
        {"listen --bogus x y", "not expected: --bogus x y\n"},
        {"listen extra", "extra"},
        {"handle --time-limit abc x", "abc"},
        {"handle --time-limit -3 x", outOfRange.c_str()},
        {"handle --time-limit 0 x", outOfRange.c_str()},
        {"listen --time-limit 86400.5", outOfRange.c_str()},
        {"handle --time-limit 1e10 x", outOfRange.c_str()},
        {"handle --time-limit nan x", outOfRange.c_str()},
        // push serve is bounded as handle and listen are, and says it the same way.
        {"push serve --time-limit 0", outOfRange.c_str()},
        {"push serve --time-limit 86401", outOfRange.c_str()},
        {"push serve --exit-when-idle 86401",
         "--exit-when-idle: must be a number of seconds from 0 to 86400 (is \"86401\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
        // The largest double is printed as 1.79769e+308, so an upper bound left at that value
        // would show up here. The argument 1e10 has no plus sign and does not trip the check when
        // it is repeated in the message.
        EXPECT_EQ(result.err.find("e+"), std::string::npos) << "no bound of 309 digits";
        EXPECT_TRUE(result.out.empty());
    }
    const auto payload = writePayload(R"({"aps":{"alert":"b"}})");
    // The upper limit itself is allowed, where 86400.5 was refused for listen and 86401 for push
    // serve. The run is short all the same, since the limit only bounds the waiting.
    EXPECT_EQ(runProgram("handle --time-limit 86400 " + payload.string()).exitCode, 0);
}

}  // namespace
}  // namespace orvil::notification

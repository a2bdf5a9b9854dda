// OrvilNotificationService showing content on the desktop (handle --show, listen): the Notify calls
// as a stand-in notification server on a private session bus received them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "DesktopBus.h"
#include "LoopbackServer.h"
#include "MediaFiles.h"
#include "MediaFixtures.h"
#include "TestSupport.h"
#include "platform/storage/Config.h"
#include "platform/value/Value.h"

namespace orvil::notification {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::ChildProcess;

// The route on which the fixture counts the reports of handled pushes.
constexpr const char* kReportRoute = "/kelmoPush/1.0.1/pushClient/pushDataReport.html";
constexpr std::chrono::seconds kRunLimit{60};
const std::vector<std::string> kDefaultCapabilities{"body", "body-markup", "icon-static",
                                                    "persistence"};

// Returns 0 when the path cannot be examined, which matches none of the modes expected below. The
// mask keeps the set-id and sticky bits, so an unexpected one of those fails the comparison too.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The path of a file:// URI as this program writes them (only spaces and the like encoded).
fs::path pathOfUri(const std::string& uri) {
    EXPECT_EQ(uri.rfind("file://", 0), 0u) << uri;
    std::string path;
    for (std::size_t i = 7; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            path += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

// Notify has eight arguments and the hints are the seventh, hence index 6. A call of another
// shape, an absent hint and a hint that is not a string all give an empty string, so expecting ""
// means that no usable hint was sent.
std::string hint(const Value& call, const std::string& key) {
    const Value* hints =
        call.asArray() && call.asArray()->size() == 8 ? &(*call.asArray())[6] : nullptr;
    const Value* value = hints ? hints->find(key) : nullptr;
    return value && value->asString() ? *value->asString() : std::string();
}

// A member of the JSON object on `line`; null when the line is no object or has no such member.
Value field(const std::string& line, const std::string& key) {
    const auto value = platform::fromJsonText(line);
    const Value* member = value ? value->find(key) : nullptr;
    return member ? *member : Value();
}

// Counts from 0 in the order of the Notify signature: 0 is the application name, 3 the summary, 4
// the body. A missing or non-string argument gives an empty string rather than a crash.
std::string argument(const Value& call, std::size_t index) {
    const auto* args = call.asArray();
    if (!args || args->size() <= index || !(*args)[index].asString()) return {};
    return *(*args)[index].asString();
}

class DesktopProgramTest : public ::testing::Test {
  protected:
    DesktopProgramTest() : bus_(makeFolder("bus")) {
        server_->Post(kReportRoute, [this](const httplib::Request&, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                ++reports_;
            }
            reportArrived_.notify_all();
            response.set_content(R"({"code":0})", "application/json");
        });
        server_->Get("/media/pic.png", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(testing::fileBytes(fixture("tall.png")), "image/png");
        });
        server_->Get("/media/fake.png", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(testing::pngBytes(), "image/png");
        });
        server_->Get("/media/song.mp3", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(testing::fileBytes(fixture("tone.mp3")), "audio/mpeg");
        });
        // Every kind of media a push may carry, as made by ffmpeg.
        server_->Get(R"(/media/real/([a-z0-9.]+))",
                     [](const httplib::Request& request, httplib::Response& response) {
                         response.set_content(testing::fileBytes(fixture(request.matches[1].str())),
                                              "application/octet-stream");
                     });
        server_->Get("/media/slow.png",
                     [this](const httplib::Request&, httplib::Response& response) {
                         server_.gate.hold();
                         response.set_content(testing::fileBytes(fixture("tall.png")), "image/png");
                     });
        server_.start();
    }

    static void SetUpTestSuite() { testing::mediaFixtureFolder(); }
    static fs::path fixture(const std::string& name) {
        return testing::mediaFixtureFolder() / name;
    }

    fs::path makeFolder(const std::string& name) {
        const fs::path dir = home_.path() / name;
        fs::create_directories(dir);
        return dir;
    }

    // Both alert and msgId are pasted in as raw JSON, so a text alert must bring its own quotes:
    // the alert "late" with its quotes and msgId 1 give
    // {"aps":{"alert":"late","mutable-content":1},"msgId":1}. Without a media path the picUrl
    // member is left out.
    std::string payload(const std::string& alert, const std::string& msgId,
                        const std::string& mediaPath = "") const {
        std::string json =
            R"({"aps":{"alert":)" + alert + R"(,"mutable-content":1},"msgId":)" + msgId;
        if (!mediaPath.empty()) json += R"(,"picUrl":")" + server_.url(mediaPath) + "\"";
        return json + "}";
    }

    // The program's own environment: the private bus, a private cache, the loopback servers.
    std::map<std::string, std::string> environment() {
        // TMPDIR points into the test's home so that a test can see whether a download was left
        // behind.
        return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                {"XDG_CACHE_HOME", cacheHome_.string()},
                {"TMPDIR", makeFolder("tmp").string()},
                {platform::config::kPushBaseUrl, server_.url("/")},
                {"ORVIL_EXIT_GRACE_SECONDS", "5"}};
    }

    ChildProcess::Exit run(const std::vector<std::string>& arguments, const std::string& input,
                           std::map<std::string, std::string> extra = {}) {
        auto env = environment();
        // An entry in extra replaces the default of the same name; this is how a test points the
        // program at another bus.
        for (auto& [k, v] : extra) env[k] = v;
        return testing::runProgram(ORVIL_NOTIFICATION_SERVICE_PROGRAM, arguments, env, input,
                                   kRunLimit);
    }

    // Waits for at least this many reports and gives false after 20 seconds. The condition is
    // checked under the lock before sleeping, so a report that came earlier is not missed.
    bool waitReports(int count) {
        std::unique_lock lock(mutex_);
        return reportArrived_.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return reports_ >= count; });
    }
    int reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    testing::TempHome home_;
    const fs::path cacheHome_ = home_.path() / "cache home";  // a space, to be encoded in the URI
    testing::DesktopBus bus_;
    std::mutex mutex_;
    std::condition_variable reportArrived_;
    int reports_ = 0;
    testing::LoopbackServer server_;
};

// A final newline adds no empty line: "a\nb\n" gives two entries and an empty text gives none, so
// the sizes checked below count real output lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(DesktopProgramTest, HandleShowPostsTheContentWithItsPictureKeptInTheCache) {
    bus_.startNotificationServer(kDefaultCapabilities);
    const std::string push =
        payload(R"({"title":"Tom & Jerry","subtitle":"Episode <1>","body":"Cat & mouse <b>"})", "7",
                "/media/pic.png");

    const auto plain = run({"handle", "-"}, push);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(bus_.notifyCalls().empty()) << "only --show speaks to the desktop";

    const auto shown = run({"handle", "-", "--show"}, push);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    ASSERT_EQ(lines(shown.out).size(), 1u) << shown.out;
    EXPECT_EQ(field(shown.out, "title"), Value("Tom & Jerry"));

    // The text while the picture is on its way, then the picture in its place.
    const auto calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(hint(calls[0], "image-path"), "");
    EXPECT_EQ((*calls[0].asArray())[1], Value(0));
    EXPECT_EQ(argument(calls[0], 3), "Tom & Jerry");
    const Value& call = calls[1];
    EXPECT_EQ(argument(call, 0), "Orvil");
    EXPECT_EQ((*call.asArray())[1], Value(1)) << "it replaces the text (the server's id 1)";
    EXPECT_EQ(argument(call, 3), "Tom & Jerry") << "the summary is plain text";
    EXPECT_EQ(argument(call, 4), "Episode &lt;1&gt;\nCat &amp; mouse &lt;b&gt;");
    EXPECT_EQ((*call.asArray())[5], Value(Value::Array{}));
    EXPECT_EQ((*call.asArray())[7], Value(-1));
    EXPECT_EQ(hint(call, "desktop-entry"), "orvil");
    EXPECT_EQ(hint(call, "sound-file"), "");

    // The picture outlives the program, privately, in the cache.
    const fs::path picture = pathOfUri(hint(call, "image-path"));
    const fs::path folder = cacheHome_ / "orvil" / "attachments";
    EXPECT_EQ(picture.parent_path(), folder);
    EXPECT_EQ(picture.extension(), ".png");
    EXPECT_EQ(testing::pngSize(picture), std::make_pair(341, 1024)) << "1000×3000, made smaller";
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(picture), 0600u);
    EXPECT_TRUE(testing::filesBelow(home_.path() / "tmp").empty());
}

TEST_F(DesktopProgramTest, BodyAndHintsFollowTheServerAndTheMedia) {
    struct Case {
        const char* name;
        std::vector<std::string> capabilities;
        const char* mediaPath;
        const char* body;
        bool image;
        bool sound;
    };
    const Case cases[] = {
        {"no body-markup: as typed", {"body"}, "/media/pic.png", "Sub\nA <b>&</b> B", true, false},
        {"a sound, no picture", kDefaultCapabilities, "/media/song.mp3",
         "Sub\nA &lt;b&gt;&amp;&lt;/b&gt; B", false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        testing::DesktopBus bus(makeFolder("bus-" + std::to_string(i)));
        bus.startNotificationServer(c.capabilities);
        const auto result = run(
            {"handle", "--show", "-"},
            payload(R"({"title":"T","subtitle":"Sub","body":"A <b>&</b> B"})", "1", c.mediaPath),
            {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        ASSERT_EQ(result.status, 0) << c.name << result.err;
        const auto calls = bus.notifyCalls();
        ASSERT_EQ(calls.size(), 2u) << c.name;
        EXPECT_EQ(argument(calls[0], 4), c.body) << c.name;
        EXPECT_EQ(argument(calls[1], 4), c.body) << c.name;
        EXPECT_EQ(!hint(calls[1], "image-path").empty(), c.image) << c.name;
        const std::string sound = hint(calls[1], "sound-file");
        EXPECT_EQ(!sound.empty(), c.sound) << c.name;
        if (c.sound) {
            EXPECT_TRUE(testing::isPcmWave(sound)) << c.name << ": the MP3 made a WAV";
            EXPECT_EQ(fs::path(sound).extension(), ".wav");
        }
    }
}

// Whatever the push carries, the server gets a PNG of the expected size or a WAV, made in the
// cache: a server that reads only PNG and WAV shows and plays every one. A movie is kept beside its
// poster.
TEST_F(DesktopProgramTest, EveryKindOfMediaReachesTheServerAsPngOrWav) {
    bus_.startNotificationServer({"body", "actions"});
    const fs::path folder = cacheHome_ / "orvil" / "attachments";
    std::size_t seen = 0;
    std::int64_t id = 0;
    for (const auto& f : testing::mediaFixtures()) {
        SCOPED_TRACE(f.name);
        const auto result =
            run({"handle", "--show", "-"},
                payload(R"({"title":"T"})", "1", std::string("/media/real/") + f.name));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const Value attachments = field(result.out, "attachments");
        ASSERT_TRUE(attachments.asArray() && attachments.asArray()->size() == 1)
            << "printed as before: " << result.out;

        const auto calls = bus_.notifyCalls();
        ASSERT_EQ(calls.size(), seen + 2) << "the text, then the media in its place";
        const Value& text = calls[seen];
        const Value& full = calls[seen + 1];
        seen = calls.size();
        ++id;
        EXPECT_EQ((*text.asArray())[1], Value(0));
        EXPECT_EQ(hint(text, "image-path"), "");
        EXPECT_EQ(hint(text, "sound-file"), "");
        EXPECT_EQ((*full.asArray())[1], Value(id));

        if (f.sound) {
            const fs::path sound = hint(full, "sound-file");
            EXPECT_EQ(sound.parent_path(), folder);
            EXPECT_TRUE(testing::isPcmWave(sound));
            EXPECT_EQ(sound.extension(), ".wav");
            EXPECT_EQ(hint(full, "image-path"), "");
        } else {
            const fs::path picture = pathOfUri(hint(full, "image-path"));
            EXPECT_EQ(picture.parent_path(), folder);
            EXPECT_EQ(picture.extension(), ".png");
            EXPECT_EQ(testing::pngSize(picture), std::make_pair(f.width, f.height));
            EXPECT_EQ(modeOf(picture), 0600u);
        }
        // `handle` ends at once, so nobody would hear Play: listen and push serve offer it.
        EXPECT_EQ((*full.asArray())[5], Value(Value::Array{}));
        if (f.movie) {
            // The movie itself stays in the cache for Play.
            bool kept = false;
            for (const auto& file : testing::filesBelow(folder))
                kept = kept || (file.extension() == fs::path(f.name).extension() &&
                                testing::fileBytes(file) == testing::fileBytes(fixture(f.name)));
            EXPECT_TRUE(kept);
        }
    }
}

// A picture that cannot be decoded is left out with one warning; the text still shows.
TEST_F(DesktopProgramTest, AnUndecodablePictureIsLeftOutWithOneWarning) {
    bus_.startNotificationServer(kDefaultCapabilities);
    const auto result =
        run({"handle", "--show", "-"}, payload(R"("hello")", "1", "/media/fake.png"));
    ASSERT_EQ(result.status, 0) << result.err;
    const auto warnings = lines(result.err);
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    EXPECT_THAT(warnings[0], ::testing::StartsWith(
                                 "OrvilNotificationService: shown on the desktop, but the picture "
                                 "is left out: it cannot be decoded: "));
    const auto calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 1u) << "the text, and nothing to replace it with";
    EXPECT_EQ(argument(calls[0], 4), "hello");
    EXPECT_TRUE(testing::filesBelow(cacheHome_).empty()) << "nothing half-made is kept";
}

// A decoder that crashes, hangs or eats memory costs the picture and one warning, within its
// time limit; the notification shows, and the program ends as usual. The program is run from a
// tree of its own whose libexec holds the misbehaving decoder.
TEST_F(DesktopProgramTest, AHostileFileCostsOnlyItsPicture) {
    bus_.startNotificationServer(kDefaultCapabilities);
    const fs::path tree = makeFolder("tree");
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "libexec" / "orvil");
    const fs::path program = tree / "bin" / "OrvilNotificationService";
    fs::copy_file(ORVIL_NOTIFICATION_SERVICE_PROGRAM, program);
    const fs::path decoder = tree / "libexec" / "orvil" / "orvil-media-decoder";
    struct Case {
        const char* how;
        const char* said;
        const char* limit;  // short only where the bound itself is the point
    };
    const Case cases[] = {{"crash", "it crashed", "60000"},
                          {"hang", "it took longer than 300 ms", "300"},
                          {"allocate", "out of memory", "60000"}};
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove(decoder);
        std::ofstream(decoder) << "#!/bin/sh\nexec " << ORVIL_MISBEHAVING_DECODER_PROGRAM
                               << " \"$1\" " << c.how << "\n";
        fs::permissions(decoder, fs::perms::owner_all);
        auto env = environment();
        env["ORVIL_MEDIA_TIMEOUT_MS"] = c.limit;
        const auto result =
            testing::runProgram(program.string(), {"handle", "--show", "-"}, env,
                                payload(R"("hostile")", "1", "/media/pic.png"), kRunLimit);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(field(result.out, "body"), Value("hostile"));
        const auto warnings = lines(result.err);
        ASSERT_EQ(warnings.size(), 1u) << result.err;
        EXPECT_THAT(warnings[0], ::testing::HasSubstr(std::string("the picture is left out: it "
                                                                  "cannot be decoded: ") +
                                                      c.said));
        const auto calls = bus_.notifyCalls();
        ASSERT_EQ(calls.size(), seen + 1) << "the text shows, and stays";
        EXPECT_EQ(argument(calls.back(), 4), "hostile");
        seen = calls.size();
    }
}

// Play opens the kept movie with the desktop's default player: here xdg-open (the private bus
// has no portal), a stand-in that notes its arguments. Only the server's own signal counts, and
// only for the Play action.
TEST_F(DesktopProgramTest, PlayOpensTheMovieWithTheDefaultPlayer) {
    bus_.startNotificationServer({"body", "actions"});
    const fs::path stubs = makeFolder("stubs");
    const fs::path opened = home_.path() / "opened.txt";
    const fs::path sockets = home_.path() / "sockets.txt";
    // A player says things on its standard output, and may hold whatever it is given.
    std::ofstream(stubs / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" << opened.string() << "'\n"
        << "ls -l /proc/$$/fd | grep -c socket: >>'" << sockets.string()
        << "'\n"
        // Read by the shell itself: a command it forks would race with the shell's own mask,
        // which it fills for a moment around each fork.
        << "while read -r l; do case $l in SigBlk*) echo \"$l\";; esac; done </proc/$$/status"
        << " >>'" << sockets.string() << "'\n"
        << "echo \"a player's word\"\n";
    fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
    auto env = environment();
    env["PATH"] = stubs.string() + ":/usr/bin:/bin";
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen", "--show"}, env);
    listener.writeStdin(payload(R"("movie")", "1", "/media/real/movie.mp4") + "\n");
    ASSERT_TRUE(listener.readStdoutLine(kRunLimit));
    std::vector<Value> calls;
    for (int i = 0; i < 200 && calls.size() < 2; ++i) calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ((*calls[1].asArray())[5], Value(Value::Array{"default", "Play"}));

    bus_.forgeAction(1, "default");
    bus_.emitAction(1, "another");
    bus_.emitAction(2, "default");
    bus_.emitAction(1, "default");
    const auto waitForOpens = [&](std::size_t count) {
        std::vector<std::string> opens;
        for (int i = 0; i < 500 && opens.size() < count; ++i) {
            opens = lines(testing::fileBytes(opened));
            if (opens.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return opens;
    };
    auto opens = waitForOpens(1);
    ASSERT_EQ(opens.size(), 1u) << "one argument, opened once";
    const fs::path movie = opens[0];
    EXPECT_EQ(movie.parent_path(), cacheHome_ / "orvil" / "attachments");
    EXPECT_EQ(movie.extension(), ".mp4");
    EXPECT_EQ(testing::fileBytes(movie), testing::fileBytes(fixture("movie.mp4")));

    // A server started afresh counts from 1 again: its notification 1 is not our movie, while the
    // movie it is then shown with plays.
    bus_.startNotificationServer({"body", "actions"});
    bus_.emitAction(1, "default");
    listener.writeStdin(payload(R"("again")", "2", "/media/real/movie.avi") + "\n");
    ASSERT_TRUE(listener.readStdoutLine(kRunLimit));
    calls.clear();
    for (int i = 0; i < 200 && calls.size() < 2; ++i) calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ((*calls[1].asArray())[1], Value(1));
    bus_.emitAction(1, "default");
    opens = waitForOpens(2);
    listener.closeStdin();
    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    opens = lines(testing::fileBytes(opened));
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], movie.string());
    EXPECT_EQ(fs::path(opens[1]).extension(), ".avi") << "not the first server's movie again";
    EXPECT_EQ(exit->out, "") << "the player's word is not among the program's lines";
    EXPECT_EQ(testing::fileBytes(sockets),
              "0\nSigBlk:\t0000000000000000\n0\nSigBlk:\t0000000000000000\n")
        << "no connection of ours reached the player, nor the signals we hold back";
}

// Where the session has the OpenURI portal, Play hands it the movie itself (OpenFile with a
// descriptor: the portal takes no file:// URI), and xdg-open is not run.
TEST_F(DesktopProgramTest, PlayGoesThroughThePortalWhereThereIsOne) {
    bus_.startNotificationServer({"body", "actions"});
    const fs::path handed = home_.path() / "handed";
    bus_.startPortal(handed);
    const fs::path stubs = makeFolder("stubs");
    const fs::path opened = home_.path() / "opened.txt";
    std::ofstream(stubs / "xdg-open") << "#!/bin/sh\necho \"$@\" >>'" << opened.string() << "'\n";
    fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
    auto env = environment();
    env["PATH"] = stubs.string() + ":/usr/bin:/bin";
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen", "--show"}, env);
    listener.writeStdin(payload(R"("movie")", "1", "/media/real/movie.mp4") + "\n");
    ASSERT_TRUE(listener.readStdoutLine(kRunLimit));
    std::vector<Value> calls;
    for (int i = 0; i < 200 && calls.size() < 2; ++i) calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    bus_.emitAction(1, "default");
    const std::string movie = testing::fileBytes(fixture("movie.mp4"));
    for (int i = 0; i < 500 && testing::fileBytes(handed).size() < movie.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listener.closeStdin();
    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    EXPECT_TRUE(testing::fileBytes(handed) == movie) << "the portal got the movie itself";
    EXPECT_EQ(testing::fileBytes(opened), "") << "and xdg-open was not needed";
}

// Failing to reach the desktop is a warning and not an error: the content is still printed, the
// status stays 0 and exactly one line goes to the error output. The three cases fail at different
// stages: connecting, finding the name, and waiting for the answer.
TEST_F(DesktopProgramTest, WithoutANotificationServerTheContentIsStillPrinted) {
    struct Case {
        const char* name;
        void (*setUp)(testing::DesktopBus&);
        bool reachableBus;
    };
    const Case cases[] = {
        {"no session bus", [](testing::DesktopBus&) {}, false},
        {"nobody owns the name", [](testing::DesktopBus&) {}, true},
        {"a server that never answers", [](testing::DesktopBus& bus) { bus.startSilentServer(); },
         true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        testing::DesktopBus bus(makeFolder("bus-" + std::to_string(i)));
        c.setUp(bus);
        // No socket exists at this path inside the test's home, so connecting fails there without
        // touching any real bus.
        const std::string address =
            c.reachableBus ? bus.address() : "unix:path=" + (home_.path() / "no-bus").string();
        const auto result =
            run({"handle", "--show", "-"}, payload(R"("hello")", "3", "/media/pic.png"),
                {{"DBUS_SESSION_BUS_ADDRESS", address}, {"ORVIL_DESKTOP_TIMEOUT_MS", "300"}});
        EXPECT_EQ(result.status, 0) << c.name << result.err;
        EXPECT_EQ(field(result.out, "body"), Value("hello")) << c.name;
        const auto warnings = lines(result.err);
        ASSERT_EQ(warnings.size(), 1u) << c.name << ": " << result.err;
        EXPECT_EQ(warnings[0].rfind("OrvilNotificationService: not shown on the desktop: ", 0), 0u)
            << warnings[0];
        // The cache folder may not exist at all; filesBelow then gives an empty list, which passes
        // as well.
        EXPECT_TRUE(testing::filesBelow(cacheHome_).empty())
            << c.name << ": a copy nobody shows is not kept";
    }
}

TEST_F(DesktopProgramTest, ListenAnswersEveryLineInInputOrder) {
    bus_.startNotificationServer(kDefaultCapabilities);
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen", "--show"}, environment());
    // The first push waits for its picture while the second one is handled beside it.
    listener.writeStdin(payload(R"({"title":"first"})", "1", "/media/slow.png") + "\n");
    listener.writeStdin("{not json\n");
    listener.writeStdin(payload(R"({"title":"second"})", "2") + "\n");
    const bool bothReported = waitReports(2);
    server_.gate.open();
    EXPECT_TRUE(bothReported) << "pushes are handled at the same time";

    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    const auto out = lines(exit->out);
    ASSERT_EQ(out.size(), 3u) << exit->out;
    EXPECT_EQ(field(out[0], "title"), Value("first")) << exit->out;
    const Value attachments = field(out[0], "attachments");
    EXPECT_TRUE(attachments.asArray() && attachments.asArray()->size() == 1) << out[0];
    const Value error = field(out[1], "error");
    ASSERT_TRUE(error.asString()) << out[1];
    EXPECT_EQ(error.asString()->rfind("malformed push payload", 0), 0u) << out[1];
    EXPECT_EQ(field(out[2], "title"), Value("second")) << exit->out;

    // The first one's text while its picture is on its way, its picture in place of its text,
    // then the second one, in the order they are printed.
    const auto calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(argument(calls[0], 3), "first");
    EXPECT_EQ(hint(calls[0], "image-path"), "");
    EXPECT_EQ(argument(calls[1], 3), "first");
    EXPECT_EQ((*calls[1].asArray())[1], Value(1));
    EXPECT_FALSE(hint(calls[1], "image-path").empty());
    EXPECT_EQ(argument(calls[2], 3), "second");
    EXPECT_EQ((*calls[2].asArray())[1], Value(0));
    EXPECT_EQ(reports(), 2);
}

// The picture is held back for longer than the 0.3 second limit, so the push has to be printed
// without it.
TEST_F(DesktopProgramTest, ListenShowsAPushAsItStandsWhenItsTimeRunsOut) {
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen", "--time-limit", "0.3"},
                          environment());
    listener.writeStdin(payload(R"("late")", "1", "/media/slow.png") + "\n");
    // Read while the gate is closed: a line that arrives now cannot have waited for the picture.
    const auto line = listener.readStdoutLine(kRunLimit);
    // Opened before the assertion, since a fatal failure would otherwise leave the test with the
    // picture's handler still blocked.
    server_.gate.open();
    ASSERT_TRUE(line);
    EXPECT_EQ(field(*line, "body"), Value("late"));
    EXPECT_EQ(field(*line, "attachments"), Value(Value::Array{})) << "shown before the picture";
    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    // The first line was already taken by the read above, so anything left here would be a second
    // output for the same push.
    EXPECT_EQ(exit->out, "") << "the late picture changes nothing";
}

// A signal ends the input, not the output: what was taken (a push still waiting for its picture,
// an error line, a push finished behind the slow one) is printed in input order first, the slow
// one with its picture when it comes within the grace period, else as it stands then.
TEST_F(DesktopProgramTest, ListenEndsBySignalAfterWhatIsUnderWay) {
    struct Case {
        int signal;
        bool pictureInTime;
        const char* grace = "0.3";
    };
    // The long grace shows that the wait through it is a wait, not a loop.
    const Case cases[] = {{SIGTERM, true, "20"}, {SIGINT, false, "2"}, {SIGHUP, false}};
    int reported = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        server_.gate.reset();
        auto env = environment();
        env["ORVIL_EXIT_GRACE_SECONDS"] = c.grace;
        ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen"}, env);
        listener.writeStdin(payload(R"("slow")", "1", "/media/slow.png") + "\n");
        listener.writeStdin("{not json\n");
        listener.writeStdin(payload(R"("fast")", "2") + "\n");
        reported += 2;
        ASSERT_TRUE(waitReports(reported));
        ASSERT_TRUE(server_.gate.waitArrivals(1));
        listener.signal(c.signal);
        if (c.pictureInTime) server_.gate.open();
        // Its input stays open: an end of input taken before the signal would end it normally.
        const auto exit = listener.waitKeepingStdin(kRunLimit);
        server_.gate.open();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, 128 + c.signal) << exit->err;
        EXPECT_LT(exit->cpuTime, std::chrono::seconds(1)) << "busy through the grace period";
        const auto out = lines(exit->out);
        ASSERT_EQ(out.size(), 3u) << exit->out;
        EXPECT_EQ(field(out[0], "body"), Value("slow"));
        const Value attachments = field(out[0], "attachments");
        ASSERT_TRUE(attachments.asArray()) << out[0];
        EXPECT_EQ(attachments.asArray()->size(), c.pictureInTime ? 1u : 0u) << out[0];
        EXPECT_TRUE(field(out[1], "error").asString()) << out[1];
        EXPECT_EQ(field(out[2], "body"), Value("fast"));
        EXPECT_TRUE(testing::filesBelow(home_.path() / "tmp").empty());
    }
}

// A notification server that takes every call and never answers holds a signalled exit only for
// the one grace, not for the server's call time-outs on top of it.
TEST_F(DesktopProgramTest, AHungNotificationServerHoldsASignalledExitOnlyForTheGrace) {
    bus_.startSilentServer();
    auto env = environment();
    env["ORVIL_EXIT_GRACE_SECONDS"] = "1";
    env["ORVIL_DESKTOP_TIMEOUT_MS"] = "60000";
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen", "--show"}, env);
    for (int i = 1; i <= 3; ++i) {
        listener.writeStdin(payload("\"push " + std::to_string(i) + "\"", std::to_string(i)) +
                            "\n");
    }
    ASSERT_TRUE(waitReports(3));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(listener.readStdoutLine(kRunLimit)) << i;
    const auto signalled = std::chrono::steady_clock::now();
    listener.signal(SIGTERM);
    const auto exit = listener.waitKeepingStdin(kRunLimit);
    ASSERT_TRUE(exit) << "still waiting for the notification server";
    EXPECT_EQ(exit->status, 128 + SIGTERM) << exit->err;
    // A second of grace, and a margin for a loaded machine: far below the server's 60 s.
    EXPECT_LT(exit->at - signalled, std::chrono::seconds(5)) << exit->err;
}

// `handle` too prints its push at a signal, as it stands when the grace period ends.
TEST_F(DesktopProgramTest, HandleEndsBySignalAfterPrintingThePush) {
    auto env = environment();
    env["ORVIL_EXIT_GRACE_SECONDS"] = "0.3";
    const auto file = home_.path() / "payload.json";
    std::ofstream(file) << payload(R"("slow")", "1", "/media/slow.png");
    ChildProcess handle(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"handle", file.string()}, env);
    ASSERT_TRUE(server_.gate.waitArrivals(1));
    handle.signal(SIGTERM);
    const auto exit = handle.wait(kRunLimit);
    server_.gate.open();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 128 + SIGTERM) << exit->err;
    const auto out = lines(exit->out);
    ASSERT_EQ(out.size(), 1u) << exit->out;
    EXPECT_EQ(field(out[0], "body"), Value("slow"));
    EXPECT_EQ(field(out[0], "attachments"), Value(Value::Array{}));
    EXPECT_TRUE(testing::filesBelow(home_.path() / "tmp").empty());
}

// Input left non-blocking by whoever started the program is waited for, not taken for its end.
TEST_F(DesktopProgramTest, NonBlockingInputIsWaitedFor) {
    for (const char* command : {"handle", "listen"}) {
        SCOPED_TRACE(command);
        ChildProcess child(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {command}, environment(),
                           /*nonBlockingStdin=*/true);
        // Nothing is there yet when it first reads; a short wait makes that so.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        child.writeStdin(R"({"aps":{"alert":"later"}})"
                         "\n");
        const auto exit = child.wait(kRunLimit);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, 0) << exit->err;
        const auto out = lines(exit->out);
        ASSERT_EQ(out.size(), 1u) << exit->out << exit->err;
        EXPECT_EQ(field(out[0], "body"), Value("later"));
    }
}

// Pushes at work at once: four; a fifth waits for a slot, though its line would be ready at once.
TEST_F(DesktopProgramTest, ListenRunsFourPushesAtOnce) {
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen"}, environment());
    for (int i = 1; i <= 4; ++i)
        listener.writeStdin(payload(R"("slow")", std::to_string(i), "/media/slow.png") + "\n");
    listener.writeStdin(payload(R"("fifth")", "5") + "\n");
    ASSERT_TRUE(server_.gate.waitArrivals(4));
    ASSERT_TRUE(waitReports(4));
    // Its report would be sent within a few milliseconds of being taken.
    {
        std::unique_lock lock(mutex_);
        EXPECT_FALSE(reportArrived_.wait_for(lock, std::chrono::milliseconds(300), [&] {
            return reports_ >= 5;
        })) << "a fifth push was at work beside four";
    }
    server_.gate.open();
    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    const auto out = lines(exit->out);
    ASSERT_EQ(out.size(), 5u) << exit->out;
    EXPECT_EQ(field(out[4], "body"), Value("fifth"));
    EXPECT_EQ(reports(), 5);
}

// Finished pushes waiting behind a slow one are bounded: input is then held back, not kept.
TEST_F(DesktopProgramTest, ListenHoldsInputBackWhileFinishedPushesWaitBehindASlowOne) {
    constexpr int kMostTaken = 64;
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen"}, environment());
    listener.writeStdin(payload(R"("slow")", "0", "/media/slow.png") + "\n");
    std::string fast;
    for (int i = 1; i <= 2 * kMostTaken; ++i)
        fast += payload(R"("fast")", std::to_string(i)) + "\n";
    listener.writeStdin(fast);
    ASSERT_TRUE(waitReports(kMostTaken));
    {
        std::unique_lock lock(mutex_);
        EXPECT_FALSE(reportArrived_.wait_for(lock, std::chrono::milliseconds(300), [&] {
            return reports_ > kMostTaken;
        })) << "more pushes taken than may wait to be printed";
    }
    server_.gate.open();
    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    const auto out = lines(exit->out);
    ASSERT_EQ(out.size(), std::size_t{2 * kMostTaken + 1});
    EXPECT_EQ(field(out[0], "body"), Value("slow"));
    EXPECT_EQ(reports(), 2 * kMostTaken + 1);
}

// A line longer than a payload may be is an error line of its own; the next line is read as
// usual. At the bound itself the line is read (and here found malformed).
TEST_F(DesktopProgramTest, ListenAnswersAnOverlongLineWithAnErrorLine) {
    constexpr std::size_t kBound = 1024 * 1024;
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen"}, environment());
    std::thread feed([&] {
        listener.writeStdin(std::string(kBound, 'x') + "\n");
        listener.writeStdin(std::string(kBound + 1, 'x') + "\n");
        listener.writeStdin(std::string(3 * kBound, 'x') + "\n");
        listener.writeStdin(payload(R"("after")", "1") + "\n");
    });
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
        auto line = listener.readStdoutLine(kRunLimit);
        if (!line) break;
        out.push_back(*line);
    }
    feed.join();
    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
    ASSERT_EQ(out.size(), 4u);
    const auto error = [](const std::string& line) {
        const Value value = field(line, "error");
        return value.asString() ? *value.asString() : std::string();
    };
    EXPECT_EQ(error(out[0]).rfind("malformed push payload", 0), 0u) << out[0];
    EXPECT_EQ(error(out[1]), "push payload longer than 1048576 bytes");
    EXPECT_EQ(error(out[2]), "push payload longer than 1048576 bytes");
    EXPECT_EQ(field(out[3], "body"), Value("after"));
}

// A reader that goes away (`| true`, `| head -1`) ends the program at once, its input still open
// or not, with status 141 and nothing left behind, downloads under way included.
TEST_F(DesktopProgramTest, AReaderThatGoesAwayEndsTheProgramCleanly) {
    auto env = environment();
    env["ORVIL_EXIT_GRACE_SECONDS"] = "0.3";
    const std::string slow = payload(R"("slow")", "1", "/media/slow.png") + "\n";
    {
        const auto file = home_.path() / "payload.json";
        std::ofstream(file) << slow;
        ChildProcess handle(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"handle", file.string()}, env);
        ASSERT_TRUE(server_.gate.waitArrivals(1));
        handle.closeStdout();
        const auto exit = handle.wait(kRunLimit);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, 141) << exit->err;
        EXPECT_EQ(exit->err, "");
    }
    {
        ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen"}, env);
        listener.writeStdin(payload(R"("pic")", "2", "/media/pic.png") + "\n");
        ASSERT_TRUE(listener.readStdoutLine(kRunLimit));
        listener.writeStdin(slow);
        ASSERT_TRUE(server_.gate.waitArrivals(2));
        listener.closeStdout();
        const auto exit = listener.waitKeepingStdin(kRunLimit);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, 141) << exit->err;
    }
    server_.gate.open();
    EXPECT_TRUE(testing::filesBelow(home_.path() / "tmp").empty());
    EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));
}

std::size_t threadsOf(pid_t pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

// Every report refused and resent for a minute and a half: the pushes still cost no thread each,
// each gets its line, and the program ends at the time limit plus grace, saying which reports
// were not delivered.
TEST_F(DesktopProgramTest, ListenKeepsItsThreadsBoundedWhileReportsAreResent) {
    constexpr int kPushes = 1000;
    auto env = environment();
    env[platform::config::kPushBaseUrl] =
        "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/";
    env["ORVIL_EXIT_GRACE_SECONDS"] = "0.5";
    ChildProcess listener(ORVIL_NOTIFICATION_SERVICE_PROGRAM, {"listen", "--time-limit", "0.5"},
                          env);
    std::thread feed([&] {
        for (int i = 0; i < kPushes; ++i)
            listener.writeStdin(payload(R"("p")", std::to_string(i)) + "\n");
    });
    std::size_t mostThreads = 0;
    int printed = 0;
    while (printed < kPushes && listener.readStdoutLine(kRunLimit)) {
        if (++printed % 50 == 0) mostThreads = std::max(mostThreads, threadsOf(listener.pid()));
    }
    feed.join();
    const auto exit = listener.wait(kRunLimit);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err.substr(0, 2000);
    EXPECT_EQ(printed, kPushes);
    EXPECT_GT(mostThreads, 0u);
    EXPECT_LT(mostThreads, 32u);
    const auto errors = lines(exit->err);
    ASSERT_EQ(errors.size(), std::size_t{kPushes}) << exit->err.substr(0, 2000);
    EXPECT_THAT(errors[0], ::testing::StartsWith(
                               "OrvilNotificationService: the push report was not delivered: POST "
                               "http://127.0.0.1:"));
    EXPECT_THAT(errors[0], ::testing::HasSubstr("Could not connect to the server."));
}

}  // namespace
}  // namespace orvil::notification

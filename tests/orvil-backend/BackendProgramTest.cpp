// The orvil-backend program as a user starts it: where it keeps its key pair, what
// --print-public-key does without one, a port another server holds, and bad usage.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "orvil-backend/Backend.h"

namespace {

using orvil::testing::ChildProcess;
using orvil::testing::runProgram;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs the built orvil-backend binary as a child process and judges it by exit status, printed
// text and the files it leaves behind. Runs that end by themselves go through runProgram. Runs
// that serve are given port 0, are read line by line until they announce the key or the listening
// address, and are then stopped with SIGTERM. The port test turns this round: it holds the port
// with a Backend inside the test process and lets the program collide with it. Data folders and
// configuration files lie below the fixture's temporary home, and kTimeout bounds the waits for
// output and exit.
constexpr auto kTimeout = std::chrono::seconds(20);

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, just like an
// empty file, so a caller that needs content has to check for it.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest builds a new fixture object for each test, so nothing stored below scratch carries
// over from one test to the next.
class BackendProgram : public ::testing::Test {
  protected:
    // The program with its standard error merged into standard output, line by line.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments,
                                        const std::map<std::string, std::string>& environment) {
        // The shell takes the binary as $0 and the rest as "$@", so arguments with spaces reach
        // the program whole. The exec replaces the shell, which makes the signals sent and the
        // exit status read those of the program itself.
        arguments.insert(arguments.begin(),
                         {"-c", "exec \"$0\" \"$@\" 2>&1", ORVIL_BACKEND_BINARY});
        return std::make_unique<ChildProcess>("/bin/sh", arguments, environment);
    }

    orvil::testing::TempHome scratch;
};

TEST_F(BackendProgram, KeepsItsKeysInTheStateFolderAndNamesIt) {
    const fs::path root = scratch.path();
    // Stays null when the user has no entry in the password database; the last check of this test
    // is then skipped.
    const char* passwdHome = nullptr;
    if (const passwd* entry = ::getpwuid(::getuid())) passwdHome = entry->pw_dir;
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        fs::path folder;
    };
    // An empty XDG_STATE_HOME counts as unset: with HOME at root/home the folder becomes
    // root/home/.local/state/orvil/backend. A relative value such as "state" leads to that same
    // place.
    const Case cases[] = {
        {"XDG_STATE_HOME",
         {{"XDG_STATE_HOME", (root / "state").string()}, {"HOME", (root / "home").string()}},
         root / "state/orvil/backend"},
        {"HOME without XDG_STATE_HOME",
         {{"XDG_STATE_HOME", ""}, {"HOME", (root / "home").string()}},
         root / "home/.local/state/orvil/backend"},
        {"a relative XDG_STATE_HOME is ignored",
         {{"XDG_STATE_HOME", "state"}, {"HOME", (root / "home").string()}},
         root / "home/.local/state/orvil/backend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No key pair there yet: said, and none is made.
        auto noKey = runProgram(ORVIL_BACKEND_BINARY, {"--print-public-key"}, c.environment);
        EXPECT_EQ(noKey.status, 1);
        // Standard output stays empty on failure, so a script that captures the key does not
        // capture an error text instead.
        EXPECT_EQ(noKey.out, "");
        EXPECT_THAT(noKey.err, HasSubstr("no key pair in " + c.folder.string()));
        EXPECT_FALSE(fs::exists(c.folder));

        // Port 0 lets the system choose a free port, so the test does not depend on a fixed one.
        auto server = start({"--port", "0"}, c.environment);
        std::string said;
        // The key is the last thing it says once it listens.
        while (auto line = server->readStdoutLine(kTimeout)) {
            // Every line is kept because the data folder is looked for afterwards as well. If the
            // output ends or times out before the key appears, the loop ends too and the checks on
            // the text fail.
            said += *line + "\n";
            if (line->find("ORVIL_CHAT_PUBLIC_KEY=") != std::string::npos) break;
        }
        server->signal(SIGTERM);
        auto stopped = server->waitKeepingStdin(kTimeout);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->status, 0) << stopped->out;
        EXPECT_THAT(said, HasSubstr("data folder " + c.folder.string()));
        const std::string key = readFile(c.folder / "chat_public_key.b64");
        // With an empty file the length minus one would wrap round, and the next check would pass
        // on the bare "ORVIL_CHAT_PUBLIC_KEY=".
        ASSERT_FALSE(key.empty());
        // The file's last character is left out here, whereas --print-public-key has to reproduce
        // the file to the last byte.
        EXPECT_THAT(said, HasSubstr("ORVIL_CHAT_PUBLIC_KEY=" + key.substr(0, key.size() - 1)));

        // The key the server decrypts with is the one printed.
        auto printed = runProgram(ORVIL_BACKEND_BINARY, {"--print-public-key"}, c.environment);
        EXPECT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(printed.out, key);
        // A key that could not be written is not given.
        auto lost = runProgram(
            "/bin/sh", {"-c", "exec \"$0\" --print-public-key >/dev/full", ORVIL_BACKEND_BINARY},
            c.environment);
        // On Linux each write to /dev/full fails as if the disk were full, so the program has to
        // notice the failed write and must not exit with 0.
        EXPECT_EQ(lost.status, 1);
        EXPECT_THAT(lost.err, HasSubstr("orvil-backend: cannot write standard output"));
        // The second and third case share one folder, so a key pair left behind would break the
        // next round's check that there is none.
        fs::remove_all(root / "state");
        fs::remove_all(root / "home");
    }
    // Without HOME the password database says where home is (only read here, never written).
    if (passwdHome != nullptr && *passwdHome) {
        // --help names the default folder and exits, which shows the fallback without a server
        // working in the real home.
        auto help =
            runProgram(ORVIL_BACKEND_BINARY, {"--help"}, {{"HOME", ""}, {"XDG_STATE_HOME", ""}});
        EXPECT_THAT(help.out,
                    HasSubstr((fs::path(passwdHome) / ".local/state/orvil/backend").string()));
    }
}

// As its systemd user unit starts it: no shell's environment, HOME only; its settings come from
// the configuration file in the home.
TEST_F(BackendProgram, WithAnEmptyEnvironmentItsSettingsComeFromTheFile) {
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home / ".config/orvil");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(home / ".config/orvil/orvil.conf")
        << "# for the unit\nORVIL_PRODUCT_CODE=KM777\n";
    // env -i hands on HOME and nothing else from the test's environment. --data keeps the server's
    // own files apart from the home that holds the configuration.
    ChildProcess server(
        "/usr/bin/env",
        {"-i", "HOME=" + home.string(), "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
         ORVIL_BACKEND_BINARY, "--port", "0", "--data", (scratch.path() / "data").string()},
        {});
    std::string baseUrl;
    while (auto line = server.readStdoutLine(kTimeout)) {
        const std::string prefix = "orvil-backend: listening on http://127.0.0.1:";
        if (line->rfind(prefix, 0) == 0) {
            baseUrl = line->substr(prefix.size());
            break;
        }
    }
    // Empty if the program ended or fell silent before listening; std::stoi would throw on it.
    ASSERT_FALSE(baseUrl.empty());
    httplib::Client client("127.0.0.1", std::stoi(baseUrl));
    const auto accepted = client.Post("/v5/getUuid", "appId=KM777&uuId=d&country=en",
                                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(accepted);
    EXPECT_THAT(accepted->body, HasSubstr("\"code\":0"));
    // KM500 is accepted by servers started without this file, so the refusal shows that the
    // configured code replaces the default and is not added to it.
    const auto refused = client.Post("/v5/getUuid", "appId=KM500&uuId=d&country=en",
                                     "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_THAT(refused->body, ::testing::Not(HasSubstr("\"code\":0")));
    server.signal(SIGTERM);
    EXPECT_TRUE(server.waitKeepingStdin(kTimeout));

    // A bad line there stops it with status 3, naming the file and the line.
    std::ofstream(home / ".config/orvil/orvil.conf") << "ORVIL_PRODUCT_CODE=KM777\nORVIL_NOPE=1\n";
    // Neither --port nor --data is given: the program has to stop on the bad line by itself,
    // without a signal.
    const auto stopped =
        runProgram("/usr/bin/env", {"-i", "HOME=" + home.string(), ORVIL_BACKEND_BINARY}, {});
    EXPECT_EQ(stopped.status, 3);
    EXPECT_THAT(stopped.err, HasSubstr((home / ".config/orvil/orvil.conf").string() +
                                       ":2: ORVIL_NOPE is not a setting"));
}

// The identifiers kept in the data folder are read back at start, unless --forget-identifiers.
TEST_F(BackendProgram, ForgetIdentifiersStartsWithoutTheOnesIssuedBefore) {
    const fs::path data = scratch.path() / "data";
    // Starts the program on the shared data folder and waits for its address. A port of 0 means it
    // never said it was listening, which callers check before connecting.
    const auto serve = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments{"--port", "0", "--data", data.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto server = start(arguments, {});
        int port = 0;
        while (auto line = server->readStdoutLine(kTimeout)) {
            const std::string prefix = "orvil-backend: listening on http://127.0.0.1:";
            if (line->rfind(prefix, 0) == 0) {
                port = std::stoi(line->substr(prefix.size()));
                break;
            }
        }
        // The process is moved out together with its port, so it lives as long as the caller's
        // variable.
        return std::make_pair(std::move(server), port);
    };
    auto [first, port] = serve({});
    ASSERT_NE(port, 0);
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Post("/v5/getUuid", "appId=KM500&uuId=d&country=en",
                            "application/x-www-form-urlencoded"));
    first->signal(SIGTERM);
    // The first program has to be gone before the second opens the same data folder.
    ASSERT_TRUE(first->waitKeepingStdin(kTimeout));
    EXPECT_TRUE(fs::exists(data / "identifiers.json"));

    auto [second, secondPort] = serve({"--forget-identifiers"});
    ASSERT_NE(secondPort, 0);
    // The file is already gone once the second program says it listens, before any request reaches
    // it.
    EXPECT_FALSE(fs::exists(data / "identifiers.json"));
    second->signal(SIGTERM);
    EXPECT_TRUE(second->waitKeepingStdin(kTimeout));
}

TEST_F(BackendProgram, APortAnotherServerHoldsIsRefused) {
    // The two servers get different data folders, so the port is the only thing they can clash
    // over.
    orvil::backend::Backend::Options options;
    options.dataDir = scratch.path() / "first";
    orvil::backend::Backend first(options);
    const auto port = first.start();
    ASSERT_TRUE(port) << port.error();

    auto second = runProgram(
        ORVIL_BACKEND_BINARY,
        {"--port", std::to_string(*port), "--data", (scratch.path() / "second").string()}, {}, "",
        kTimeout);
    EXPECT_EQ(second.status, 1);
    // Compared whole: this single line is all the program may write to standard error.
    EXPECT_EQ(second.err, "orvil-backend: port " + std::to_string(*port) + " is in use\n");
}

TEST_F(BackendProgram, BadUsageExitsTwoWithTheReason) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const std::string data = (scratch.path() / "data").string();
    // The numeric cases sit just outside their range or are no number at all: 65536 is one above
    // the highest port, 3601 one above the longest time-out.
    const Case cases[] = {
        {{"--bogus"}, "The following argument was not expected: --bogus"},
        {{"--port"}, "--port: 1 required"},
        {{"--port", "65536"}, "--port: must be a whole number from 0 to 65535 (is \"65536\")"},
        {{"--port", "abc"}, "--port: must be a whole number from 0 to 65535 (is \"abc\")"},
        {{"--port", "http"}, "--port"},
        {{"--max-body-bytes", "-5"},
         "--max-body-bytes: must be a whole number from 1 to 1073741824 (is \"-5\")"},
        {{"--max-body-bytes", "99999999999999999999"}, "a whole number from 1 to 1073741824"},
        {{"--polls-until-ready", "0"}, "a whole number from 1 to 100000"},
        {{"--model-timeout", "3601"}, "a whole number from 1 to 3600"},
        {{"--media", (scratch.path() / "missing").string()}, "--media"},
        {{"--openai-base-url", "ftp://models"}, "--openai-base-url must be an http(s) URL"},
    };
    for (const Case& c : cases) {
        // With --print-public-key a bad value that slipped through would end in status 1 for the
        // lack of a key, and would not leave a server running.
        std::vector<std::string> arguments{"--data", data, "--print-public-key"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto run = runProgram(ORVIL_BACKEND_BINARY, arguments, {});
        EXPECT_EQ(run.status, 2) << c.arguments.front();
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.out, "");
    }
    // Arguments are judged before the data folder is created, so a mistyped command leaves nothing
    // on disk.
    EXPECT_FALSE(fs::exists(data));
}

}  // namespace

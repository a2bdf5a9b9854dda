// What every program checks before it starts work.

#include <gtest/gtest.h>

#include <filesystem>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace orvil::testing {
namespace {

TEST(ProgramStartTest, AMissingDesProviderIsNamedAndStopsEveryProgramWithStatusThree) {
    // OpenSSL looks for its loadable providers ("legacy" among them) in an empty folder.
    TempHome home;
    // The folder lies inside the temporary home that also serves as ORVIL_HOME, and the test puts
    // nothing in it, so the lookup finds no module.
    const auto noModules = home.path() / "no-openssl-modules";
    std::filesystem::create_directories(noModules);
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
    };
    // Each program is given arguments for real work, so status 3 with nothing printed shows that
    // the provider check comes before that work.
    const Case cases[] = {
        {ORVIL_INTENTS_EXTENSION_PATH, {"perform", "start", "--text", "hi"}},
        {ORVIL_NOTIFICATION_SERVICE_PATH, {"handle", "-"}},
        {ORVIL_BACKEND_PATH, {"--port", "0", "--data", (home.path() / "backend").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto exit = runProgram(
            c.program, c.arguments,
            {{"OPENSSL_MODULES", noModules.string()}, {"ORVIL_HOME", home.path().string()}},
            R"({"aps":{"alert":"b","mutable-content":1},"msgId":1})", std::chrono::seconds(20));
        EXPECT_EQ(exit.status, 3) << exit.err;
        // A substring is enough here, since other text may surround the message on the error
        // stream.
        EXPECT_NE(exit.err.find("OpenSSL's \"legacy\" provider (for DES) cannot be loaded"),
                  std::string::npos)
            << exit.err;
        // The diagnosis goes to the error stream alone, so a caller reading standard output finds
        // nothing it could take for a result.
        EXPECT_TRUE(exit.out.empty()) << exit.out;
    }
}

}  // namespace
}  // namespace orvil::testing

// Every program reads the same configuration file: a bad line stops each one with status 3,
// naming the file and the line, before it does anything else.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using orvil::testing::runProgram;
namespace fs = std::filesystem;

TEST(ConfigFileProgram, ABadLineStopsEveryProgramWithStatusThree) {
    orvil::testing::TempHome home;
    const fs::path file = home.path() / "config/orvil/orvil.conf";
    fs::create_directories(file.parent_path());
    const std::map<std::string, std::string> environment{
        {"XDG_CONFIG_HOME", (home.path() / "config").string()}};
    struct Program {
        const char* binary;
        std::vector<std::string> arguments;
    };
    const Program programs[] = {
        {ORVIL_INTENTS_EXTENSION_BINARY, {"shortcuts"}},
        {ORVIL_NOTIFICATION_SERVICE_BINARY, {"handle", "-"}},
        {ORVIL_HOST_BINARY, {"defaults", "read", "group.OrvilIntents"}},
        {ORVIL_HOST_BINARY, {"config", "list"}},
        {ORVIL_BACKEND_BINARY, {"--print-public-key", "--data", home.path().string()}},
    };
    struct Line {
        const char* text;
        const char* problem;
    };
    const Line lines[] = {
        {"ORVIL_NO_SUCH_SETTING=1", ":2: ORVIL_NO_SUCH_SETTING is not a setting"},
        {"ORVIL_DEBUG_LOG=maybe", ":2: ORVIL_DEBUG_LOG must be 1 or 0"},
        {"ORVIL_DESKTOP_TIMEOUT_MS=x", ":2: ORVIL_DESKTOP_TIMEOUT_MS must be a whole number"},
        {"just words", ":2: not NAME=VALUE"},
    };
    for (const auto& line : lines) {
        std::ofstream(file) << "# from the shell's settings\n" << line.text << "\n";
        for (const auto& program : programs) {
            SCOPED_TRACE(std::string(program.binary) + " " + program.arguments[0] + ": " +
                         line.text);
            const auto run = runProgram(program.binary, program.arguments, environment);
            EXPECT_EQ(run.status, 3) << run.err;
            EXPECT_NE(run.err.find(file.string() + line.problem), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
}

}  // namespace

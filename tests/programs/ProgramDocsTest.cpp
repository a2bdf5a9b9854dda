// The programs as a user meets them once installed: --version answers, every man page documents
// every command and option that the program's own --help lists (so an option added without its
// man page entry fails here), the systemd user unit passes systemd-analyze, and an install to a
// prefix of one's own names that prefix and links only to what it installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using orvil::testing::runProgram;

struct Program {
    const char* name;
    const char* binary;
};

void PrintTo(const Program& program, std::ostream* out) {
    *out << program.name;
}

const Program kPrograms[] = {
    {"OrvilIntentsExtension", ORVIL_INTENTS_EXTENSION_BINARY},
    {"OrvilNotificationService", ORVIL_NOTIFICATION_SERVICE_BINARY},
    {"orvil-host", ORVIL_HOST_BINARY},
    {"orvil-backend", ORVIL_BACKEND_BINARY},
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> words(const std::string& text, const std::regex& separators) {
    std::vector<std::string> out;
    for (std::sregex_token_iterator it(text.begin(), text.end(), separators, -1), end; it != end;
         ++it)
        if (it->length() > 0) out.push_back(*it);
    return out;
}

const std::regex kSeparators(R"([\s|,\[\]{}()=]+)");

// What the page sets in bold or italics: the names it documents (commands, options, values,
// placeholders). Mere mentions in running text do not count.
std::set<std::string> documentedNames(std::string roff) {
    roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
    roff = std::regex_replace(roff, std::regex(R"(\\&)"), "");
    std::set<std::string> names;
    const std::regex run(R"(\\f[BI]([^\\]*)\\f[RPBI])");
    for (std::sregex_iterator it(roff.begin(), roff.end(), run), end; it != end; ++it)
        for (auto& word : words((*it)[1], kSeparators)) names.insert(word);
    return names;
}

// A name a user types: an option, a command, a keyword value.
bool isTypedName(const std::string& word) {
    static const std::regex typed(R"(-{0,2}[a-z][a-z0-9-]*)");
    return std::regex_match(word, typed);
}

struct HelpScan {
    std::set<std::string> names;
    std::vector<std::string> problems;
};

// Walks `binary [commands...] --help` through every command and collects what a user may type:
// the option names, the command names, the values of a positional's {a,b} set, and the keywords
// of the usage lines a command's own text gives.
void scanHelp(const std::string& binary, std::vector<std::string> commands, HelpScan& scan) {
    auto arguments = commands;
    arguments.push_back("--help");
    const auto run = runProgram(binary, arguments, {});
    std::string where = binary;
    for (const auto& c : commands) where += " " + c;
    if (run.status != 0) {
        scan.problems.push_back(where + " --help exited " + std::to_string(run.status));
        return;
    }

    static const std::regex optionLine(R"(^  (-\S+))");
    static const std::regex commandLine(R"(^  ([a-z][\w-]*)(\s|$))");
    static const std::regex valueSet(R"(\{([^}]*)\})");
    std::string section;
    std::string usageProgram;  // first word after "Usage:", to spot the usage lines that follow
    std::vector<std::string> subcommands;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.empty()) {
            section.clear();
            usageProgram.clear();
        } else if (line == "Options:" || line == "Subcommands:" || line == "Positionals:") {
            section = line;
        } else if (line.rfind("Usage:", 0) == 0 ||
                   (!usageProgram.empty() && line.find_first_not_of(' ') != 0 &&
                    line.find_first_not_of(' ') != std::string::npos &&
                    line.compare(line.find_first_not_of(' '), usageProgram.size(), usageProgram) ==
                        0)) {
            auto tokens = words(line, kSeparators);
            if (tokens.front() == "Usage:") {
                tokens.erase(tokens.begin());
                if (!tokens.empty()) usageProgram = tokens.front();
            }
            for (const auto& token : tokens)
                if (isTypedName(token)) scan.names.insert(token);
        } else if (section == "Options:" && std::regex_search(line, m, optionLine)) {
            for (auto& name : words(m[1], std::regex(","))) scan.names.insert(name);
        } else if (section == "Subcommands:" && std::regex_search(line, m, commandLine)) {
            scan.names.insert(m[1]);
            subcommands.push_back(m[1]);
        } else if (section == "Positionals:" && std::regex_search(line, m, valueSet)) {
            for (auto& value : words(m[1], std::regex(","))) scan.names.insert(value);
        }
    }
    for (const auto& sub : subcommands) {
        auto deeper = commands;
        deeper.push_back(sub);
        scanHelp(binary, deeper, scan);
    }
}

class ProgramTest : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramTest, VersionNamesTheProjectVersionAndExitsZero) {
    const auto run = runProgram(GetParam().binary, {"--version"}, {});
    EXPECT_EQ(run.status, 0);
    const std::regex expected(
        std::string("^") + GetParam().name + " " +
        std::regex_replace(ORVIL_PROJECT_VERSION, std::regex(R"(\.)"), R"(\.)") +
        R"(( \(git [0-9a-f]{7,40}(-dirty)?\))?\n$)");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

// Help and version text that is lost (a full disk, /dev/full here) is no success; the usage line
// names the program, not the path it was started by.
TEST_P(ProgramTest, HelpAndVersionFailWhenTheyCannotBeWritten) {
    for (const char* flag : {"--help", "--version"}) {
        SCOPED_TRACE(flag);
        const auto run = runProgram(
            "/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", GetParam().binary, flag}, {});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(std::string(GetParam().name) + ": cannot write standard output"),
                  std::string::npos)
            << run.err;
    }
    const auto help = runProgram(GetParam().binary, {"--help"}, {});
    EXPECT_NE(help.out.find("Usage: " + std::string(GetParam().name) + " "), std::string::npos)
        << help.out;
    // A reader that went away before anything was written (`| head` that is done): the status of
    // a broken pipe, and no word about it.
    const auto gone = runProgram("/usr/bin/python3",
                                 {"-c",
                                  "import os, subprocess, sys\n"
                                  "r, w = os.pipe()\n"
                                  "os.close(r)\n"
                                  "sys.exit(subprocess.call([sys.argv[1], '--help'], stdout=w))\n",
                                  GetParam().binary},
                                 {});
    EXPECT_EQ(gone.status, 141);
    EXPECT_EQ(gone.err, "");
}

TEST_P(ProgramTest, ManPageDocumentsEveryCommandAndOptionOfItsHelp) {
    const auto page = std::filesystem::path(ORVIL_MAN_DIR) / (std::string(GetParam().name) + ".1");
    const std::string roff = readFile(page);
    ASSERT_FALSE(roff.empty()) << page;
    EXPECT_NE(roff.find(".TH \"" + std::string(GetParam().name) + "\" \"1\""), std::string::npos);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                                "FILES", "EXIT STATUS", "EXAMPLES"})
        EXPECT_NE(roff.find(std::string(".SH ") + section), std::string::npos) << section;

    HelpScan scan;
    scanHelp(GetParam().binary, {}, scan);
    EXPECT_TRUE(scan.problems.empty()) << ::testing::PrintToString(scan.problems);
    ASSERT_TRUE(scan.names.count("--help") && scan.names.count("--version"))
        << "the help was not understood: " << ::testing::PrintToString(scan.names);

    const auto documented = documentedNames(roff);
    for (const auto& name : scan.names)
        EXPECT_TRUE(documented.count(name)) << page.filename() << " does not document " << name;
}

// The ``` blocks of an scdoc source, line by line, as written (less the fence's indentation).
std::vector<std::vector<std::string>> sourceExamples(const std::string& scd) {
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    std::size_t indent = 0;
    std::istringstream lines(scd);
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, 3, "```") == 0) {
            inside = !inside;
            indent = start;
            if (inside) blocks.emplace_back();
        } else if (inside) {
            blocks.back().push_back(line.substr(std::min(indent, line.size())));
        }
    }
    return blocks;
}

// What a reader sees of one line of roff set in .nf: its escapes undone.
std::string roffLineText(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char next = line[++i];
        if (next == '\\' || next == 'e') {
            out += '\\';
        } else if (next == '-') {
            out += '-';
        } else if (next == '(' && i + 2 < line.size()) {
            const std::string name = line.substr(i + 1, 2);
            out += name == "aq" ? "'" : name == "dq" ? "\"" : "\\(" + name;
            i += 2;
        } else if (next != '&') {
            out += '\\';
            out += next;
        }
    }
    return out;
}

// The .nf/.fi blocks of a rendered page, as a reader sees them.
std::vector<std::vector<std::string>> renderedExamples(const std::string& roff) {
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    std::istringstream lines(roff);
    for (std::string line; std::getline(lines, line);) {
        if (line == ".nf") {
            inside = true;
            blocks.emplace_back();
        } else if (line == ".fi") {
            inside = false;
        } else if (inside && line != ".RS 4" && line != ".RE") {
            blocks.back().push_back(roffLineText(line));
        }
    }
    return blocks;
}

// What is pasted from a page is what its source says: no backslash lost (a quote's, a line end's).
TEST_P(ProgramTest, ManPageExamplesReadAsTheSourceWritesThem) {
    const auto dir = std::filesystem::path(ORVIL_MAN_DIR);
    const auto source = sourceExamples(readFile(dir / (std::string(GetParam().name) + ".1.scd")));
    const auto rendered = renderedExamples(readFile(dir / (std::string(GetParam().name) + ".1")));
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(rendered, source);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) {
                             return std::regex_replace(info.param.name, std::regex("-"), "_");
                         });

// Without a session bus (no address, no runtime folder) the commands that need one say so and how
// one is reached, not sd-bus's "No medium found".
TEST(NoSessionBus, IsSaidWithHowToReachOne) {
    orvil::testing::TempHome home;
    ASSERT_EQ(
        runProgram(ORVIL_HOST_BINARY, {"setup"}, {{"ORVIL_HOME", home.path().string()}}).status, 0);
    const std::vector<std::vector<std::string>> commands = {
        {ORVIL_INTENTS_EXTENSION_BINARY, "serve"},
        {ORVIL_NOTIFICATION_SERVICE_BINARY, "push", "register"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> arguments{"-u", "DBUS_SESSION_BUS_ADDRESS", "-u",
                                           "XDG_RUNTIME_DIR"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const auto run =
            runProgram("/usr/bin/env", arguments, {{"ORVIL_HOME", home.path().string()}});
        EXPECT_NE(run.status, 0);
        for (const char* words :
             {"no D-Bus session bus was found", "DBUS_SESSION_BUS_ADDRESS", "dbus-run-session"})
            EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("No medium found"), std::string::npos) << run.err;
    }
}

TEST(BackendUserUnit, PassesSystemdAnalyzeVerify) {
    const std::string analyze = ORVIL_SYSTEMD_ANALYZE;
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    orvil::testing::TempHome runtime;  // a private folder to serve as XDG_RUNTIME_DIR
    // Warnings (an unknown key, a bad value) leave the exit status 0; they name the file.
    const auto run = runProgram(analyze, {"--user", "verify", "--man=no", ORVIL_UNIT_CHECK_FILE},
                                {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("orvil-backend.service"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("orvil-backend.service"), std::string::npos) << run.out;
}

// The text of an installed man page (gzipped roff) without roff's escapes in words.
std::string manPageText(const std::filesystem::path& page) {
    const auto unpacked = runProgram(ORVIL_GZIP, {"-dc", page.string()}, {});
    std::string text = std::regex_replace(unpacked.out, std::regex(R"(\\&)"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

TEST(Install, NamesThePrefixItInstallsToAndLinksOnlyToWhatItInstalled) {
    orvil::testing::TempHome scratch;
    const std::filesystem::path prefix = scratch.path() / "prefix";
    const auto install = runProgram(
        ORVIL_CMAKE_COMMAND, {"--install", ORVIL_BUILD_DIR, "--prefix", prefix.string()}, {});
    ASSERT_EQ(install.status, 0) << install.err;

    // Pages and the unit name this prefix, never the one the build was configured with.
    const std::string configured = std::string(ORVIL_CONFIGURED_PREFIX) + "/";
    const auto unit = readFile(prefix / "lib/systemd/user/orvil-backend.service");
    EXPECT_NE(unit.find("\nExecStart=" + (prefix / "bin/orvil-backend").string() + " "),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.find(configured), std::string::npos) << unit;
    // The push connector's activation file: named after its bus name, starting this prefix's
    // program.
    const auto activation =
        prefix / "share/dbus-1/services/com.kelmo.orvil.OrvilNotificationService.service";
    const auto service = readFile(activation);
    EXPECT_NE(service.find("\nName=com.kelmo.orvil.OrvilNotificationService\n"), std::string::npos)
        << service;
    EXPECT_NE(service.find("\nExec=" + (prefix / "bin/OrvilNotificationService").string() +
                           " push serve "),
              std::string::npos)
        << service;
    // The desktop's decoding child, where the installed programs look for it.
    const auto decoder = prefix / "libexec/orvil/orvil-media-decoder";
    EXPECT_TRUE(std::filesystem::is_regular_file(decoder));
    EXPECT_EQ(runProgram(decoder.string(), {"--help"}, {}).status, 0);
    const auto pages = prefix / "share/man/man1";
    for (const auto& program : kPrograms) {
        const auto page = pages / (std::string(program.name) + ".1.gz");
        const std::string text = manPageText(page);
        EXPECT_NE(text.find(".TH"), std::string::npos) << page;
        EXPECT_EQ(text.find(configured), std::string::npos) << page;
    }
    EXPECT_NE(manPageText(pages / "orvil-backend.1.gz")
                  .find((prefix / "lib/systemd/user/orvil-backend.service").string()),
              std::string::npos);
    EXPECT_NE(manPageText(pages / "OrvilNotificationService.1.gz")
                  .find((prefix / "share/doc/orvil/examples/push-payload.json").string()),
              std::string::npos);
    EXPECT_NE(manPageText(pages / "OrvilNotificationService.1.gz").find(activation.string()),
              std::string::npos);
    // The launcher's files are named where they are installed.
    for (const char* file :
         {"share/krunner/dbusplugins/orvil.desktop", "share/applications/orvil.desktop",
          "share/dbus-1/services/com.kelmo.orvil.OrvilIntentsExtension.service"})
        EXPECT_NE(manPageText(pages / "OrvilIntentsExtension.1.gz").find((prefix / file).string()),
                  std::string::npos)
            << file;
    // Its examples keep their backslashes, as the build's pages do.
    EXPECT_NE(manPageText(pages / "OrvilNotificationService.1.gz")
                  .find(R"(-d "{\\"subscription\\": $(cat subscription.json))"),
              std::string::npos);

    // Every relative link of an installed document leads to an installed file.
    const std::regex link(R"(\]\(([^)#:]+)\))");
    int links = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix / "share/doc")) {
        if (entry.path().extension() != ".md") continue;
        const std::string text = readFile(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            ++links;
            EXPECT_TRUE(
                std::filesystem::is_regular_file(entry.path().parent_path() / (*it)[1].str()))
                << entry.path() << " links to " << (*it)[1];
        }
    }
    EXPECT_GT(links, 0);
}

}  // namespace

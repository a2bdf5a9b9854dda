// The configuration file between the built-in defaults and the environment: its format, which
// layer wins, and every setting checked the same way from either layer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "platform/storage/Config.h"

namespace orvil::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A configuration folder of the test's own, read afresh.
class ConfigFile : public ::testing::Test {
  protected:
    ConfigFile() : xdg_("XDG_CONFIG_HOME", scratch_.path().string()) {
        fs::create_directories(folder());
        config::reloadFile();
    }
    ~ConfigFile() override { config::reloadFile(); }

    fs::path folder() const { return scratch_.path() / "orvil"; }
    fs::path file() const { return folder() / "orvil.conf"; }
    void write(const std::string& text) {
        std::ofstream(file(), std::ios::binary) << text;
        config::reloadFile();
    }
    std::string problem() {
        auto valid = config::validateSettings();
        return valid ? "" : valid.error();
    }

    testing::TempHome scratch_;
    ScopedEnv xdg_;
};

TEST_F(ConfigFile, DefaultThenFileThenASetEnvironmentVariable) {
    ScopedEnv product(config::kProductCode, std::nullopt);
    ScopedEnv phrase(config::kDesKeyPhrase, std::nullopt);
    ScopedEnv version(config::kClientVersion, std::nullopt);
    EXPECT_EQ(config::value(config::kProductCode), "KM500");
    EXPECT_EQ(config::origin(config::kProductCode).source, config::Source::builtIn);

    write(
        "# the servers\n"
        "\n"
        "ORVIL_PRODUCT_CODE=KM777\n"
        "  # an indented comment\n"
        "ORVIL_DES_KEY_PHRASE=\"  spaced \"quoted\" \"\r\n"
        "ORVIL_CLIENT_VERSION=\n");
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(config::value(config::kProductCode), "KM777");
    EXPECT_EQ(config::origin(config::kProductCode).source, config::Source::file);
    EXPECT_EQ(config::origin(config::kProductCode).line, 3);
    EXPECT_EQ(config::value(config::kDesKeyPhrase), "  spaced \"quoted\" ");
    EXPECT_EQ(config::value(config::kClientVersion), "");
    EXPECT_EQ(config::origin(config::kClientVersion).line, 6);

    // A set variable wins, even an empty one.
    ScopedEnv fromShell(config::kProductCode, std::string("KM888"));
    EXPECT_EQ(config::value(config::kProductCode), "KM888");
    EXPECT_EQ(config::origin(config::kProductCode).source, config::Source::environment);
    ScopedEnv emptied(config::kDesKeyPhrase, std::string());
    EXPECT_EQ(config::value(config::kDesKeyPhrase), "");
}

TEST_F(ConfigFile, TheFileIsReadOnceUntilAskedAgain) {
    ScopedEnv product(config::kProductCode, std::nullopt);
    write("ORVIL_PRODUCT_CODE=KM1\n");
    EXPECT_EQ(config::value(config::kProductCode), "KM1");
    std::ofstream(file()) << "ORVIL_PRODUCT_CODE=KM2\n";
    EXPECT_EQ(config::value(config::kProductCode), "KM1");
    config::reloadFile();
    EXPECT_EQ(config::value(config::kProductCode), "KM2");
}

TEST_F(ConfigFile, ABadLineIsNamedWithTheFileAndItsNumber) {
    struct Case {
        const char* text;
        const char* problem;  // after "<file>:"
    };
    const Case cases[] = {
        {"# ok\nORVIL_NO_SUCH_SETTING=1\n", "2: ORVIL_NO_SUCH_SETTING is not a setting"},
        {"ORVIL_PRODUCT_CODE KM500\n", "1: not NAME=VALUE"},
        {"=KM500\n", "1: not NAME=VALUE"},
        {"ORVIL PRODUCT=KM500\n", "1: not NAME=VALUE"},
        {"ORVIL_PRODUCT_CODE=\"KM500\n", "1: ORVIL_PRODUCT_CODE's value opens a double quote"},
        {"ORVIL_PRODUCT_CODE=A\n\nORVIL_PRODUCT_CODE=B\n",
         "3: ORVIL_PRODUCT_CODE is set already on line 1"},
        {"ORVIL_CHAT_BASE_URL=ftp://x/\n",
         "1: ORVIL_CHAT_BASE_URL must be an http:// or https:// URL ending in \"/\" (is "
         "\"ftp://x/\")"},
        {"ORVIL_DESKTOP_TIMEOUT_MS=x\n",
         "1: ORVIL_DESKTOP_TIMEOUT_MS must be a whole number of milliseconds from 1 to 3600000"},
        {"ORVIL_DEBUG_LOG=maybe\n", "1: ORVIL_DEBUG_LOG must be 1 or 0"},
        {"ORVIL_PRODUCT_CODE=\xff\n", "1: ORVIL_PRODUCT_CODE is not valid UTF-8"},
        {"# trusted\nORVIL_CA_FILE=/no/such/ca.pem\n", "2: ORVIL_CA_FILE: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        EXPECT_EQ(problem().rfind(file().string() + ":" + c.problem, 0), 0u) << problem();
        // Nothing of a bad file is used.
        EXPECT_NE(config::origin(config::kProductCode).source, config::Source::file);
    }
}

TEST_F(ConfigFile, AMissingFileIsNoErrorAndOneThatCannotBeReadIsOne) {
    EXPECT_EQ(problem(), "");  // no file yet
    fs::create_directory(file());
    config::reloadFile();
    EXPECT_EQ(problem(), file().string() + ": cannot be read: not a regular file");
    fs::remove(file());
    // A FIFO in its place: said, and the program does not wait for a writer.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    config::reloadFile();
    EXPECT_EQ(problem(), file().string() + ": cannot be read: not a regular file");
    fs::remove(file());
    write("ORVIL_PRODUCT_CODE=KM1\n");
    ::chmod(file().c_str(), 0);
    config::reloadFile();
    if (::geteuid() != 0) {  // root reads it anyway
        EXPECT_EQ(problem(), file().string() + ": cannot be read: Permission denied");
    }
}

TEST_F(ConfigFile, ItsPlaceIsXdgConfigHomeWhenAbsoluteElseTheHomesDotConfig) {
    EXPECT_EQ(config::filePath(), file());
    ScopedEnv home("HOME", std::string("/h"));
    for (const char* unusable : {"relative/config", ""}) {
        ScopedEnv relative("XDG_CONFIG_HOME", std::string(unusable));
        EXPECT_EQ(config::filePath(), fs::path("/h/.config/orvil/orvil.conf"));
    }
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(config::filePath(), fs::path("/h/.config/orvil/orvil.conf"));
}

// The same check from either layer: the values that used to pass without a word among them.
TEST_F(ConfigFile, EverySettingIsCheckedTheSameFromTheFileAndTheEnvironment) {
    struct Case {
        const char* name;
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"ORVIL_DESKTOP_TIMEOUT_MS", "x", false},
        {"ORVIL_DESKTOP_TIMEOUT_MS", "0", false},
        {"ORVIL_DESKTOP_TIMEOUT_MS", "250", true},
        {"ORVIL_DEBUG_LOG", "maybe", false},
        {"ORVIL_DEBUG_LOG", "2", false},
        {"ORVIL_DEBUG_LOG", "yes", true},
        {"ORVIL_DEBUG_LOG", "false", true},
        {"ORVIL_NOTIFICATION_TIMEOUT_MS", "-5", false},
        {"ORVIL_MEDIA_TIMEOUT_MS", "soon", false},
        {"ORVIL_CHAT_REQUEST_TIMEOUT_MS", "3600001", false},
        {"ORVIL_CHAT_REQUEST_TIMEOUT_MS", "3600000", true},
        {"ORVIL_CHAT_POLL_INTERVAL_MS", "60001", false},
        {"ORVIL_CHAT_POLL_INTERVAL_MS", "0", true},
        {"ORVIL_CHAT_POLL_INTERVAL_MS", "-0", false},
        {"ORVIL_CHAT_POLL_INTERVAL_MS", "+5", false},
        {"ORVIL_EXIT_GRACE_SECONDS", "nan", false},
        {"ORVIL_EXIT_GRACE_SECONDS", "0.5", true},
        {"ORVIL_PUSH_TEST_BASE_URL", "http://127.0.0.1:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ScopedEnv none(c.name, std::nullopt);
        write(std::string(c.name) + "=" + c.value + "\n");
        const std::string fromFile = problem();
        EXPECT_EQ(fromFile.empty(), c.accepted) << fromFile;
        write("");
        ScopedEnv set(c.name, std::string(c.value));
        const std::string fromEnvironment = problem();
        EXPECT_EQ(fromEnvironment.empty(), c.accepted) << fromEnvironment;
        if (!c.accepted) {
            EXPECT_NE(fromFile.find(std::string(c.name) + " "), std::string::npos);
            EXPECT_NE(fromEnvironment.find(" in the environment"), std::string::npos);
        }
    }
}

TEST_F(ConfigFile, TheDebugSwitchTakesOneAndZeroTrueAndFalseYesAndNo) {
    for (const char* on : {"1", "true", "yes"}) {
        ScopedEnv set(config::kDebugLog, std::string(on));
        EXPECT_TRUE(config::debugLogEnabled()) << on;
    }
    for (const char* off : {"0", "false", "no", ""}) {
        ScopedEnv set(config::kDebugLog, std::string(off));
        EXPECT_FALSE(config::debugLogEnabled()) << off;
    }
    ScopedEnv unset(config::kDebugLog, std::nullopt);
    write("ORVIL_DEBUG_LOG=yes\n");
    EXPECT_TRUE(config::debugLogEnabled());
}

TEST_F(ConfigFile, AFileOthersCouldHaveWrittenIsRefused) {
    struct Case {
        const char* what;
        void (*spoil)(const fs::path& file);
        const char* problem;  // after "<file>: cannot be read: "
    };
    const Case cases[] = {
        {"writable by anyone", [](const fs::path& f) { ::chmod(f.c_str(), 0666); },
         "anyone can write it"},
        {"in a folder anyone can write",
         [](const fs::path& f) { ::chmod(f.parent_path().c_str(), 0777); },
         "anyone can replace it"},
        {"another user's", [](const fs::path& f) { (void)::chown(f.c_str(), 4321, 4321); },
         "it belongs to another user (user ID 4321)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // root only
        ::chmod(folder().c_str(), 0700);
        fs::remove(file());
        write("ORVIL_CHAT_BASE_URL=http://127.0.0.1:1/\n");
        c.spoil(file());
        config::reloadFile();
        EXPECT_EQ(problem().rfind(file().string() + ": cannot be read: " + c.problem, 0), 0u)
            << problem();
        EXPECT_NE(config::origin(config::kChatBaseUrl).source, config::Source::file);
    }
    // The sticky /tmp kind of folder is no danger, nor is the group's write.
    ::chmod(folder().c_str(), 01777);
    fs::remove(file());
    write("ORVIL_CHAT_BASE_URL=http://127.0.0.1:1/\n");
    ::chmod(file().c_str(), 0660);
    config::reloadFile();
    EXPECT_EQ(problem(), "");
}

TEST_F(ConfigFile, AValueWithANulByteIsRefused) {
    std::string text = "ORVIL_PRODUCT_CODE=KM";
    text += '\0';
    write(text + "500\n");
    EXPECT_EQ(problem(), file().string() + ":1: ORVIL_PRODUCT_CODE holds a NUL byte") << problem();
    EXPECT_NE(config::origin(config::kProductCode).source, config::Source::file);
}

TEST_F(ConfigFile, TheFileCanHoldTheHomeAndTheTimeOuts) {
    ScopedEnv home(config::kHome, std::nullopt);
    ScopedEnv timeout(config::kDesktopTimeoutMs, std::nullopt);
    write("ORVIL_HOME=/from/the/file\nORVIL_DESKTOP_TIMEOUT_MS=250\n");
    EXPECT_EQ(config::homeText(), "/from/the/file");
    EXPECT_EQ(config::milliseconds(config::kDesktopTimeoutMs), std::chrono::milliseconds(250));
}

TEST(ConfigLine, BlanksAroundAnUnquotedValueAreNoPartOfIt) {
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"ORVIL_PRODUCT_CODE = KM9", "KM9"},
        {"ORVIL_PRODUCT_CODE=\tKM 9 \r", "KM 9"},
        {"ORVIL_PRODUCT_CODE = \" KM9 \" ", " KM9 "},
        {"ORVIL_PRODUCT_CODE=  ", ""},
    };
    for (const auto& c : cases) {
        const auto line = config::parseLine(c.text);
        EXPECT_EQ(line.kind, config::Line::Kind::setting) << c.text;
        EXPECT_EQ(line.value, c.value) << c.text;
    }
}

TEST_F(ConfigFile, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
    ScopedEnv product(config::kProductCode, std::nullopt);
    write("\xEF\xBB\xBFORVIL_PRODUCT_CODE=KM9\n");
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(config::value(config::kProductCode), "KM9");
    EXPECT_EQ(config::origin(config::kProductCode).line, 1);
}

TEST(ConfigLine, ValuesThatWouldNotReadBackAsTheyAreAreQuoted) {
    for (const char* value : {"plain", "", " lead", "trail ", "\"quoted\"", "a=b # c"}) {
        const auto line = config::parseLine(config::formatLine("ORVIL_PRODUCT_CODE", value));
        EXPECT_EQ(line.kind, config::Line::Kind::setting) << value;
        EXPECT_EQ(line.value, value);
    }
}

}  // namespace
}  // namespace orvil::platform

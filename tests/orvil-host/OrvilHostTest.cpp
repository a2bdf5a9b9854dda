#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "TestSupport.h"
#include "device/ChatKeychain.h"
#include "intents/model/AppData.h"
#include "platform/storage/Defaults.h"
#include "platform/text/LocalizedStrings.h"

using orvil::device::ChatKeychain;
using orvil::intents::AppData;
using orvil::testing::ScopedEnv;
namespace settings = orvil::intents::settings;

namespace {

struct Run {
    int status;
    std::string out;
};

// Runs orvil-host with the arguments (shell words) and the test's environment; `out` holds its
// standard output, and its standard error too when `withErrors` is set.
Run orvilHost(const std::string& arguments, bool withErrors = false) {
    // Standard error is sent first, so that `arguments` may send standard output elsewhere.
    const std::string command =
        std::string(ORVIL_HOST_BINARY) + (withErrors ? " 2>&1 " : " 2>/dev/null ") + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

class OrvilHostTest : public ::testing::Test {
  protected:
    orvil::testing::TempHome home;
    ScopedEnv language{"LANGUAGE", std::nullopt};
    ScopedEnv all{"LC_ALL", std::nullopt};
    ScopedEnv messages{"LC_MESSAGES", std::nullopt};
    ScopedEnv lang{"LANG", "de_DE.UTF-8"};
    ScopedEnv bundle{"ORVIL_HOST_BUNDLE_ID", "com.example.host"};
};

}  // namespace

TEST_F(OrvilHostTest, SetupWritesWhatTheHostApplicationWould) {
    ASSERT_EQ(orvilHost("setup --device-id '  Spaced Device ID  ' --system-version 17.2").status,
              0);

    auto read = orvilHost("defaults read group.OrvilIntents");
    ASSERT_EQ(read.status, 0);
    for (const char* line :
         {"    bundleID = com.example.host;", "    language = de;", "    languageCode = de;",
          "    systemVersion = 17.2;", "    appVersion = ", "    deviceType = ", "    appUUID = "})
        EXPECT_NE(read.out.find(line), std::string::npos) << line << "\n" << read.out;

    EXPECT_TRUE(std::regex_match(AppData::shared().stringValue(settings::kAppUUID), kUuid));
    EXPECT_FALSE(AppData::shared().stringValue(settings::kDeviceType).empty());
    EXPECT_EQ(orvilHost("defaults read group.OrvilIntents bundleID").out, "com.example.host\n");
    EXPECT_EQ(ChatKeychain::storedUUID(false), "  Spaced Device ID  ");
    EXPECT_FALSE(ChatKeychain::storedUUID(true));

    auto english = orvil::platform::readStringTable("en");
    ASSERT_TRUE(english);
    for (const char* key : {"shortcut_cmd_call_robot", "lp975", "lp976", "z208", "p909", "Text",
                            "Please retry again"})
        EXPECT_TRUE(english->count(key)) << key;
    EXPECT_EQ(orvil::platform::localizedString("lp975"), "Ask Orvil");  // no German table: English
}

TEST_F(OrvilHostTest, IdentifiersSurviveASecondSetupAndCanBeRemoved) {
    ASSERT_EQ(orvilHost("setup").status, 0);
    const std::string appUuid = AppData::shared().stringValue(settings::kAppUUID);
    const auto deviceId = ChatKeychain::storedUUID(false);
    ASSERT_TRUE(deviceId);
    EXPECT_TRUE(std::regex_match(*deviceId, kUuid));

    ASSERT_EQ(orvilHost("setup --language zh-Hant").status, 0);
    EXPECT_EQ(AppData::shared().stringValue(settings::kAppUUID), appUuid);
    EXPECT_EQ(ChatKeychain::storedUUID(false), deviceId);
    EXPECT_EQ(AppData::shared().stringValue(settings::kLanguage), "zh-Hant");

    ASSERT_EQ(orvilHost("setup --no-device-id").status, 0);
    EXPECT_FALSE(ChatKeychain::storedUUID(false));
    ASSERT_EQ(orvilHost("setup --app-uuid given-uuid").status, 0);
    EXPECT_EQ(AppData::shared().stringValue(settings::kAppUUID), "given-uuid");
    EXPECT_TRUE(ChatKeychain::storedUUID(false));
}

TEST_F(OrvilHostTest, TheLanguageComesFromTheLocale) {
    struct Case {
        const char* lang;
        const char* language;
        const char* languageCode;
    };
    for (const Case& c :
         {Case{"zh_TW.UTF-8", "zh-Hant", "zh"}, Case{"zh_CN.UTF-8", "zh-Hans", "zh"},
          Case{"ja_JP.UTF-8", "ja", "ja"}, Case{"C", "en", "en"}}) {
        SCOPED_TRACE(c.lang);
        ScopedEnv locale("LANG", c.lang);
        ASSERT_EQ(orvilHost("setup").status, 0);
        EXPECT_EQ(AppData::shared().stringValue(settings::kLanguage), c.language);
        EXPECT_EQ(AppData::shared().stringValue(settings::kLanguageCode), c.languageCode);
    }
}

TEST_F(OrvilHostTest, DefaultsWritesEveryKindAndReadsItBack) {
    struct Case {
        std::string write;
        std::string printed;
    };
    const Case cases[] = {
        {"isServiceDebugForTest -bool true", "1\n"},
        {"flag -bool NO", "0\n"},
        {"count -int -5", "-5\n"},
        {"name -string 'two words'", "two words\n"},
        {"plain untyped", "untyped\n"},
        {"Request_UUID_Start_Time -date 2024-05-01T14:30:00+02:00",
         "\"2024-05-01 12:30:00 +0000\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        ASSERT_EQ(orvilHost("defaults write OrvilIntentsExtension " + c.write).status, 0);
        const std::string key = c.write.substr(0, c.write.find(' '));
        EXPECT_EQ(orvilHost("defaults read OrvilIntentsExtension " + key).out, c.printed);
    }
    auto standard = orvil::platform::Defaults::standard();
    EXPECT_TRUE(standard.boolForKey(settings::kIsServiceDebugForTest));
    EXPECT_EQ(standard.dateForKey(settings::kRequestUUIDStartTime),
              orvil::platform::SystemTime(std::chrono::seconds(1714566600)));
    EXPECT_EQ(standard.objectForKey("count"), orvil::platform::Value(-5));
    // An integer the host application stored above INT64_MAX.
    ASSERT_TRUE(standard.setObject(orvil::platform::Value(UINT64_MAX), "large"));
    EXPECT_EQ(orvilHost("defaults read OrvilIntentsExtension large").out, "18446744073709551615\n");

    ASSERT_EQ(orvilHost("defaults delete OrvilIntentsExtension count").status, 0);
    EXPECT_FALSE(standard.objectForKey("count"));
    ASSERT_EQ(orvilHost("defaults delete OrvilIntentsExtension").status, 0);
    EXPECT_TRUE(standard.dictionaryRepresentation().empty());
}

TEST_F(OrvilHostTest, BadArgumentsFailWithAStatusAndSayWhy) {
    ASSERT_EQ(orvilHost("defaults write suite present -string x").status, 0);
    struct Case {
        const char* arguments;
        int status;
        const char* message;  // on standard error
    };
    const Case cases[] = {
        {"", 2, "A subcommand is required"},
        {"bogus", 2, "orvil-host: unknown command 'bogus'\n"},
        {"stup", 2, "orvil-host: unknown command 'stup'; did you mean 'setup'?"},
        {"setup --device-id x --no-device-id", 2, "--device-id excludes --no-device-id"},
        {"setup --colour blue", 2, "were not expected"},
        {"setup extra", 2, "not expected: extra"},
        {"defaults", 2, "Usage:"},
        {"defaults frob suite", 2, "Usage:"},
        {"defaults read", 2, "Usage:"},
        {"defaults read ../etc", 2, "Usage:"},
        {"defaults read suite present extra", 2, "Usage:"},
        {"defaults read nosuchsuite", 1, ""},
        {"defaults read suite missing", 1, ""},
        {"defaults write suite key", 2, "Usage:"},
        {"defaults write suite key -bool", 2, "missing value after -bool"},
        {"defaults write suite key -bool maybe", 2, "not a Boolean"},
        {"defaults write suite key -int 1.5", 2, "\"1.5\" is not an integer"},
        {"defaults write suite key -int 99999999999999999999", 2,
         "out of range: -int takes a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {"defaults write suite key -int -9223372036854775809", 2, "out of range"},
        {"defaults write suite key -date 2024-13-01", 2, "not an ISO-8601 date"},
        {"defaults write suite key -date 2024-05-01T25:00:00Z", 2, "not an ISO-8601 date"},
        {"defaults write suite key -date yesterday", 2, "not an ISO-8601 date"},
        {"defaults write suite key -float 1", 2, "Usage:"},
        {"defaults write suite key -string a extra", 2, "Usage:"},
        {"defaults delete suite missing", 1,
         "The domain/default pair of (suite, missing) does not exist"},
        {"defaults delete nosuchsuite", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = orvilHost(c.arguments, true);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    EXPECT_EQ(orvilHost("defaults read suite present").out, "x\n");  // nothing changed it
    EXPECT_EQ(orvilHost("defaults write suite big -int 9223372036854775807").status, 0);
    EXPECT_EQ(orvilHost("defaults read suite big").out, "9223372036854775807\n");
}

// Output that is lost is no success: a full disk, or /dev/full here.
TEST_F(OrvilHostTest, OutputThatCannotBeWrittenFails) {
    ASSERT_EQ(orvilHost("setup").status, 0);
    for (const char* arguments : {"setup", "defaults read group.OrvilIntents",
                                  "defaults read group.OrvilIntents bundleID", "--help"}) {
        SCOPED_TRACE(arguments);
        const auto run = orvilHost(std::string(arguments) + " >/dev/full", true);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("orvil-host: cannot write standard output"), std::string::npos)
            << run.out;
    }
}

TEST_F(OrvilHostTest, HelpSucceeds) {
    auto help = orvilHost("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("setup"), std::string::npos);
    EXPECT_NE(help.out.find("defaults"), std::string::npos);
    EXPECT_EQ(orvilHost("setup --help").status, 0);
    auto defaultsHelp = orvilHost("defaults read --help");
    EXPECT_EQ(defaultsHelp.status, 0);
    EXPECT_NE(defaultsHelp.out.find("-bool"), std::string::npos);
}

namespace {

// An RSA-1024 public key, Base64 DER SubjectPublicKeyInfo (made for this test only).
constexpr const char* kPublicKey =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDp0Kh2D0Gl+3IxQNpRKINJ7KgNNjtSnjI+nr/mOo2u2/"
    "44hBHXXBX46kHRYd4Yn9MHaLpRuJQXIxQ/4Ad/"
    "bRHGLGLyjERvUt58I2nP8xJGgo6xrwrJrOufMmcjfMcHBFVJsXcfR+TrFw4XvvUgXjwXlBd+"
    "xm6Zrljxr9qONlUOkwIDAQAB";

// orvil-host config and setup keep the configuration file of a folder of the test's own.
class OrvilHostConfigTest : public OrvilHostTest {
  protected:
    std::filesystem::path file() const { return home.path() / "config/orvil/orvil.conf"; }
    std::string text() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    ScopedEnv product{"ORVIL_PRODUCT_CODE", std::nullopt};
    ScopedEnv key{"ORVIL_CHAT_PUBLIC_KEY", std::nullopt};
    ScopedEnv debug{"ORVIL_DEBUG_LOG", std::nullopt};
};

TEST_F(OrvilHostConfigTest, SetAndUnsetChangeOnlyTheirLineAndKeepTheRest) {
    // A new file, and its folder, made private.
    ASSERT_EQ(orvilHost("config set ORVIL_PRODUCT_CODE KM700").status, 0);
    EXPECT_EQ(text(), "ORVIL_PRODUCT_CODE=KM700\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::ofstream(file()) << "# mine\nORVIL_DEBUG_LOG=1\n\nORVIL_PRODUCT_CODE=KM700\n"
                             "# the end\nORVIL_PRODUCT_CODE=KM701\n";
    ::chmod(file().c_str(), 0644);
    ASSERT_EQ(orvilHost("config set ORVIL_PRODUCT_CODE '  KM 702'").status, 0);
    EXPECT_EQ(text(), "# mine\nORVIL_DEBUG_LOG=1\n\nORVIL_PRODUCT_CODE=\"  KM 702\"\n# the end\n");
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(orvilHost("config set ORVIL_CHAT_BASE_URL http://127.0.0.1:8790/").status, 0);
    ASSERT_EQ(orvilHost("config unset ORVIL_DEBUG_LOG").status, 0);
    EXPECT_EQ(text(),
              "# mine\n\nORVIL_PRODUCT_CODE=\"  KM 702\"\n# the end\n"
              "ORVIL_CHAT_BASE_URL=http://127.0.0.1:8790/\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(OrvilHostConfigTest, RefusedNamesAndValuesWriteNothing) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "ORVIL_PRODUCT_CODE=KM1\n";
    for (const char* arguments :
         {"config set ORVIL_NO_SUCH_SETTING 1", "config set ORVIL_DEBUG_LOG maybe",
          "config set ORVIL_DESKTOP_TIMEOUT_MS x", "config set ORVIL_CHAT_BASE_URL ftp://x/",
          "config set ORVIL_PRODUCT_CODE \"$(printf 'a\\nb')\"", "config unset ORVIL_NOPE",
          "config set ORVIL_PRODUCT_CODE", "config"}) {
        const auto run = orvilHost(arguments, true);
        EXPECT_EQ(run.status, 2) << arguments << ": " << run.out;
    }
    EXPECT_EQ(text(), "ORVIL_PRODUCT_CODE=KM1\n");
    // A file with a bad line is mended with config, while everything else stops.
    std::ofstream(file()) << "ORVIL_NO_SUCH_SETTING=1\n";
    EXPECT_EQ(orvilHost("setup").status, 3);
    EXPECT_EQ(orvilHost("config list").status, 3);
    ASSERT_EQ(orvilHost("config unset ORVIL_NO_SUCH_SETTING").status, 2);
    std::ofstream(file()) << "ORVIL_DEBUG_LOG=maybe\n";
    ASSERT_EQ(orvilHost("config unset ORVIL_DEBUG_LOG").status, 0);
    EXPECT_EQ(orvilHost("config list").status, 0);
}

TEST_F(OrvilHostConfigTest, SetChangesALinkedFileWhereItLiesAndRefusesWhatIsNoFile) {
    namespace fs = std::filesystem;
    fs::create_directories(file().parent_path());
    const fs::path real = home.path() / "dotfiles/orvil.conf";
    fs::create_directories(real.parent_path());
    std::ofstream(real) << "# mine\n";
    fs::create_symlink(real, file());
    ASSERT_EQ(orvilHost("config set ORVIL_PRODUCT_CODE KM700").status, 0);
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(text(), "# mine\nORVIL_PRODUCT_CODE=KM700\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), {}), 1);

    // A FIFO or a device in its place: said at once, neither waited on nor read without end.
    fs::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    auto run = orvilHost("config set ORVIL_PRODUCT_CODE KM701", true);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("not a regular file"), std::string::npos) << run.out;
    fs::remove(file());
    fs::create_symlink("/dev/zero", file());
    run = orvilHost("config set ORVIL_PRODUCT_CODE KM701", true);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("not a regular file"), std::string::npos) << run.out;
}

TEST_F(OrvilHostConfigTest, SetsRunAtOnceEachKeepTheirLine) {
    // Each reads the file and writes it back: without taking turns, one would undo another.
    const char* const names[] = {"ORVIL_PRODUCT_CODE",       "ORVIL_CLIENT_VERSION",
                                 "ORVIL_HOST_BUNDLE_ID",     "ORVIL_DES_KEY_PHRASE",
                                 "ORVIL_EXIT_GRACE_SECONDS", "ORVIL_CHAT_POLL_INTERVAL_MS"};
    std::string command = "config path >/dev/null";
    for (const char* name : names)
        command += std::string(" & ") + ORVIL_HOST_BINARY + " config set " + name + " 1 >/dev/null";
    command += "; wait";
    ASSERT_EQ(orvilHost(command).status, 0);
    for (const char* name : names)
        EXPECT_NE(text().find(std::string(name) + "=1\n"), std::string::npos) << text();
}

TEST_F(OrvilHostConfigTest, ListSaysWhereEachValueComesFrom) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "# c\nORVIL_PRODUCT_CODE=KM1\nORVIL_DEBUG_LOG=yes\n";
    ScopedEnv fromShell("ORVIL_DEBUG_LOG", std::string("0"));
    const auto run = orvilHost("config list");
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("# " + file().string() + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ORVIL_PRODUCT_CODE=KM1  (file, line 2)\n"), std::string::npos);
    EXPECT_NE(run.out.find("ORVIL_DEBUG_LOG=0  (environment)\n"), std::string::npos);
    EXPECT_NE(run.out.find("ORVIL_DES_KEY_PHRASE=840927kqv  (default)\n"), std::string::npos);
    EXPECT_NE(run.out.find("ORVIL_HOME=" + home.path().string() + "  (environment)\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("ORVIL_HOST_BUNDLE_ID=com.example.host  (environment)\n"),
              std::string::npos);
}

TEST_F(OrvilHostConfigTest, SetupWritesTheServersAndTheKeyToTheFile) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "# kept\nORVIL_PUSH_BASE_URL=http://old/\n";
    const std::string key = kPublicKey;
    const auto run = orvilHost(
        "setup --servers http://127.0.0.1:8790/ --push-test-base-url http://127.0.0.1:9/ "
        "--chat-public-key " +
        key);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(text(),
              "# kept\nORVIL_PUSH_BASE_URL=http://127.0.0.1:8790/\n"
              "ORVIL_CHAT_BASE_URL=http://127.0.0.1:8790/\n"
              "ORVIL_CHAT_TEST_BASE_URL=http://127.0.0.1:8790/\n"
              "ORVIL_ANALYTICS_BASE_URL=http://127.0.0.1:8790/\n"
              "ORVIL_ANALYTICS_TEST_BASE_URL=http://127.0.0.1:8790/\n"
              "ORVIL_PUSH_TEST_BASE_URL=http://127.0.0.1:9/\n"
              "ORVIL_CHAT_PUBLIC_KEY=" +
                  key + "\n");
    // A refused server or key writes nothing: an empty key is what a failed
    // $(orvil-backend --print-public-key) gives.
    EXPECT_EQ(orvilHost("setup --chat-base-url ftp://x/").status, 2);
    for (const char* bad : {"''", "bm90IGEga2V5"}) {
        const auto refused = orvilHost(std::string("setup --chat-public-key ") + bad, true);
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_NE(refused.out.find("orvil-host: --chat-public-key is "), std::string::npos)
            << refused.out;
    }
    EXPECT_NE(text().find("ORVIL_CHAT_BASE_URL=http://127.0.0.1:8790/"), std::string::npos);
}

}  // namespace

// Spoken answers: --speak-to writes the dialog's speech to a WAV file; without a synthesizer the
// program warns once and goes on.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ChatBackendStub.h"
#include "ChildProcess.h"
#include "TestSupport.h"
#include "platform/storage/Defaults.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::testing {
namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;

const std::string kProgram = ORVIL_INTENTS_EXTENSION_PATH;

struct Sound {
    double seconds = 0;
    double rmsAmplitude = 0;
};

// What sox measures of a WAV file.
Sound measure(const fs::path& wav) {
    const auto run = runProgram(ORVIL_SOX, {wav.string(), "-n", "stat"}, {});
    EXPECT_EQ(run.status, 0) << run.err;
    // Lines such as "Length (seconds):      1.234" and "RMS     amplitude:     0.05".
    const auto number = [&](const std::string& label) {
        const auto at = run.err.find(label);
        return at == std::string::npos ? 0.0
                                       : std::strtod(run.err.c_str() + at + label.size(), nullptr);
    };
    return {number("Length (seconds):"), number("RMS     amplitude:")};
}

class SpeechTest : public ::testing::Test {
  protected:
    SpeechTest() {
        auto group = platform::Defaults::suite(platform::kAppGroupSuiteName);
        group->setObject(platform::Value("com.example.orvil.host"), "bundleID");
        // What orvil-host setup writes, without which the program stops at start.
        group->setObject(platform::Value("APP-UUID-1"), "appUUID");
        platform::installStringTable("en", {{"Text", "Text"}});
        group->setObject(platform::Value("en"), "languageCode");
    }

    ChildProcess::Exit run(const std::vector<std::string>& arguments, Environment extra = {},
                           const std::string& input = "") {
        return runWrapped({kProgram}, arguments, std::move(extra), input);
    }
    // The same, the program started by `wrapper` (a command whose last word is the program).
    ChildProcess::Exit runWrapped(std::vector<std::string> wrapper,
                                  const std::vector<std::string>& arguments, Environment extra = {},
                                  const std::string& input = "") {
        Environment env{
            {"ORVIL_HOME", home_.path().string()},
            {"ORVIL_CHAT_PUBLIC_KEY", TestRsaKey::shared().publicKeyBase64()},
            {"ORVIL_CHAT_POLL_INTERVAL_MS", "0"},
            {"LANGUAGE", "en"},
        };
        for (const char* name : {"ORVIL_CHAT_BASE_URL", "ORVIL_CHAT_TEST_BASE_URL",
                                 "ORVIL_ANALYTICS_BASE_URL", "ORVIL_ANALYTICS_TEST_BASE_URL"})
            env[name] = backend_.baseUrl();
        for (auto& [name, value] : extra) env[name] = value;
        const std::string program = wrapper.front();
        wrapper.erase(wrapper.begin());
        wrapper.insert(wrapper.end(), arguments.begin(), arguments.end());
        return runProgram(program, wrapper, env, input);
    }

    TempHome home_;
    ChatBackendStub backend_;
};

TEST_F(SpeechTest, SpeakToWritesSpeechWhoseLengthFitsTheDialog) {
    const std::string shortAnswer = "Yes.";
    const std::string longAnswer =
        "Mount Everest is the highest mountain above sea level, at eight thousand eight hundred "
        "and forty nine metres, on the border between Nepal and China.";
    std::vector<Sound> sounds;
    for (const auto& answer : {shortAnswer, longAnswer}) {
        SCOPED_TRACE(answer);
        backend_.scriptResult({}, resultEnvelope(answer));
        const fs::path wav = home_.path() / "answer.wav";
        fs::remove(wav);
        const auto exit =
            run({"perform", "start", "--text", "How tall?", "--speak-to", wav.string()});
        ASSERT_EQ(exit.status, 0) << exit.err;
        EXPECT_EQ(exit.out, answer + "\n");
        EXPECT_EQ(exit.err.find("warning"), std::string::npos) << exit.err;
        ASSERT_TRUE(fs::exists(wav));
        sounds.push_back(measure(wav));
        EXPECT_GT(sounds.back().rmsAmplitude, 0.01) << "not silence";
    }
    // About a word in a third of a second, whichever the speed: the long answer takes several
    // times the short one.
    EXPECT_GT(sounds[0].seconds, 0.2);
    EXPECT_LT(sounds[0].seconds, 3);
    EXPECT_GT(sounds[1].seconds, 5 * sounds[0].seconds);
    EXPECT_LT(sounds[1].seconds, 30);
}

TEST_F(SpeechTest, ADialogInAnotherScriptIsSpokenInItsLanguage) {
    // The Mandarin voice reads Han characters; the English one would only spell out their codes.
    backend_.scriptResult({}, resultEnvelope("珠穆朗玛峰是世界最高峰。"));
    const fs::path wav = home_.path() / "zh.wav";
    const auto exit = run({"perform", "start", "--text", "最高的山?", "--speak-to", wav.string()});
    ASSERT_EQ(exit.status, 0) << exit.err;
    const auto sound = measure(wav);
    EXPECT_GT(sound.rmsAmplitude, 0.01);
    EXPECT_LT(sound.seconds, 6) << "spoken as words, not as character codes";
}

TEST_F(SpeechTest, WithoutASynthesizerItWarnsOnceAndStillPrintsEveryDialog) {
    backend_.scriptResult({resultEnvelope("one"), resultEnvelope("two")});
    const auto exit =
        run({"session", "--speak"}, {{"ESPEAK_DATA_PATH", (home_.path() / "none").string()}},
            "{\"intent\":\"start\",\"text\":\"a\"}\n"
            "{\"intent\":\"continue\",\"text\":\"b\"}\n");
    ASSERT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out, "{\"dialog\":\"one\"}\n{\"dialog\":\"two\"}\n");
    const std::string warning = "OrvilIntentsExtension: warning: the answer is not spoken: ";
    const auto first = exit.err.find(warning);
    ASSERT_NE(first, std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find(warning, first + 1), std::string::npos) << "one warning: " << exit.err;
}

// A write that fails (here: past the file size limit) is that dialog's trouble: the next one is
// written again, and a reader never finds half a WAV in the file.
TEST_F(SpeechTest, AFailedWriteKeepsTheLastWholeFileAndTheNextDialogIsWrittenAgain) {
    const std::string longAnswer =
        "Mount Everest is the highest mountain above sea level, at eight thousand eight hundred "
        "and forty nine metres, on the border between Nepal and China.";
    backend_.scriptResult(
        {resultEnvelope(longAnswer), resultEnvelope("Yes."), resultEnvelope(longAnswer)});
    const fs::path folder = home_.path() / "spoken";
    fs::create_directories(folder);
    const fs::path wav = folder / "answer.wav";
    // About three seconds of speech fit (22050 16-bit samples a second); the long answer does
    // not. The signal is ignored, so the write fails with EFBIG instead.
    const auto exit = runWrapped(
        {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=150000 \"$@\"", "sh", kProgram},
        {"session", "--speak-to", wav.string()}, {},
        "{\"intent\":\"start\",\"text\":\"a\"}\n{\"intent\":\"continue\",\"text\":\"b\"}\n"
        "{\"intent\":\"continue\",\"text\":\"c\"}\n");
    ASSERT_EQ(exit.status, 0) << exit.err;
    const std::string warning = "OrvilIntentsExtension: warning: the answer is not spoken: ";
    const auto first = exit.err.find(warning);
    ASSERT_NE(first, std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find(warning, first + 1), std::string::npos)
        << "both long ones: " << exit.err;
    ASSERT_TRUE(fs::exists(wav));
    const auto sound = measure(wav);
    EXPECT_GT(sound.seconds, 0.2);
    EXPECT_LT(sound.seconds, 3) << "the short answer's, whole";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"answer.wav"}) << "no temporary file left behind";
}

TEST_F(SpeechTest, SpeakToTakesOnlyAWavFileName) {
    for (const char* name : {"answer.mp3", "answer", "wav", ".wav", "answer.wav.txt"}) {
        SCOPED_TRACE(name);
        const auto exit =
            run({"perform", "start", "--text", "q", "--speak-to", (home_.path() / name).string()});
        EXPECT_EQ(exit.status, 2) << exit.err;
        EXPECT_NE(exit.err.find("--speak-to: the file name must end in .wav"), std::string::npos)
            << exit.err;
        EXPECT_TRUE(exit.out.empty());
    }
    EXPECT_TRUE(backend_.uploads().empty());
    backend_.scriptResult({}, resultEnvelope("Yes."));
    const auto upper = home_.path() / "ANSWER.WAV";
    const auto exit = run({"perform", "start", "--text", "q", "--speak-to", upper.string()});
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_TRUE(fs::exists(upper));
}

// No sound card: the sound library's own lines are silenced, our one warning says it.
TEST_F(SpeechTest, WithoutASoundCardOnlyOurWarningIsPrinted) {
    if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
    backend_.scriptResult({}, resultEnvelope("Yes."));
    const auto exit = run({"perform", "start", "--text", "q", "--speak"});
    ASSERT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.out, "Yes.\n");
    EXPECT_NE(exit.err.find("OrvilIntentsExtension: warning: the answer is not spoken: "),
              std::string::npos)
        << exit.err;
    EXPECT_EQ(exit.err.find("ALSA lib"), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace orvil::testing

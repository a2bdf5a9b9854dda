// The decoding child: what it makes of real media, and what a decoder gone wrong costs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "DesktopBus.h"
#include "MediaFixtures.h"
#include "TestSupport.h"
#include "platform/desktop/DesktopMediaDecoder.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/value/Value.h"

namespace orvil::platform {
namespace {

namespace fs = std::filesystem;
using Output = DesktopMediaDecoder::Output;

class DesktopMediaDecoderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::mediaFixtureFolder(); }
    static fs::path fixture(const char* name) { return testing::mediaFixtureFolder() / name; }

    // Decodes into a fresh file of the test's own.
    Expected<void, std::string> decode(const DesktopMediaDecoder& decoder, Output what,
                                       const fs::path& input, const fs::path& output) {
        const FileDescriptor out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        return decoder.decode(what, input, out.get());
    }

    testing::TempHome home_;
};

TEST_F(DesktopMediaDecoderTest, MakesAPngOfEveryPictureAndMovieAndAWavOfEverySound) {
    const DesktopMediaDecoder decoder(ORVIL_MEDIA_DECODER_PROGRAM);
    for (const auto& f : testing::mediaFixtures()) {
        SCOPED_TRACE(f.name);
        const fs::path out = home_.path() / "out";
        const auto made =
            decode(decoder, f.sound ? Output::sound : Output::picture, fixture(f.name), out);
        ASSERT_TRUE(made) << made.error();
        if (f.sound) {
            EXPECT_TRUE(testing::isPcmWave(out));
        } else {
            EXPECT_EQ(testing::pngSize(out), std::make_pair(f.width, f.height));
        }
    }
    // A sound holds no picture, a picture no sound: each is said, not made up.
    const auto noPicture =
        decode(decoder, Output::picture, fixture("tone.mp3"), home_.path() / "x");
    ASSERT_FALSE(noPicture);
    EXPECT_NE(noPicture.error().find("not a file of a known kind"), std::string::npos)
        << noPicture.error();
    const auto noSound = decode(decoder, Output::sound, fixture("photo.jpg"), home_.path() / "x");
    EXPECT_FALSE(noSound);
}

// Anything the decoder does wrong ends in an error within the wall-clock bound, never in a hang
// of the caller; the bounds are the child's, and so is the filter that keeps it to its input.
TEST_F(DesktopMediaDecoderTest, ADecoderGoneWrongCostsOnlyItsOutput) {
    struct Case {
        const char* how;
        const char* said;
        const char* limit;  // short only where the bound itself is the point
    };
    const Case cases[] = {
        {"crash", "it crashed (Segmentation fault)", "60000"},
        {"hang", "it took longer than 300 ms", "300"},
        {"spin", "it took longer than 300 ms", "300"},
        {"allocate", "out of memory", "60000"},
        {"escape", "could open no file, make no socket, start no process, look up no path",
         "60000"},
        {"babble", "?]0;a title of its choosing? and the rest", "60000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        testing::ScopedEnv timeout(DesktopMediaDecoder::kTimeoutEnv, c.limit);
        const DesktopMediaDecoder decoder(ORVIL_MISBEHAVING_DECODER_PROGRAM, {c.how});
        const auto made =
            decode(decoder, Output::picture, fixture("photo.jpg"), home_.path() / "x");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.said);
    }

    const fs::path junk = home_.path() / "junk.png";
    std::ofstream(junk) << std::string("\x89PNG\r\n\x1A\n", 8) << std::string(100, 'x');
    const DesktopMediaDecoder decoder(ORVIL_MEDIA_DECODER_PROGRAM);
    const auto undecodable = decode(decoder, Output::picture, junk, home_.path() / "x");
    ASSERT_FALSE(undecodable);
    EXPECT_NE(undecodable.error(), "");
    const auto missing = DesktopMediaDecoder(home_.path() / "no-decoder")
                             .decode(Output::picture, fixture("photo.jpg"), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot run the media decoder");
}

// On a kernel without seccomp the limits alone hold, and the pictures still come: the kernel says
// EINVAL to the filter's load (seccomp() is ENOSYS, PR_SET_SECCOMP EINVAL), played here by a
// filter of the test's own around the decoder, in a child so the test process keeps its calls.
TEST_F(DesktopMediaDecoderTest, WithoutSeccompInTheKernelTheLimitsAloneHold) {
    const fs::path out = home_.path() / "out.png";
    const fs::path said = home_.path() / "said";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        scmp_filter_ctx kernel = seccomp_init(SCMP_ACT_ALLOW);
        bool ok = kernel != nullptr &&
                  seccomp_rule_add(kernel, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0) == 0;
        for (const int option : {PR_SET_SECCOMP, PR_GET_SECCOMP})
            ok = ok &&
                 seccomp_rule_add(kernel, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                                  SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))) == 0;
        if (!ok || seccomp_load(kernel) != 0) ::_exit(3);
        const auto made = decode(DesktopMediaDecoder(ORVIL_MEDIA_DECODER_PROGRAM), Output::picture,
                                 fixture("movie.mp4"), out);
        std::ofstream(said) << (made ? std::string() : made.error());
        ::_exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << testing::fileBytes(said);
    EXPECT_EQ(testing::pngSize(out), std::make_pair(320, 240));
}

TEST(DesktopMediaDecoderPlace, IsInLibexecBesideTheProgramsFolder) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(DesktopMediaDecoder::defaultProgram(),
              (self.parent_path().parent_path() / "libexec/orvil/orvil-media-decoder"));
}

// The notifier with a real server: the text shows at once, the picture replaces it when it is
// ready, and a decoder that fails costs the picture only.
class DesktopNotifierMediaTest : public DesktopMediaDecoderTest {
  protected:
    DesktopNotifierMediaTest() : bus_(home_.path()) {
        bus_.startNotificationServer({"body", "actions"});
    }

    NotificationContent contentWith(const char* name) {
        // The platform moves an attachment's file into its store: a copy of the fixture goes.
        const fs::path copy = home_.path() / name;
        fs::copy_file(fixture(name), copy, fs::copy_options::overwrite_existing);
        auto attachment = NotificationAttachment::attachmentWithIdentifierURLOptions("", copy);
        EXPECT_TRUE(attachment);
        NotificationContent content;
        content.title = "T";
        content.body = "B";
        if (attachment) content.attachments.push_back(*attachment);
        return content;
    }

    static std::string hint(const Value& call, const std::string& key) {
        const Value* value = (*call.asArray())[6].find(key);
        return value && value->asString() ? *value->asString() : std::string();
    }

    testing::DesktopBus bus_;
    const fs::path cache_ = home_.path() / "cache";
};

TEST_F(DesktopNotifierMediaTest, TextFirstThenThePictureInItsPlace) {
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    DesktopNotifier notifier(DesktopAttachmentCache(cache_),
                             DesktopMediaDecoder(ORVIL_MEDIA_DECODER_PROGRAM));
    const auto outcome = notifier.show(contentWith("movie.mp4"));
    EXPECT_TRUE(outcome.shown);
    EXPECT_EQ(outcome.problem, "");
    const auto calls = bus_.notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ((*calls[0].asArray())[1], Value(0));
    EXPECT_EQ(hint(calls[0], "image-path"), "") << "the text goes first";
    EXPECT_EQ((*calls[1].asArray())[1], Value(static_cast<std::int64_t>(outcome.id)))
        << "the picture replaces the text";
    EXPECT_NE(hint(calls[1], "image-path"), "");
    EXPECT_EQ((*calls[1].asArray())[5], Value(Value::Array{"default", "Play"}));
    ASSERT_TRUE(outcome.movie);
    EXPECT_EQ(outcome.movie->parent_path(), cache_);
    EXPECT_EQ(testing::fileBytes(*outcome.movie), testing::fileBytes(fixture("movie.mp4")));
}

TEST_F(DesktopNotifierMediaTest, ADecoderThatFailsCostsOnlyThePicture) {
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    for (const char* how : {"crash", "hang", "allocate"}) {
        SCOPED_TRACE(how);
        testing::ScopedEnv timeout(DesktopMediaDecoder::kTimeoutEnv,
                                   std::string(how) == "hang" ? "300" : "60000");
        DesktopNotifier notifier(DesktopAttachmentCache(cache_),
                                 DesktopMediaDecoder(ORVIL_MISBEHAVING_DECODER_PROGRAM, {how}));
        const auto before = bus_.notifyCalls().size();
        const auto outcome = notifier.show(contentWith("photo.jpg"));
        EXPECT_TRUE(outcome.shown);
        EXPECT_EQ(outcome.problem.rfind("the picture is left out: it cannot be decoded: ", 0), 0u)
            << outcome.problem;
        const auto calls = bus_.notifyCalls();
        ASSERT_EQ(calls.size(), before + 1) << "the text, and nothing after it";
        EXPECT_EQ(hint(calls.back(), "image-path"), "");
        EXPECT_TRUE(!fs::exists(cache_) || fs::is_empty(cache_)) << "no half-made picture kept";
    }
}

}  // namespace
}  // namespace orvil::platform

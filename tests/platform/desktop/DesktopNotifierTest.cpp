// What the desktop is sent for notification content, and the cache that keeps its pictures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "platform/desktop/DesktopAttachmentCache.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/storage/Config.h"

namespace orvil::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the plain data that notificationFor builds from content, and the attachment cache's work
// on real files under a temporary home. The cache tests share a fixture that names the cache
// folder but does not create it, so a test first brings the folder into the state it needs, mode,
// owner or link included, then calls keep or prune and looks at what the file system holds
// afterwards. File ages come from written modification times together with the now handed to
// prune, so nothing waits for time to pass. The default folder is tested through environment
// variables and a replaceable home lookup.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    // lstat judges a link itself, not its target. The mask drops the file type bits, and a failed
    // call gives 0, which matches none of the modes expected below.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Subtitle and body are joined by a newline only when both are there, and the markup flag decides
// whether the body's special characters are escaped. The title carries such characters in every
// case and must come through unescaped either way.
TEST(DesktopNotification, SummaryBodyAndHints) {
    struct Case {
        const char* subtitle;
        const char* body;
        bool markup;
        const char* expected;
    };
    // The last case holds text that already looks like markup: its ampersand is escaped once more,
    // so the content is shown as written and none of it acts as a tag.
    const Case cases[] = {
        {"", "Body", false, "Body"},
        {"Sub", "Body", false, "Sub\nBody"},
        {"Sub", "", false, "Sub"},
        {"a<b", "x & y > z", false, "a<b\nx & y > z"},
        {"a<b", "x & y > z", true, "a&lt;b\nx &amp; y &gt; z"},
        {"", "<i>&amp;</i>", true, "&lt;i&gt;&amp;amp;&lt;/i&gt;"},
    };
    for (const auto& c : cases) {
        NotificationContent content;
        content.title = "T & <t>";
        content.subtitle = c.subtitle;
        content.body = c.body;
        const auto n =
            DesktopNotifier::notificationFor(content, c.markup, std::nullopt, std::nullopt);
        EXPECT_EQ(n.body, c.expected) << c.subtitle << "|" << c.body;
        EXPECT_EQ(n.summary, "T & <t>");
        EXPECT_EQ(n.appName, "Orvil");
        // In the desktop notification protocol, -1 leaves the display time to the server.
        EXPECT_EQ(n.expireTimeout, -1);
        // The whole list is compared, so without media there must be no picture or sound hint at
        // all, not even an empty one.
        EXPECT_EQ(n.hints,
                  (std::vector<std::pair<std::string, std::string>>{{"desktop-entry", "orvil"}}));
    }

    // No title: the summary is the app's name, not an empty line.
    EXPECT_EQ(DesktopNotifier::notificationFor({}, false, std::nullopt, std::nullopt).summary,
              "Orvil");

    // The two paths come out in different forms: the picture as a file URI, with the space as %20
    // and the percent sign as %25, the sound as a plain path. The comparison also fixes the order
    // of the hints.
    const auto withMedia = DesktopNotifier::notificationFor({}, false, fs::path("/c/a b/p%.png"),
                                                            fs::path("/c/a b/s.mp3"));
    EXPECT_EQ(withMedia.hints, (std::vector<std::pair<std::string, std::string>>{
                                   {"image-path", "file:///c/a%20b/p%25.png"},
                                   {"sound-file", "/c/a b/s.mp3"},
                                   {"desktop-entry", "orvil"}}));
}

TEST(DesktopNotification, FileUriEncodesAllButUnreservedBytes) {
    EXPECT_EQ(fileUri("/home/u/.cache/orvil/x-1_2~.png"), "file:///home/u/.cache/orvil/x-1_2~.png");
    // Encoding goes byte by byte: é is two bytes in UTF-8 and gives %C3%A9. A bare # or ? would
    // start a fragment or a query and cut the path short.
    EXPECT_EQ(fileUri("/t/é #?.jpg"), "file:///t/%C3%A9%20%23%3F.jpg");
}

class DesktopAttachmentCacheTest : public ::testing::Test {
  protected:
    // The folder must exist already. A size above the number of bytes written extends the file; a
    // smaller one, such as the default 0, leaves it as written.
    fs::path writeFile(const std::string& name, const std::string& bytes, std::uintmax_t size = 0) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        if (size > bytes.size()) fs::resize_file(path, size);
        return path;
    }

    testing::TempHome home_;
    // Initialised from home_, so it has to stay declared after it.
    const fs::path dir_ = home_.path() / "cache" / "orvil" / "attachments";
};

TEST_F(DesktopAttachmentCacheTest, KeepsAPrivateCopyWithTheExtension) {
    const fs::path source = home_.path() / "download-1.png";
    std::ofstream(source, std::ios::binary) << "picture bytes";
    fs::create_directories(dir_);
    // Read bits for group and others are set on purpose, so that the 0700 expected below can only
    // come from keep.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    const DesktopAttachmentCache cache(dir_);
    const auto kept = cache.keep(source);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->parent_path(), dir_);
    EXPECT_EQ(kept->extension(), ".png");
    EXPECT_EQ(readFile(*kept), "picture bytes");
    EXPECT_EQ(modeOf(*kept), 0600u);
    EXPECT_EQ(modeOf(dir_), 0700u) << "an existing folder is made private";
    EXPECT_NE(cache.keep(source).value_or(fs::path()), *kept) << "every copy has a name of its own";

    const auto missing = cache.keep(home_.path() / "missing.png");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error(), "");
    // The two entries are the two copies made from the same source; a remnant of the missing one
    // would be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "a failed copy leaves nothing behind";
}

TEST_F(DesktopAttachmentCacheTest, RefusesALinkInPlaceOfTheFolder) {
    fs::create_directories(dir_.parent_path());
    fs::create_directories(home_.path() / "elsewhere");
    // The link leads to a real, writable folder, so a keep that followed it would succeed and
    // leave a file there.
    fs::create_directory_symlink(home_.path() / "elsewhere", dir_);
    std::ofstream(home_.path() / "p.png") << "x";
    const auto kept = DesktopAttachmentCache(dir_).keep(home_.path() / "p.png");
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error(), "");
    EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
}

// The modification time of the link itself, not of what it points to.
void setLinkTime(const fs::path& link, fs::file_time_type time) {
    // The epoch of file_clock is not fixed by the standard, while timespec counts from 1970, hence
    // the conversion.
    const auto since1970 = std::chrono::file_clock::to_sys(time).time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                               {ns / 1000000000, ns % 1000000000}};
    // fs::last_write_time would follow the link, so the flag here is what dates the link itself. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(DesktopAttachmentCacheTest, PrunesOldFilesThenTheOldestBeyondTheSizeBound) {
    // The documented bounds, written out: a cache that kept files for 8 days or 101 MB fails here.
    constexpr auto kWeek = std::chrono::hours(7 * 24);
    constexpr std::uintmax_t kMB = 1024 * 1024;
    constexpr std::uintmax_t kBound = 100 * kMB;
    struct File {
        const char* name;
        std::chrono::seconds age;
        std::uintmax_t size;  // sparse: large on paper, nothing on disk
        bool stays;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
    };
    // Sizes are summed over what the age rule leaves. In the second case 1 byte + 99 MB + 1 MB is
    // one byte too many, so the oldest goes; in the third 1 + 98 + 1 MB fits exactly. In the last
    // the week-old file goes first, leaving 20 + 20 + 40 + 60 = 140 MB; dropping six-days gives
    // 120 and five-days 100, where pruning stops.
    const Case cases[] = {
        {"the week is the bound",
         {{"just-over-a-week", kWeek + 1s, 1, false}, {"just-under-a-week", kWeek - 1s, 1, true}}},
        {"a byte over the size bound takes the oldest",
         {{"oldest", 3h, 1, false}, {"older", 2h, kBound - kMB, true}, {"new", 1h, kMB, true}}},
        {"exactly the size bound is kept",
         {{"oldest", 3h, kMB, true},
          {"older", 2h, kBound - 2 * kMB, true},
          {"new", 1h, kMB, true}}},
        {"old ones first, then the oldest of the rest until they fit",
         {{"week-old", kWeek + 1h, 1, false},
          {"six-days", 144h, 20 * kMB, false},
          {"five-days", 120h, 20 * kMB, false},
          {"four-days", 96h, 40 * kMB, true},
          {"an-hour", 1h, 60 * kMB, true}}},
    };
    const auto now = fs::file_time_type::clock::now();
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Needed whatever the umask: prune leaves a folder that is not private alone, and the
        // files meant to go would stay.
        fs::permissions(dir_, fs::perms::owner_all);
        for (const auto& f : c.files)
            fs::last_write_time(writeFile(f.name, "x", f.size), now - f.age);
        // The same now that dated the files is passed in, so the cases one second either side of
        // the week do not depend on how fast the test runs.
        DesktopAttachmentCache(dir_).prune(now);
        for (const auto& f : c.files)
            EXPECT_EQ(fs::exists(dir_ / f.name), f.stays) << c.what << ": " << f.name;
    }
    DesktopAttachmentCache(home_.path() / "none").prune(now);  // nothing to do, no failure
}

TEST_F(DesktopAttachmentCacheTest, PruningTouchesNothingBehindALinkNorAFolderNotPrivate) {
    const auto now = fs::file_time_type::clock::now();
    const auto old = now - std::chrono::hours(7 * 24) - 1h;
    const fs::path elsewhere = home_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The target is made private so that its mode cannot be the reason it is spared; only the link
    // is.
    fs::permissions(elsewhere, fs::perms::owner_all);
    // Old, and far beyond the size bound: what the folder's pruning would take at once.
    const fs::path outside = elsewhere / "someone-elses.png";
    std::ofstream(outside) << "x";
    fs::resize_file(outside, 2 * 100 * 1024 * 1024);
    fs::last_write_time(outside, old);

    // A link in place of the folder: nothing it points to goes.
    fs::create_directories(dir_.parent_path());
    fs::create_directory_symlink(elsewhere, dir_);
    DesktopAttachmentCache(dir_).prune(now);
    EXPECT_TRUE(fs::exists(outside));

    // Links inside the folder, to a file and to a folder, old themselves: left alone, and what
    // they point to neither goes nor counts towards the size bound.
    fs::remove(dir_);
    // Removing dir_ took away the link alone, so a real folder can now stand at the same path
    // while the target and its file remain.
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    // One byte and new, so neither bound reaches it by itself. It would be at risk only if the 200
    // MB behind the links were counted.
    const fs::path recent = writeFile("recent.png", "x");
    fs::create_symlink(outside, dir_ / "file-link.png");
    fs::create_directory_symlink(elsewhere, dir_ / "folder-link");
    for (const char* link : {"file-link.png", "folder-link"}) setLinkTime(dir_ / link, old);
    DesktopAttachmentCache(dir_).prune(now);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(dir_ / "file-link.png"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "folder-link"));
    EXPECT_TRUE(fs::exists(recent)) << "a link's target does not count towards the bound";

    // A folder that is not private is not pruned (keep() makes it private first).
    fs::last_write_time(recent, old);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    DesktopAttachmentCache(dir_).prune(now);
    EXPECT_TRUE(fs::exists(recent));
    // Same file, same age, only the mode differs: this second run shows that the mode held the
    // first one back.
    fs::permissions(dir_, fs::perms::owner_all);
    DesktopAttachmentCache(dir_).prune(now);
    EXPECT_FALSE(fs::exists(recent));
}

TEST_F(DesktopAttachmentCacheTest, DefaultFolderFollowsTheXdgCacheHome) {
    {
        testing::ScopedEnv xdg("XDG_CACHE_HOME", "/x/cache");
        EXPECT_EQ(DesktopAttachmentCache::defaultDirectory(), "/x/cache/orvil/attachments");
    }
    testing::ScopedEnv home("HOME", "/h");
    // An unset variable and a relative path both fall back to .cache under HOME; a relative cache
    // folder would move with the working directory.
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>(), std::optional<std::string>("relative/cache")}) {
        testing::ScopedEnv setting("XDG_CACHE_HOME", xdg);
        EXPECT_EQ(DesktopAttachmentCache::defaultDirectory(), "/h/.cache/orvil/attachments");
    }
}

TEST_F(DesktopAttachmentCacheTest, AnotherUsersFolderIsNeitherPrunedNorUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    const fs::path old = writeFile("old.png", "x");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(old, now - std::chrono::hours(7 * 24) - 1h);
    // The folder is still 0700 and its file is past the week, so the owner is the only thing left
    // that can stop prune.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);

    DesktopAttachmentCache(dir_).prune(now);
    EXPECT_TRUE(fs::exists(old));
    const auto kept = DesktopAttachmentCache(dir_).keep(old);
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().find("another user"), std::string::npos) << kept.error();
    // The one entry is old.png itself: it was not pruned, and keep added no copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Fixed answers for the home lookup: this one finds a home, noHome finds none, and both ignore
// their argument.
std::optional<std::string> homeAtPw(unsigned) {
    return "/pw";
}
std::optional<std::string> noHome(unsigned) {
    return std::nullopt;
}

TEST_F(DesktopAttachmentCacheTest, WithoutHomeTheFolderIsTheUsersOrNone) {
    testing::ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    // With both variables unset, the lookup is the only source left for the home folder.
    testing::ScopedEnv home("HOME", std::nullopt);
    config::setHomeLookupForTesting(homeAtPw);
    EXPECT_EQ(DesktopAttachmentCache::defaultDirectory(), "/pw/.cache/orvil/attachments");

    // No fallback to a folder in a shared place: nothing is kept.
    config::setHomeLookupForTesting(noHome);
    const DesktopAttachmentCache cache;
    EXPECT_EQ(cache.directory(), fs::path());
    std::ofstream(home_.path() / "p.png") << "x";
    const auto kept = cache.keep(home_.path() / "p.png");
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().find("no home folder"), std::string::npos) << kept.error();
    // With an empty folder path, pruning has to return without failing.
    cache.prune();
    // ScopedEnv restores the variables by itself, but the lookup is set through a free function
    // and would carry over into later tests of the same process.
    config::setHomeLookupForTesting(nullptr);
}

}  // namespace
}  // namespace orvil::platform

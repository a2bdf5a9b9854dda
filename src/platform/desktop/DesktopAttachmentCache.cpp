#include "platform/desktop/DesktopAttachmentCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/storage/Config.h"

namespace orvil::platform {

namespace fs = std::filesystem;

namespace {

Unexpected<std::string> errnoText(const std::string& what) {
    return Unexpected(what + ": " + std::strerror(errno));
}

// Opens the folder itself, never what a link in its place points to, and checks it is a folder
// of ours: everything after works relative to this descriptor, so nothing outside it is touched.
Expected<FileDescriptor, std::string> openOwnFolder(const fs::path& dir) {
    FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ELOOP || errno == ENOTDIR)
            return Unexpected(dir.string() + " is not a folder (a link or a file is in its place)");
        return errnoText("cannot open " + dir.string());
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return errnoText("cannot read " + dir.string());
    if (st.st_uid != ::geteuid()) return Unexpected(dir.string() + " belongs to another user");
    return folder;
}

// Makes the folder (and its parents) when missing and leaves it 0700.
Expected<FileDescriptor, std::string> makePrivateFolder(const fs::path& dir) {
    if (dir.empty()) {
        auto home = config::userHome();
        return Unexpected(home ? std::string("no folder to keep attachments in") : home.error());
    }
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errnoText("cannot make " + dir.string());
    auto folder = openOwnFolder(dir);
    if (!folder) return folder;
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0) return errnoText("cannot read " + dir.string());
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder->get(), 0700) != 0)
        return errnoText("cannot make " + dir.string() + " private");
    return folder;
}

// A file of a fresh name in the folder, 0600: "notification-" and six random letters or digits,
// then the extension. Made with O_EXCL, so an existing file or link is never opened.
Expected<std::pair<int, std::string>, std::string> makeFreshFile(int folder,
                                                                 const std::string& extension) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return errnoText("cannot draw a file name");
        std::string name = "notification-";
        for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
        name += extension;
        const int file = ::openat(folder, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file >= 0) return std::pair{file, std::move(name)};
        if (errno != EEXIST) return errnoText("cannot make a file");
    }
    errno = EEXIST;
    return errnoText("cannot make a file");
}

// Copies the bytes of `from` to the open file `to`.
bool copyBytes(const fs::path& from, int to) {
    const FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

fs::file_time_type fileTime(const timespec& t) {
    const auto since1970 = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(since1970));
}

}  // namespace

fs::path DesktopAttachmentCache::defaultDirectory() {
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && fs::path(xdg).is_absolute()) {
        cache = xdg;
    } else if (auto home = config::userHome()) {
        cache = *home / ".cache";
    } else {
        return {};  // no home: nothing is kept, rather than a folder in a shared place
    }
    return cache / "orvil" / "attachments";
}

DesktopAttachmentCache::DesktopAttachmentCache(fs::path directory)
    : directory_(std::move(directory)) {}

Expected<fs::path, std::string> DesktopAttachmentCache::keep(const fs::path& file) const {
    return keep(file, file.extension().string());
}

Expected<fs::path, std::string> DesktopAttachmentCache::keep(const fs::path& file,
                                                             const std::string& extension) const {
    auto folder = makePrivateFolder(directory_);
    if (!folder) return Unexpected(std::move(folder).error());
    auto made = makeFreshFile(folder->get(), extension);
    if (!made) return Unexpected("in " + directory_.string() + ": " + made.error());
    const auto& [out, name] = *made;
    const bool copied = copyBytes(file, out);
    int failure = errno;
    const bool closed = ::close(out) == 0;
    if (copied && !closed) failure = errno;  // the write-back's failure, not a stale errno
    if (!copied || !closed) {
        ::unlinkat(folder->get(), name.c_str(), 0);
        errno = failure;
        return errnoText("cannot copy " + file.string() + " to " + directory_.string());
    }
    return directory_ / name;
}

Expected<DesktopAttachmentCache::FreshFile, std::string> DesktopAttachmentCache::create(
    const std::string& extension) const {
    auto folder = makePrivateFolder(directory_);
    if (!folder) return Unexpected(std::move(folder).error());
    auto made = makeFreshFile(folder->get(), extension);
    if (!made) return Unexpected("in " + directory_.string() + ": " + made.error());
    return FreshFile{FileDescriptor(made->first), directory_ / made->second};
}

void DesktopAttachmentCache::discard(const fs::path& file) const {
    if (directory_.empty() || file.parent_path() != directory_) return;
    auto folder = openOwnFolder(directory_);
    if (folder) ::unlinkat(folder->get(), file.filename().c_str(), 0);
}

void DesktopAttachmentCache::prune(fs::file_time_type now) const {
    if (directory_.empty()) return;
    auto folder = openOwnFolder(directory_);
    if (!folder) return;  // missing, or not ours to prune
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0 || (st.st_mode & 07777) != 0700) return;

    struct Entry {
        std::string name;
        fs::file_time_type written;
        std::uintmax_t size;
    };
    std::vector<Entry> files;
    {
        // The listing reads a descriptor of its own; the names are then taken relative to
        // `folder`, whatever has become of the path meanwhile.
        const int listed = ::dup(folder->get());
        DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (listing == nullptr) {
            if (listed >= 0) ::close(listed);  // the listing did not take it over
            return;
        }
        while (const dirent* entry = ::readdir(listing)) {
            struct stat file {};
            if (::fstatat(folder->get(), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(file.st_mode))
                continue;  // links, folders and whatever else are left alone
            files.push_back(
                {entry->d_name, fileTime(file.st_mtim), static_cast<std::uintmax_t>(file.st_size)});
        }
        ::closedir(listing);
    }
    std::sort(files.begin(), files.end(),
              [](const Entry& a, const Entry& b) { return a.written < b.written; });

    std::uintmax_t total = 0;
    for (const auto& f : files) total += f.size;
    for (const auto& f : files) {
        if (now - f.written <= kMaxAge && total <= kMaxTotalBytes) break;  // the rest are newer
        if (::unlinkat(folder->get(), f.name.c_str(), 0) == 0) total -= f.size;
    }
}

}  // namespace orvil::platform

#include "platform/http/HttpTempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/Mutex.h"

namespace orvil::platform {

namespace {

Mutex folderMutex;
std::optional<std::filesystem::path> folder ORVIL_GUARDED_BY(folderMutex);

// The folder is removed at exit when nothing is left in it, so a process leaves no trace.
char* folderForExit = nullptr;  // leaked copy, still valid while exit handlers run
void removeFolderIfEmpty() {
    if (folderForExit) rmdir(folderForExit);
}

std::optional<std::filesystem::path> makeFolderLocked() ORVIL_REQUIRES(folderMutex) {
    if (folder) {
        struct stat st {};
        // Still ours and private? A temp cleaner may have removed it meanwhile.
        if (lstat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
            return folder;
        }
        folder.reset();
    }
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "orvil-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mkdtemp makes it 0700
    folder = std::filesystem::path(pattern);
    static const bool registered = (std::atexit(removeFolderIfEmpty), true);
    (void)registered;
    std::free(folderForExit);
    folderForExit = strdup(pattern.c_str());
    return folder;
}

// Makes a file in the folder with `make` (a descriptor, or -1 with errno set). When the folder
// vanished under us, it is made anew and `make` is tried once more.
template <class Make>
int makeInFolderLocked(Make make) ORVIL_REQUIRES(folderMutex) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto dir = makeFolderLocked();
        if (!dir) return -1;
        const int fd = make(*dir);
        if (fd >= 0 || errno != ENOENT) return fd;
        folder.reset();
    }
    return -1;
}

}  // namespace

std::optional<std::filesystem::path> privateTemporaryFolder() {
    MutexLock lock(folderMutex);
    return makeFolderLocked();
}

std::optional<std::filesystem::path> createPrivateTemporaryFile(const std::string& stem) {
    MutexLock lock(folderMutex);
    std::string pattern;
    const int fd = makeInFolderLocked([&](const std::filesystem::path& dir) {
        pattern = (dir / (stem + "-XXXXXX")).string();
        return mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    });
    if (fd < 0) return std::nullopt;
    close(fd);
    return std::filesystem::path(pattern);
}

void removePrivateTemporaryFolder() {
    MutexLock lock(folderMutex);
    if (!folder) return;
    struct stat st {};
    // Only what is still ours: a folder swapped in under the same name is left alone.
    if (lstat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
        std::error_code ec;
        std::filesystem::remove_all(*folder, ec);
    }
    folder.reset();
    // Nothing is left for the exit handler to remove.
    std::free(folderForExit);
    folderForExit = nullptr;
}

FileDescriptor openUnnamedPrivateTemporaryFile() {
    MutexLock lock(folderMutex);
    return FileDescriptor(makeInFolderLocked([](const std::filesystem::path& dir) {
        int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string pattern = (dir / "unnamed-XXXXXX").string();
            fd = mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
            if (fd >= 0) unlink(pattern.c_str());
        }
        return fd;
    }));
}

}  // namespace orvil::platform

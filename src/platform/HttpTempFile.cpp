#include "platform/HttpTempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Mutex.h"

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

}  // namespace

std::optional<std::filesystem::path> privateTemporaryFolder() {
    MutexLock lock(folderMutex);
    return makeFolderLocked();
}

std::optional<OpenTemporaryFile> openPrivateTemporaryFile(const std::string& stem) {
    MutexLock lock(folderMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto dir = makeFolderLocked();
        if (!dir) return std::nullopt;
        std::string pattern = (*dir / (stem + "-XXXXXX")).string();
        int fd = mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd >= 0) return OpenTemporaryFile{std::filesystem::path(pattern), fd};
        if (errno != ENOENT) return std::nullopt;
        folder.reset();  // the folder vanished under us: make a new one and try once more
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> createPrivateTemporaryFile(const std::string& stem) {
    auto file = openPrivateTemporaryFile(stem);
    if (!file) return std::nullopt;
    close(file->descriptor);
    return std::move(file->path);
}

}  // namespace orvil::platform

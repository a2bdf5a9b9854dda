#pragma once
// Copies of notification attachments for the desktop's notification server, which reads a picture
// when it shows the notification, often after the program that posted it has ended:
// $XDG_CACHE_HOME/orvil/attachments (default ~/.cache/orvil/attachments), folder 0700, files
// 0600. Pruned so it cannot grow without end: files older than a week go, then the oldest until
// the rest fit in 100 MB.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/base/Expected.h"
#include "platform/base/FileDescriptor.h"

namespace orvil::platform {

class DesktopAttachmentCache {
  public:
    static constexpr std::chrono::hours kMaxAge{24 * 7};
    static constexpr std::uintmax_t kMaxTotalBytes = 100ULL * 1024 * 1024;

    // $XDG_CACHE_HOME/orvil/attachments when XDG_CACHE_HOME is an absolute path, else
    // ~/.cache/orvil/attachments; empty when there is no home (nothing is kept then).
    static std::filesystem::path defaultDirectory();

    explicit DesktopAttachmentCache(std::filesystem::path directory = defaultDirectory());

    // Copies `file` into the folder (made when missing, made 0700 when it is not) under a fresh
    // name with its extension: the copy's path, or why there is none. A link or another user's
    // folder in the folder's place is refused.
    Expected<std::filesystem::path, std::string> keep(const std::filesystem::path& file) const;
    // The same under `extension` instead of the file's own.
    Expected<std::filesystem::path, std::string> keep(const std::filesystem::path& file,
                                                      const std::string& extension) const;
    // An empty file of a fresh name with `extension` in the folder (made as keep() makes it),
    // open for writing: what a converter writes into.
    struct FreshFile {
        FileDescriptor file;
        std::filesystem::path path;
    };
    Expected<FreshFile, std::string> create(const std::string& extension) const;
    // Removes a file this cache made, by its name in the folder (nothing elsewhere).
    void discard(const std::filesystem::path& file) const;
    // Removes the files of the folder that are too old at `now` or beyond the size bound (by their
    // modification times and sizes), oldest first. Only the folder's own regular files are looked
    // at: links in it are left alone, and so is the folder when it is missing, a link, another
    // user's or not 0700.
    void prune(
        std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now()) const;

    const std::filesystem::path& directory() const { return directory_; }

  private:
    std::filesystem::path directory_;
};

}  // namespace orvil::platform

#pragma once
// Bytes that start like real media files, for attachment tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvil::testing {

inline std::string pngBytes() {
    return std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(64, 'p');
}
inline std::string jpegBytes() {
    return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(64, 'j');
}
inline std::string mp4Bytes() {
    return std::string(
               "\0\0\0\x18"
               "ftypisom\0\0\x02\0",
               16) +
           std::string(64, 'm');
}
inline std::string m4aBytes() {
    return std::string(
               "\0\0\0\x18"
               "ftypM4A \0\0\x02\0",
               16) +
           std::string(64, 'a');
}
inline std::string mp3Bytes() {
    return std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(64, 's');
}
inline std::string htmlPage() {
    return "<html><body><h1>404 Not Found</h1></body></html>";
}

// Writes `head` and makes the file `size` bytes long (the rest is a hole, so large files are
// cheap).
inline void writeMediaFile(const std::filesystem::path& path, const std::string& head,
                           std::uintmax_t size = 0) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << head;
    }
    if (size > head.size()) std::filesystem::resize_file(path, size);
}

// Every regular file below `dir`.
inline std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    return files;
}

}  // namespace orvil::testing

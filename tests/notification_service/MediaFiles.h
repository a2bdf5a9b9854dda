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
// A real PNG, 2×2 orange pixels, that a decoder reads (pngBytes() only starts like one).
inline std::string decodablePngBytes() {
    return std::string(
        "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x02"
        "\x00\x00\x00\x02\x08\x02\x00\x00\x00\xFD\xD4\x9A\x73\x00\x00\x00\x10\x49\x44\x41"
        "\x54\x78\x9C\x63\xF8\x30\x4D\x0E\x88\x18\x20\x14\x00\x31\x46\x06\x91\x86\xB2\x29"
        "\x4D\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
        73);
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

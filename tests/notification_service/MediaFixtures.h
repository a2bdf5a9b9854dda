#pragma once
// Real media, made at test time with Debian's ffmpeg tool from its own test sources (a test
// pattern, a sine tone), and what a test reads back from the PNGs and WAVs made of them.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace orvil::testing {

struct MediaFixture {
    const char* name;       // the file's name, also its kind
    const char* arguments;  // ffmpeg's arguments between its input and the output file
    const char* input;      // the lavfi source
    // What the desktop is to get: a PNG of this size, or a WAV.
    int width = 0, height = 0;
    bool movie = false;
    bool sound = false;
};

// One of each kind a push may carry, small but real.
inline const std::vector<MediaFixture>& mediaFixtures() {
    static const std::vector<MediaFixture> fixtures{
        {"movie.mp4", "-t 1 -c:v mpeg4", "testsrc=size=320x240:rate=25", 320, 240, true},
        {"movie.avi", "-t 1 -c:v mpeg4 -f avi", "testsrc=size=320x180:rate=25", 320, 180, true},
        {"animated.gif", "-t 1", "testsrc=size=200x100:rate=5", 200, 100},
        {"photo.jpg", "-frames:v 1", "testsrc=size=6000x4000", 1024, 683},
        {"tall.png", "-frames:v 1", "testsrc=size=1000x3000", 341, 1024},
        {"tone.mp3", "-t 1 -c:a libmp3lame", "sine=frequency=440:duration=1", 0, 0, false, true},
        {"tone.aiff", "-t 1", "sine=frequency=440:duration=1", 0, 0, false, true},
        {"tone.wav", "-t 1", "sine=frequency=440:duration=1", 0, 0, false, true},
    };
    return fixtures;
}

// Makes `fixture` in `folder` unless it is there and gives its path. Test processes run side by
// side and share the folder, so each file is made under a name of its own and renamed into place.
inline std::filesystem::path makeMediaFixture(const MediaFixture& fixture,
                                              const std::filesystem::path& folder) {
    const auto path = folder / fixture.name;
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(folder);
    const auto making = folder / (std::to_string(::getpid()) + "-" + fixture.name);
    std::vector<std::string> arguments{"-v", "error", "-nostdin", "-y",
                                       "-f", "lavfi", "-i",       fixture.input};
    std::istringstream extra(fixture.arguments);
    for (std::string word; extra >> word;) arguments.push_back(word);
    arguments.push_back(making.string());
    const auto made = runProgram(ORVIL_FFMPEG, arguments, {});
    if (made.status != 0)
        throw std::runtime_error("ffmpeg could not make " + path.string() + ": " + made.err);
    std::filesystem::rename(making, path);
    return path;
}

// Every fixture, made once for the whole test run in the build tree.
inline std::filesystem::path mediaFixtureFolder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path dir = ORVIL_MEDIA_FIXTURE_DIR;
        std::filesystem::create_directories(dir);
        // One process makes them while the others wait, rather than all at once.
        const int lock = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        for (const auto& f : mediaFixtures()) makeMediaFixture(f, dir);
        if (lock >= 0) ::close(lock);
        return dir;
    }();
    return folder;
}

inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A PNG's width and height from its header; {0, 0} when the file is no PNG.
inline std::pair<int, int> pngSize(const std::filesystem::path& path) {
    const std::string bytes = fileBytes(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1A\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<int>(v);
    };
    return {be32(16), be32(20)};
}

// Whether the file is a RIFF WAVE of integer PCM with at least one sample.
inline bool isPcmWave(const std::filesystem::path& path) {
    const std::string bytes = fileBytes(path);
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return false;
    const auto fmt = bytes.find("fmt ");
    const auto data = bytes.find("data");
    return fmt != std::string::npos && data != std::string::npos && bytes.size() > fmt + 9 &&
           bytes[fmt + 8] == 1 && bytes[fmt + 9] == 0 && bytes.size() > data + 8;
}

}  // namespace orvil::testing

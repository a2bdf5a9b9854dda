#pragma once
// Media from the network made into what every notification server shows or plays (a PNG, a WAV),
// by a child process of our own (orvil-media-decoder), never in this process: it is started with
// limits on its address space, CPU time and output size, no core file, no environment and no
// descriptor but the input, the output and a pipe for its one line of trouble; it confines itself
// with seccomp before it reads a byte, and it is killed at its wall-clock bound. A crash, a hang
// or a limit reached costs the output only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/Expected.h"

namespace orvil::platform {

class DesktopMediaDecoder {
  public:
    enum class Output {
        picture,  // a picture's or a movie's first frame, a PNG at most 1024 px on its longer side
        sound,    // a WAV of 16-bit PCM
    };

    // The wall-clock bound of one decode; the CPU time bound is the same, in whole seconds.
    static constexpr std::chrono::milliseconds kTimeLimit{10000};
    // Replaces kTimeLimit, in milliseconds (tests).
    static constexpr const char* kTimeoutEnv = "ORVIL_MEDIA_TIMEOUT_MS";
    static constexpr std::uint64_t kAddressSpaceBytes = 512ULL * 1024 * 1024;
    static constexpr std::uint64_t kOutputBytes = 64ULL * 1024 * 1024;

    // The decoder installed with the running program: ../libexec/orvil/orvil-media-decoder beside
    // the folder it is in (the build tree is laid out the same way).
    static std::filesystem::path defaultProgram();
    // kTimeLimit, or what kTimeoutEnv says.
    static std::chrono::milliseconds timeLimit();

    // `arguments` come after the output's name (tests pass the misbehaving decoder's switches).
    explicit DesktopMediaDecoder(std::filesystem::path program = defaultProgram(),
                                 std::vector<std::string> arguments = {});

    // Decodes the file `input` into the open file `output` (written from its start); why not,
    // when it could not: the decoder's own word, or how it ended.
    Expected<void, std::string> decode(Output what, const std::filesystem::path& input,
                                       int output) const;

    const std::filesystem::path& program() const { return program_; }

  private:
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
};

}  // namespace orvil::platform

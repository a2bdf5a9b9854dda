#include "SpokenDialog.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "platform/dispatch/Dispatch.h"
#include "platform/speech/SpeechSynthesizer.h"
#include "platform/text/Locale.h"

namespace orvil::extension_host {

namespace {

using platform::SpeechSynthesizer;

struct Speech {
    SpeechChoice choice;
    // Everything below lives on the queue's thread alone.
    std::unique_ptr<SpeechSynthesizer> synthesizer;
    bool noSynthesizer = false;  // or no sound card: warned once; no more tries
    platform::SerialQueue* queue = nullptr;
};

Speech& speech() {
    static auto* instance = new Speech();  // never destroyed: speech may run until exit
    return *instance;
}

void warn(const std::string& problem) {
    std::cerr << "OrvilIntentsExtension: warning: the answer is not spoken: " << problem << "\n";
}

void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints a line of its own for each step that fails to find a sound card (about ten): our
// one warning says it. Only when the library is there; it is the synthesizer's, not ours.
void silenceAlsa() {
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    void* library = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    auto* setHandler =
        reinterpret_cast<int (*)(Handler)>(::dlsym(library, "snd_lib_error_set_handler"));
    if (setHandler != nullptr) setHandler(ignoreAlsaError);
    // Kept loaded: the handler is the library's from now on.
}

// The process's umask, read without changing it (umask() would, for every thread).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Writes the WAV next to its place and renames it there, so a reader sees the last whole one.
platform::Expected<void, std::string> writeWavInPlace(const std::filesystem::path& file,
                                                      const std::vector<std::int16_t>& samples,
                                                      int sampleRate) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return platform::Unexpected("cannot write " + file.string() + ": " + std::strerror(errno));
    // mkstemp makes it 0600; the file gets the mode a plain create would have given it.
    (void)::fchmod(fd, 0666 & ~currentUmask());
    ::close(fd);
    auto written = platform::writeWavFile(temporary, samples, sampleRate);
    if (written && std::rename(temporary.c_str(), file.c_str()) != 0)
        written =
            platform::Unexpected("cannot write " + file.string() + ": " + std::strerror(errno));
    if (!written) ::unlink(temporary.c_str());
    return written;
}

void speakNow(const std::string& dialog) {
    auto& s = speech();
    if (s.noSynthesizer) return;
    if (!s.synthesizer) {
        if (!s.choice.wavFile) silenceAlsa();
        auto opened =
            SpeechSynthesizer::open(s.choice.wavFile ? SpeechSynthesizer::Output::samples
                                                     : SpeechSynthesizer::Output::soundCard);
        if (!opened) {
            s.noSynthesizer = true;
            return warn(opened.error());
        }
        s.synthesizer = std::move(opened).value();
    }
    const auto preferred = platform::preferredLanguages();
    const std::string language =
        platform::languageOfText(dialog, preferred.empty() ? std::string("en") : preferred.front());
    // A file that cannot be written is this dialog's trouble (a full disk, a folder gone): the
    // next one is tried again. A sound card that cannot be opened stays so: one warning.
    if (s.choice.wavFile) {
        auto samples = s.synthesizer->synthesize(dialog, language);
        auto written =
            samples ? writeWavInPlace(*s.choice.wavFile, *samples, s.synthesizer->sampleRate())
                    : platform::Expected<void, std::string>(platform::Unexpected(samples.error()));
        if (!written) warn(written.error());
        return;
    }
    if (auto spoken = s.synthesizer->speak(dialog, language); !spoken) {
        s.noSynthesizer = true;
        warn(spoken.error());
    }
}

}  // namespace

std::optional<std::string> problemOfWavFile(const std::string& name) {
    const std::string_view suffix = ".wav";
    const std::string file = std::filesystem::path(name).filename().string();
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    bool wav = file.size() > suffix.size();  // a name before the suffix
    for (std::size_t i = 0; wav && i < suffix.size(); ++i)
        wav = lower(file[file.size() - suffix.size() + i]) == suffix[i];
    if (!wav) return "--speak-to: the file name must end in .wav (is \"" + name + "\")";
    return std::nullopt;
}

void chooseSpeech(SpeechChoice choice) {
    auto& s = speech();
    s.choice = std::move(choice);
    if (s.choice.speak || s.choice.wavFile) s.queue = new platform::SerialQueue("speech");
}

void speakDialog(const std::string& dialog) {
    auto& s = speech();
    if (s.queue == nullptr || dialog.empty()) return;
    s.queue->async([dialog] { speakNow(dialog); });
}

bool finishSpeech(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& s = speech();
    if (s.queue == nullptr) return true;
    if (deadline) return s.queue->syncUntil(*deadline);
    s.queue->sync([] {});
    return true;
}

}  // namespace orvil::extension_host

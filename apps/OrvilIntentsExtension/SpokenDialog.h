#pragma once
// `--speak` and `--speak-to FILE.wav`: every dialog the program produces is also spoken, in the
// dialog's language, on a thread of its own so that nothing waits for the voice.

#include <chrono>
#include <optional>
#include <string>

namespace orvil::extension_host {

struct SpeechChoice {
    bool speak = false;
    std::optional<std::string> wavFile;  // written instead of the sound card (the last dialog)
};

// Before the first dialog; nothing is spoken unless asked.
void chooseSpeech(SpeechChoice choice);
// Queues the dialog for speaking. Without a synthesizer the first dialog prints one warning; a
// dialog that cannot be spoken or written warns, and the next one is tried again.
void speakDialog(const std::string& dialog);
// Waits until every queued dialog has been spoken (before the program exits), or until the
// deadline when there is one (a service's exit); false when it passed first.
bool finishSpeech(std::optional<std::chrono::steady_clock::time_point> deadline);
// Why `name` cannot be a --speak-to file (it must end in .wav, in any case); nothing when it can.
std::optional<std::string> problemOfWavFile(const std::string& name);

}  // namespace orvil::extension_host

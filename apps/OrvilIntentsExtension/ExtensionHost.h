#pragma once
// The platform's side of the intents extension, played by the command line: it performs intents
// on the main queue, prints their dialogs, lists the shortcuts, and drains in-flight network work
// before the process ends.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orvil::platform {
class LineEditor;
}

namespace orvil::extension_host {

enum class IntentKind { start, continueChat };

// Exit statuses besides 0 and the signal statuses (128 + signal number).
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBadSettings = 3;
// Standard output could not be written: 141 (as for SIGPIPE) when its reader went away, else 1.
inline constexpr int kExitOutputFailed = 1;
inline constexpr int kExitOutputClosed = 141;

inline constexpr const char* kProgramName = "OrvilIntentsExtension";

int appExtensionMain(int argc, char** argv);

// Runs `notice` on the signal thread when the first SIGINT, SIGTERM or SIGHUP arrives, before the
// program drains and exits. One notice; a later call replaces it.
void onExitSignal(std::function<void()> notice);

// Runs `last` just before the process exits, whichever way it ends (a drain, a second signal):
// for state outside the process that must be put back, such as the terminal's modes. One action;
// a later call replaces it.
void atProgramEnd(std::function<void()> last);

// Performs one intent. Call on the main queue; `done` runs on the main queue with the dialog.
// A dialog that tells of a failure is followed by unansweredHint() on stderr; an empty or overlong
// question is sent as it stands, after questionWarning() on stderr.
void performIntent(IntentKind kind, std::string text, std::function<void(std::string)> done);

// One line typed at the terminal after `prompt`: edited with `editor` when there is one, else read
// plainly; nothing at the end of input.
std::optional<std::string> readTerminalLine(const std::string& prompt,
                                            platform::LineEditor* editor);

// The line that says, on stderr, why a question got no answer: `reason` when there is one (the
// backend's refusal, a TLS failure's cause and host), and the chat key's problem when it has one;
// else where to see why.
std::string unansweredHint(const std::string& reason = {});

// The largest request body the backend takes (orvil-backend's bound, 4 MiB): a longer question
// cannot get through with it.
inline constexpr std::size_t kLongestQuestionBytes = 4 * 1024 * 1024;

// What to tell a person about a question before it is sent as it stands: that it is empty, or
// longer than the backend takes; nothing for any other question.
std::optional<std::string> questionWarning(const std::string& text);

// Why ORVIL_CHAT_PUBLIC_KEY cannot encrypt a question (empty, not a public key), and what to set
// it to; nothing when it can. The questions still go out as the system sends them.
std::optional<std::string> chatKeyProblem();
// Says chatKeyProblem() on stderr, if any: at the start of a long-lived service, whose journal
// is the only place an activated program can say it.
void sayChatKeyProblem();

// The localised dialog with which the intent asks for a missing text.
std::string askingDialog(IntentKind kind);

// Writes one line on stdout at once. When it cannot be written (the reader went away), asks for
// exit with kExitOutputClosed or kExitOutputFailed and returns false: take no more input.
[[nodiscard]] bool printLine(const std::string& text);

// True once the exit has been asked for (requestExit() or a signal).
bool exitRequested();

// Ends the main queue's run; the process then drains and exits with `status`. The first request
// wins. Safe from any thread.
void requestExit(int status);

}  // namespace orvil::extension_host

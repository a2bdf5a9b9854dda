#pragma once
// What the program's subcommands share: signals, output, the way out, and the desktop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/notifications/NotificationContent.h"

namespace orvil::program {

inline constexpr const char* kProgram = "OrvilNotificationService";

// A push payload is a few KB; anything past this is refused while it is read.
inline constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;
// The longest time limit a push may be given, in seconds (a day).
inline constexpr double kLongestTimeLimit = 86400;

// Exit statuses besides 0, 1 (a payload that cannot be read or used) and 128 + a signal.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBadSettings = 3;
// The reader of standard output went away (`| head -1`): what a shell shows for a program ended
// by SIGPIPE, though this one cleans up first.
inline constexpr int kExitReaderGone = 141;

// SIGINT, SIGTERM or SIGHUP once it has arrived (0 before); the main queue is notified.
extern std::atomic<int> pendingSignal;
// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own; call before any other thread starts.
void watchSignals();

// read(2) that goes on after a signal and waits on an input left non-blocking by whoever
// started the program: what it gives is data, the end (0), or a real failure (-1, errno).
long readInput(int fd, char* buffer, std::size_t size);

// Writes a whole line (and its newline) to standard output. False once standard output cannot
// be written: its reader went away (readerGone()), or another failure, said on standard error.
bool writeLine(const std::string& line);
bool readerGone();
// Has readerGone() turn true (and the main queue notified) as soon as the reader goes away, not
// only at the next write. After watchSignals().
void watchOutput();

// Lets the work under way finish until `drainUntil`, waits for the desktop, says which push
// reports were not delivered, removes the program's files, and ends by the signal if one came;
// else gives `status` (kExitReaderGone when standard output went away).
int finish(std::chrono::steady_clock::time_point drainUntil, int status = 0);
// How long the work under way may go on after a push's time limit, or after a signal.
std::chrono::milliseconds exitGrace();

// From now on showOnDesktop() posts to the desktop's notification server.
void enableDesktop();
// The program ends once its pushes are shown (`handle`): a movie's Play, which it could not hear,
// is not offered. Before the first showOnDesktop().
void showOnDesktopWithoutPlay();
// A push's text on the desktop while its attachment is still on its way; showOnDesktop() with it
// replaces that notification in place. Used on the desktop's own thread only.
struct DesktopText;
// Posts the text of `content` at once (after what is posted before it); nothing unless enabled.
std::shared_ptr<DesktopText> showTextOnDesktop(const platform::NotificationContent& content);
// Posts the content on a thread of its own, in the order of the calls, in place of `text` when
// given; a content that cannot be shown there gets one warning on standard error (once for the
// text and the content together). Does nothing unless enabled.
void showOnDesktop(platform::NotificationContent content,
                   std::shared_ptr<DesktopText> text = nullptr);
// Waits until everything posted is done, bounded by the server's call time-outs and the decode
// limit, and never past `until` when it is given (an exit that a signal asked for keeps to the
// one grace it has).
bool waitForDesktop(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

struct PushOptions {
    double timeLimitSeconds = 30;
};
// The handle subcommand, with a payload already read and found to be a push.
int handle(platform::PushPayload payload, const PushOptions& options);
// The listen subcommand: a stream of push payloads on standard input, one per line.
int listen(const PushOptions& options);

// Where the payloads come from, one at a time: standard input, one payload, or the push
// connector's messages. Used on the main thread; a source notifies the main queue when a payload
// or its end comes.
class PayloadSource {
  public:
    virtual ~PayloadSource() = default;
    // The next payload, or nothing when none is there now.
    virtual std::optional<platform::Expected<platform::PushPayload, std::string>> take() = 0;
    // No payload is left, nor will one come.
    virtual bool ended() const = 0;
    // Whether something came (a payload, the end) since the last call.
    virtual bool consumeNews() = 0;
    // Accepts nothing more; what it accepted already may still be taken (none, for input it
    // holds back until taken).
    virtual void stop() = 0;
    // The loop is over: whatever feeds the source lets go, before the program ends (at once,
    // after a signal).
    virtual void close() {}
};
// listen's loop with the payloads of `source`; the caller has called watchSignals() and
// watchOutput() first. Used once per process.
int listenTo(PayloadSource& source, const PushOptions& options);

}  // namespace orvil::program

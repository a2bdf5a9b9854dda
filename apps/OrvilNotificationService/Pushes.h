#pragma once
// Pushes handled as the platform handles them: each with a fresh NotificationService and its own
// time limit, a few at once, and each giving one output line, in the order the pushes came in.
// Whatever delivers the pushes (standard input, a push connector) feeds them here and prints the
// lines. Used from the thread that runs the main queue; the services' hand-overs, which come
// from other threads, only call `wake`.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/notifications/NotificationContent.h"

namespace orvil::notification {
class NotificationService;
}

namespace orvil::program {

struct DesktopText;

// A line of output and the content it shows (none for an error line).
struct PushLine {
    std::string text;  // without its newline
    std::optional<platform::NotificationContent> content;
    std::shared_ptr<DesktopText> desktopText;  // its text on the desktop, shown on arrival
};

class Pushes {
  public:
    using Clock = std::chrono::steady_clock;
    // Pushes whose service is at work at the same time.
    static constexpr std::size_t kAtOnce = 4;
    // Pushes taken and not yet printed, finished ones waiting behind a slower one included.
    static constexpr std::size_t kMostTaken = 64;

    // `downloadLimit` bounds each push's attachment download; `wake` is called (from any thread)
    // when a push has something to print.
    Pushes(Clock::duration timeLimit, Clock::duration downloadLimit, std::function<void()> wake);
    ~Pushes();
    Pushes(const Pushes&) = delete;
    Pushes& operator=(const Pushes&) = delete;

    // Whether another push may be taken now.
    bool full() const;
    bool empty() const { return pushes_.empty(); }
    // Starts a push, or keeps the reason a payload is none for its error line.
    void add(platform::Expected<platform::PushPayload, std::string> payload);
    // Hands over what each push past its time limit has, as the platform's expiry does.
    void expireOverdue();
    // The same for every push still at work, whatever its time limit.
    void expireAll();
    // The lines of the finished pushes at the front, in input order.
    std::vector<PushLine> takeFinished();
    // When the next push reaches its time limit (none while none is at work).
    std::optional<Clock::time_point> nextDeadline() const;
    // The latest time limit of any push so far (its work may go on until then).
    Clock::time_point lastDeadline() const { return lastDeadline_; }

  private:
    struct Push;
    std::size_t atWork() const;
    void expire(bool all);

    const Clock::duration timeLimit_;
    const Clock::duration downloadLimit_;
    const std::function<void()> wake_;
    std::deque<std::unique_ptr<Push>> pushes_;  // in input order, until printed
    Clock::time_point lastDeadline_ = Clock::now();
};

// The arrival reports still on their way, so that one never delivered is said on standard error
// ("the push report was not delivered: ..."): when its resends are given up, or at exit.
void watchReport(const std::shared_ptr<notification::NotificationService>& service);
// At exit: one line on standard error for each report still on its way.
void sayWhichReportsAreUndelivered();

}  // namespace orvil::program

// The loop that runs pushes to their lines: `listen`, a long-lived receiver of push payloads on
// standard input, one JSON object per line from whatever transport writes them, and `handle`,
// the same for its one push. Each push is handled as the platform handles one (Pushes), and each
// payload taken gets its line, in input order, before the program ends: at the end of input, at
// a signal (after the grace period, with what an unfinished push has by then), or when the
// reader of standard output goes away (nothing more is printed then).

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Program.h"
#include "Pushes.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Dispatch.h"

namespace orvil::program {

namespace {

using Clock = std::chrono::steady_clock;

class OnePayload final : public PayloadSource {
  public:
    explicit OnePayload(platform::PushPayload payload) : payload_(std::move(payload)) {}
    std::optional<platform::Expected<platform::PushPayload, std::string>> take() override {
        if (!payload_) return std::nullopt;
        auto payload = std::move(*payload_);
        payload_.reset();
        return payload;
    }
    bool ended() const override { return !payload_; }
    bool consumeNews() override { return false; }
    void stop() override { payload_.reset(); }

  private:
    std::optional<platform::PushPayload> payload_;
};

// Lines of standard input from a reader thread, one at a time: the reader waits until its line
// is taken, so a producer faster than the pushes are handled is held back by the pipe. A line
// longer than a payload may be is not kept: it becomes an error line of its own.
class InputLines final : public PayloadSource {
  public:
    void start() {
        // Shared with the thread, which may still sit in a read when the program ends.
        auto state = state_;
        std::thread([state] { read(*state); }).detach();
    }

    std::optional<platform::Expected<platform::PushPayload, std::string>> take() override {
        for (;;) {
            std::optional<std::string> line;
            bool tooLong = false;
            {
                platform::MutexLock lock(state_->mutex);
                if (!state_->line || state_->stopped) return std::nullopt;
                line = std::move(state_->line);
                tooLong = std::exchange(state_->tooLong, false);
                state_->line.reset();
                state_->taken.notifyAll();
            }
            if (tooLong)
                return platform::Unexpected("push payload longer than " +
                                            std::to_string(kMaxPayloadBytes) + " bytes");
            if (line->find_first_not_of(" \t\r") == std::string::npos) continue;  // keep-alives
            auto payload = platform::readPushPayload(*line);
            if (!payload) return platform::Unexpected("malformed push payload: " + payload.error());
            return std::move(*payload);
        }
    }
    bool ended() const override {
        platform::MutexLock lock(state_->mutex);
        return state_->ended && !state_->line;
    }
    bool consumeNews() override {
        platform::MutexLock lock(state_->mutex);
        return std::exchange(state_->news, false);
    }
    void stop() override {
        platform::MutexLock lock(state_->mutex);
        state_->stopped = true;
        state_->line.reset();
        state_->taken.notifyAll();
    }

  private:
    struct State {
        platform::Mutex mutex;
        platform::ConditionVariable taken;
        std::optional<std::string> line ORVIL_GUARDED_BY(mutex);
        bool tooLong ORVIL_GUARDED_BY(mutex) = false;
        bool ended ORVIL_GUARDED_BY(mutex) = false;
        bool stopped ORVIL_GUARDED_BY(mutex) = false;
        bool news ORVIL_GUARDED_BY(mutex) = false;
    };

    // Hands a line over and waits until it is taken; false once stopped.
    static bool handOver(State& state, std::string line, bool tooLong) {
        platform::MutexLock lock(state.mutex);
        state.line = std::move(line);
        state.tooLong = tooLong;
        state.news = true;
        platform::mainQueue().notify();
        state.taken.wait(
            lock, [&]() ORVIL_REQUIRES(state.mutex) { return !state.line || state.stopped; });
        return !state.stopped;
    }

    static void read(State& state) {
        std::string line;
        bool tooLong = false;
        char buffer[64 * 1024];
        for (;;) {
            const long n = readInput(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;  // the end, or input that cannot be read: the end as well
            const char* at = buffer;
            const char* end = buffer + n;
            while (at < end) {
                const char* newline = std::find(at, end, '\n');
                // What a too-long line has beyond the bound is skipped, not kept.
                if (!tooLong) {
                    const auto room = kMaxPayloadBytes - line.size();
                    const auto piece = static_cast<std::size_t>(newline - at);
                    if (piece > room) {
                        tooLong = true;
                        line.clear();
                    } else {
                        line.append(at, piece);
                    }
                }
                if (newline == end) break;
                if (!handOver(state, std::exchange(line, {}), std::exchange(tooLong, false)))
                    return;
                at = newline + 1;
            }
        }
        if ((!line.empty() || tooLong) && !handOver(state, std::move(line), tooLong)) return;
        platform::MutexLock lock(state.mutex);
        state.ended = true;
        state.news = true;
        platform::mainQueue().notify();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PushLoop {
  public:
    PushLoop(PayloadSource& source, const PushOptions& options)
        : source_(source),
          pushes_(std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(options.timeLimitSeconds)),
                  // A download may go on as long as its push's work may before the exit.
                  std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(options.timeLimitSeconds)) +
                      exitGrace(),
                  [this] {
                      wake_ = true;
                      platform::mainQueue().notify();
                  }) {}

    int run() {
        std::optional<Clock::time_point> graceEnd;  // after a signal
        bool outputBroken = false;
        for (;;) {
            // A push printed frees room for another, which may be printable at once (an error).
            for (bool progress = true; progress && !outputBroken;) {
                progress = !graceEnd && take();
                const auto printed = print();
                outputBroken = !printed;
                progress = progress || printed.value_or(0) > 0;
            }
            if (outputBroken) break;
            if (pendingSignal != 0 && !graceEnd) {
                // What was taken still gets its line: the pushes at work have the grace period.
                // So does what the source had accepted already, beyond the bound of pushes at
                // once: the push connector acknowledged it, and the distributor brings it no more.
                source_.stop();
                while (auto payload = source_.take()) pushes_.add(std::move(*payload));
                graceEnd = Clock::now() + exitGrace();
            }
            if (graceEnd && Clock::now() >= *graceEnd) {
                pushes_.expireAll();
                outputBroken = !print();
                break;
            }
            if (pushes_.empty() && (graceEnd || source_.ended())) break;
            auto until = pushes_.nextDeadline().value_or(Clock::now() + std::chrono::hours(1));
            if (graceEnd) until = std::min(until, *graceEnd);
            const bool signalled = graceEnd.has_value();
            platform::mainQueue().runUntil(
                [this, signalled] {
                    return wake_.exchange(false) || source_.consumeNews() ||
                           (pendingSignal != 0 && !signalled) || readerGone();
                },
                until);
            if (readerGone()) {
                outputBroken = true;
                break;
            }
        }
        source_.stop();
        source_.close();
        if (outputBroken) {
            // Nobody reads what the pushes at work would show; only their reports go on.
            pushes_.expireAll();
            return finish(Clock::now() + exitGrace(), readerGone() ? kExitReaderGone : 1);
        }
        // What is left of the last push's time limit (as `handle` gives its one push), plus the
        // grace period; after a signal, what is left of the grace period.
        return finish(graceEnd.value_or(pushes_.lastDeadline() + exitGrace()));
    }

  private:
    // Whether a payload was taken.
    bool take() {
        bool took = false;
        while (!pushes_.full()) {
            auto payload = source_.take();
            if (!payload) break;
            pushes_.add(std::move(*payload));
            took = true;
        }
        return took;
    }

    // How many lines were printed; nothing once standard output cannot be written.
    std::optional<std::size_t> print() {
        std::size_t printed = 0;
        for (auto& line : pushes_.takeFinished()) {
            if (!writeLine(line.text)) return std::nullopt;
            if (line.content) showOnDesktop(std::move(*line.content), std::move(line.desktopText));
            ++printed;
        }
        return printed;
    }

    PayloadSource& source_;
    Pushes pushes_;
    std::atomic<bool> wake_{false};
};

}  // namespace

int listen(const PushOptions& options) {
    watchSignals();
    watchOutput();
    // Never destroyed: a late hand-over may still reach them while the program ends.
    static auto* lines = new InputLines();
    lines->start();
    static auto* loop = new PushLoop(*lines, options);
    return loop->run();
}

int listenTo(PayloadSource& source, const PushOptions& options) {
    static auto* loop = new PushLoop(source, options);
    return loop->run();
}

int handle(platform::PushPayload payload, const PushOptions& options) {
    watchSignals();
    watchOutput();
    showOnDesktopWithoutPlay();  // it ends before anyone could choose Play
    static auto* one = new OnePayload(std::move(payload));
    static auto* loop = new PushLoop(*one, options);
    return loop->run();
}

}  // namespace orvil::program

// Showing content on the desktop, off the threads that hand it over: the server's answers may take
// a while, and the main queue must stay free.

#include <algorithm>
#include <iostream>
#include <memory>

#include "Program.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/storage/Config.h"

namespace orvil::program {

namespace {

// Off unless asked for; then made on first use, so its thread starts after the signal mask is set.
std::atomic<bool> enabled{false};

struct Desktop {
    platform::SerialQueue queue{"desktop"};
    platform::DesktopNotifier notifier;  // used on `queue` only
};

Desktop& desktop() {
    static auto* d = new Desktop();  // never destroyed: its thread may outlive main
    return *d;
}

}  // namespace

void enableDesktop() {
    enabled = true;
}

// The text's notification, for the content that replaces it.
struct DesktopText {
    bool tried = false;
    bool failed = false;  // said once already; the content then is not tried either
    std::uint32_t id = 0;
};

namespace {

void warn(const platform::DesktopNotifier::Outcome& outcome) {
    if (outcome.problem.empty()) return;
    std::cerr << kProgram << ": "
              << (outcome.shown ? "shown on the desktop, but " : "not shown on the desktop: ")
              << outcome.problem << std::endl;
}

}  // namespace

void showOnDesktopWithoutPlay() {
    if (!enabled) return;
    auto& d = desktop();
    d.queue.async([&d] { d.notifier.setPlayOffered(false); });
}

std::shared_ptr<DesktopText> showTextOnDesktop(const platform::NotificationContent& content) {
    if (!enabled) return nullptr;
    auto& d = desktop();
    auto text = std::make_shared<DesktopText>();
    d.queue.async([&d, text, content] {
        const auto outcome = d.notifier.showText(content);
        text->tried = true;
        text->failed = !outcome.shown;
        text->id = outcome.id;
        warn(outcome);
    });
    return text;
}

void showOnDesktop(platform::NotificationContent content, std::shared_ptr<DesktopText> text) {
    if (!enabled) return;
    auto& d = desktop();
    d.queue.async([&d, content = std::move(content), text = std::move(text)] {
        if (text && text->failed) return;  // no server to show it; said already
        warn(d.notifier.show(content, text ? text->id : 0));
    });
}

bool waitForDesktop(std::optional<std::chrono::steady_clock::time_point> until) {
    if (!enabled) return true;
    auto& d = desktop();
    // A post asks the server up to four times (the text first, then the rest) and may decode a
    // picture and a sound; the queue is short, as posts follow what was shown.
    const auto callTimeout = platform::config::millisecondsFromEnvironment(
                                 platform::DesktopNotificationServer::kTimeoutEnv)
                                 .value_or(platform::DesktopNotificationServer::kCallTimeout);
    auto done = std::make_shared<platform::Semaphore>();
    d.queue.async([done] { done->signal(); });
    std::chrono::nanoseconds bound =
        4 * callTimeout + 2 * platform::DesktopMediaDecoder::timeLimit();
    if (until) {
        bound = std::clamp<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now(),
                                                     std::chrono::nanoseconds(0), bound);
    }
    return done->waitFor(bound);
}

}  // namespace orvil::program

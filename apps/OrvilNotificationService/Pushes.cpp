#include "Pushes.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <utility>

#include "Program.h"
#include "notification_service/NotificationService.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/value/Value.h"

namespace orvil::program {

namespace {

// The content a push hands over first; later hand-overs change nothing (as on screen). Shared
// with the service's handler, which may run after the push was printed.
class ShownContent {
  public:
    void set(platform::NotificationContent content) {
        platform::MutexLock lock(mutex_);
        if (!content_) content_ = std::move(content);
    }
    std::optional<platform::NotificationContent> get() const {
        platform::MutexLock lock(mutex_);
        return content_;
    }

  private:
    mutable platform::Mutex mutex_;
    std::optional<platform::NotificationContent> content_ ORVIL_GUARDED_BY(mutex_);
};

// `why` starts with "not delivered" or "not confirmed" (its answer lost: the server may have it).
void sayUndelivered(const std::string& why) {
    std::cerr << kProgram << ": the push report was " << why << std::endl;
}

// The services whose report is on its way. Never destroyed: outcomes come from the report
// session's queue until the process ends.
class ReportWatch {
  public:
    static ReportWatch& shared() {
        static auto* watch = new ReportWatch();
        return *watch;
    }

    void add(const std::shared_ptr<notification::NotificationService>& service) {
        const auto key = service.get();
        {
            platform::MutexLock lock(mutex_);
            services_[key] = service;
        }
        service->setReportOutcomeHandler([this, key](std::optional<std::string> undelivered) {
            std::shared_ptr<notification::NotificationService> ended;  // let go unlocked
            {
                platform::MutexLock lock(mutex_);
                const auto found = services_.find(key);
                if (found == services_.end()) return;  // already said at exit
                ended = std::move(found->second);
                services_.erase(found);
            }
            if (undelivered) sayUndelivered(*undelivered);
        });
    }

    void sayWhatIsUnderWay() {
        std::map<const void*, std::shared_ptr<notification::NotificationService>> left;
        {
            platform::MutexLock lock(mutex_);
            left.swap(services_);
        }
        for (const auto& [key, service] : left) {
            if (auto underWay = service->reportUnderWay())
                sayUndelivered(*underWay + ", still on its way when the program ended");
        }
    }

  private:
    platform::Mutex mutex_;
    std::map<const void*, std::shared_ptr<notification::NotificationService>> services_
        ORVIL_GUARDED_BY(mutex_);
};

}  // namespace

void watchReport(const std::shared_ptr<notification::NotificationService>& service) {
    ReportWatch::shared().add(service);
}

void sayWhichReportsAreUndelivered() {
    ReportWatch::shared().sayWhatIsUnderWay();
}

struct Pushes::Push {
    std::optional<std::string> error;  // a payload that is none
    std::shared_ptr<ShownContent> shown = std::make_shared<ShownContent>();
    std::shared_ptr<notification::NotificationService> service;  // while it is at work
    Clock::time_point deadline;
    std::shared_ptr<DesktopText> desktopText;
};

namespace {

// Whether the service will download an attachment for the push, which takes a while.
bool downloads(const platform::NotificationContent& content) {
    const auto picUrl = content.userInfo.find("picUrl");
    const std::string* text =
        picUrl == content.userInfo.end() ? nullptr : picUrl->second.asString();
    return content.userInfo.count("msgId") != 0 && text != nullptr && !text->empty();
}

}  // namespace

Pushes::Pushes(Clock::duration timeLimit, Clock::duration downloadLimit, std::function<void()> wake)
    : timeLimit_(timeLimit), downloadLimit_(downloadLimit), wake_(std::move(wake)) {}

Pushes::~Pushes() = default;

std::size_t Pushes::atWork() const {
    return static_cast<std::size_t>(std::count_if(
        pushes_.begin(), pushes_.end(), [](const auto& push) { return push->service != nullptr; }));
}

bool Pushes::full() const {
    return pushes_.size() >= kMostTaken || atWork() >= kAtOnce;
}

void Pushes::add(platform::Expected<platform::PushPayload, std::string> payload) {
    auto push = std::make_unique<Push>();
    if (!payload) {
        push->error = std::move(payload.error());
    } else if (!payload->mutableContent) {
        // The platform starts a service extension only for pushes that ask for one.
        push->shown->set(payload->request.content);
    } else {
        push->service = notification::NotificationService::create();
        push->service->setDownloadTimeLimit(
            std::chrono::duration_cast<std::chrono::milliseconds>(downloadLimit_));
        push->deadline = Clock::now() + timeLimit_;
        lastDeadline_ = std::max(lastDeadline_, push->deadline);
        if (payload->request.content.userInfo.count("msgId") != 0) watchReport(push->service);
        // The desktop shows the text while the attachment is on its way.
        if (downloads(payload->request.content))
            push->desktopText = showTextOnDesktop(payload->request.content);
        platform::mainQueue().async([service = push->service, shown = push->shown, wake = wake_,
                                     request = std::move(payload->request)] {
            service->didReceiveNotificationRequestWithContentHandler(
                request, [shown, wake](platform::NotificationContent content) {
                    shown->set(std::move(content));
                    wake();
                });
        });
    }
    pushes_.push_back(std::move(push));
}

void Pushes::expire(bool all) {
    const auto now = Clock::now();
    for (auto& push : pushes_) {
        if (!push->service) continue;
        if ((all || now >= push->deadline) && !push->shown->get())
            push->service->serviceExtensionTimeWillExpire();
        // The service's own work (the report, a late download) keeps it alive as needed.
        if (push->shown->get()) push->service.reset();
    }
}

void Pushes::expireOverdue() {
    expire(false);
}

void Pushes::expireAll() {
    expire(true);
}

std::vector<PushLine> Pushes::takeFinished() {
    expire(false);
    std::vector<PushLine> lines;
    while (!pushes_.empty()) {
        Push& push = *pushes_.front();
        PushLine line;
        if (push.error) {
            line.text = platform::toJsonText(platform::Value::Dictionary{{"error", *push.error}})
                            .value_or("{}");
        } else if ((line.content = push.shown->get())) {
            line.text = platform::toJsonText(platform::toValue(*line.content)).value_or("{}");
            line.desktopText = push.desktopText;
        } else {
            break;  // output keeps the input's order
        }
        lines.push_back(std::move(line));
        pushes_.pop_front();
    }
    return lines;
}

std::optional<Pushes::Clock::time_point> Pushes::nextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& push : pushes_)
        if (push->service && (!next || push->deadline < *next)) next = push->deadline;
    return next;
}

}  // namespace orvil::program

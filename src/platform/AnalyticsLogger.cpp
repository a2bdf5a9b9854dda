#include "platform/AnalyticsLogger.h"

#include <mutex>

#include "platform/DebugLog.h"

namespace orvil::platform {
namespace {
struct LoggerSlot {
    std::mutex mutex;
    std::function<void(const std::string&)> logger;
};
LoggerSlot& slot() {
    static auto* s = new LoggerSlot();
    return *s;
}
}  // namespace

void logAnalyticsEvent(const std::string& name) {
    std::function<void(const std::string&)> logger;
    {
        std::lock_guard lock(slot().mutex);
        logger = slot().logger;
    }
    if (logger) logger(name);
    else debugLog("analytics event: " + name);
}

void setAnalyticsLoggerForTesting(std::function<void(const std::string&)> logger) {
    std::lock_guard lock(slot().mutex);
    slot().logger = std::move(logger);
}

}  // namespace orvil::platform

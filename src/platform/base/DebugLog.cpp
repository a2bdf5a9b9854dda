#include "platform/base/DebugLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/Mutex.h"

namespace orvil::platform {
namespace {
Mutex& sinkMutex() {
    static auto* m = new Mutex();
    return *m;
}
std::function<void(const std::string&)>& sink() ORVIL_REQUIRES(sinkMutex()) {
    static auto* s = new std::function<void(const std::string&)>();
    return *s;
}
std::string& programPrefix() ORVIL_REQUIRES(sinkMutex()) {
    static auto* prefix = new std::string();
    return *prefix;
}
// -1: not set by the program; the environment variable decides.
std::atomic<int> gEnabled{-1};

bool enabledByEnvironment() {
    static const bool enabled = [] {
        const char* v = std::getenv("ORVIL_DEBUG_LOG");
        if (v == nullptr) return false;
        for (const char* on : {"1", "true", "yes"})
            if (std::strcmp(v, on) == 0) return true;
        return false;
    }();
    return enabled;
}

bool enabled() {
    const int set = gEnabled.load(std::memory_order_relaxed);
    return set < 0 ? enabledByEnvironment() : set == 1;
}
}  // namespace

void setDebugLogEnabled(bool on) {
    gEnabled.store(on ? 1 : 0, std::memory_order_relaxed);
}

void debugLog(std::string_view line) {
    MutexLock lock(sinkMutex());
    if (sink()) {
        sink()(std::string(line));
        return;
    }
    if (!enabled()) return;
    std::string out = programPrefix();
    out += line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

void debugLogf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    debugLog(text);
}

void setDebugLogProgramName(std::string_view program) {
    MutexLock lock(sinkMutex());
    programPrefix() = program.empty() ? std::string() : std::string(program) + ": ";
}

void setDebugLogSinkForTesting(std::function<void(const std::string&)> s) {
    MutexLock lock(sinkMutex());
    sink() = std::move(s);
}

}  // namespace orvil::platform

// The service user identifiers handed out, with their issue times, bounded.
#include <openssl/rand.h>

#include <random>
#include <vector>

#include "BackendImpl.h"

namespace orvil::backend {

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // Uniqueness is all that matters here; fall back to the standard generator.
        static thread_local std::mt19937_64 engine{std::random_device{}()};
        for (auto& b : raw) b = static_cast<unsigned char>(engine());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string Backend::Impl::issueUid() {
    auto issued = now();
    platform::MutexLock lock(mutex);
    // Forget identifiers that can no longer be valid, and bound the table.
    while (!uidOrder.empty()) {
        auto it = uids.find(uidOrder.front());
        if (it != uids.end() && !uidExpired(it->second, issued) && uids.size() < kMaxUids) break;
        if (it != uids.end()) uids.erase(it);
        uidOrder.pop_front();
    }
    std::string uId = randomHex(16);
    uids[uId] = issued;
    uidOrder.push_back(uId);
    return uId;
}

bool Backend::Impl::uidExpired(Clock::time_point issued, Clock::time_point at) const {
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(at - issued).count();
    return minutes > options.uIdValidMinutes;
}

std::string Backend::Impl::uidState(const std::string& uId) {
    auto at = now();
    platform::MutexLock lock(mutex);
    auto it = uids.find(uId);
    if (it == uids.end()) return "unknown";
    return uidExpired(it->second, at) ? "expired" : "valid";
}

}  // namespace orvil::backend

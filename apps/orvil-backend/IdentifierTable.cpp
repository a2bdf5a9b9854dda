// The service user identifiers handed out, with their issue times, bounded; kept in the data
// folder so that a restarted stand-in still knows them, as the real service would.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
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
    std::string uId = randomHex(16);
    platform::MutexLock written(identifierFileMutex);
    json table = json::array();
    {
        platform::MutexLock lock(mutex);
        // Forget identifiers that can no longer be valid, and bound the table.
        while (!uidOrder.empty()) {
            auto it = uids.find(uidOrder.front());
            if (it != uids.end() && !uidExpired(it->second, issued) && uids.size() < kMaxUids)
                break;
            if (it != uids.end()) uids.erase(it);
            uidOrder.pop_front();
        }
        uids[uId] = issued;
        uidOrder.push_back(uId);
        for (const auto& id : uidOrder) {
            auto it = uids.find(id);
            if (it == uids.end()) continue;
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(it->second.time_since_epoch())
                    .count();
            table.push_back({{"uId", id}, {"issuedMs", ms}});
        }
    }
    // Written before the identifier is handed out, in the order they were issued.
    const auto path = options.dataDir / kIdentifierFile;
    if (auto kept = writePrivateFile(path, json{{"identifiers", table}}.dump() + "\n"); !kept)
        std::fprintf(stderr, "orvil-backend: cannot keep the issued identifiers: %s\n",
                     kept.error().c_str());
    return uId;
}

void Backend::Impl::loadIdentifiers() {
    const auto path = options.dataDir / kIdentifierFile;
    if (options.forgetIdentifiers) {
        std::remove(path.c_str());
        return;
    }
    std::ifstream in(path);
    if (!in) return;  // none issued yet
    std::stringstream text;
    text << in.rdbuf();
    const json stored = json::parse(text.str(), nullptr, false);
    const json* list =
        stored.is_object() && stored.contains("identifiers") ? &stored["identifiers"] : nullptr;
    if (!list || !list->is_array()) {
        std::fprintf(stderr, "orvil-backend: %s is not a list of identifiers; starting without\n",
                     path.c_str());
        return;
    }
    std::vector<std::pair<Clock::time_point, std::string>> kept;
    const auto at = now();
    for (const auto& entry : *list) {
        if (!entry.is_object() || !entry.contains("uId") || !entry["uId"].is_string() ||
            !entry.contains("issuedMs") || !entry["issuedMs"].is_number_integer())
            continue;
        const Clock::time_point issued{
            std::chrono::milliseconds(entry["issuedMs"].get<std::int64_t>())};
        if (uidExpired(issued, at) || issued > at) continue;
        kept.emplace_back(issued, entry["uId"].get<std::string>());
    }
    std::sort(kept.begin(), kept.end());
    if (kept.size() > kMaxUids) kept.erase(kept.begin(), kept.end() - kMaxUids);
    platform::MutexLock lock(mutex);
    for (auto& [issued, id] : kept) {
        if (uids.emplace(id, issued).second) uidOrder.push_back(id);
    }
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

#include "intents/model/Graphemes.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/GraphemeBreaks.h"
#include "platform/Mutex.h"

namespace orvil::intents {
namespace {

// ASCII text breaks between every two characters except inside CR LF, so it needs no ICU.
std::optional<std::size_t> countAsciiGraphemes(std::string_view text) {
    std::size_t count = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') --count;
    }
    return count;
}

// The history is counted again at every question while it changes by one exchange, so counts
// of recent texts are kept; the table is emptied rather than left to grow.
constexpr std::size_t kMaxKeptCounts = 128;
constexpr std::size_t kMaxKeptLength = 16 * 1024;

struct KeptCounts {
    platform::Mutex mutex;
    std::unordered_map<std::string, std::size_t> counts ORVIL_GUARDED_BY(mutex);
};

KeptCounts& keptCounts() {
    static auto* kept = new KeptCounts();  // never destroyed: workers may count until exit
    return *kept;
}

}  // namespace

std::size_t countGraphemesKeepingCounts(std::string_view utf8) {
    if (utf8.size() > kMaxKeptLength || countAsciiGraphemes(utf8)) return countGraphemes(utf8);
    auto& kept = keptCounts();
    std::string key(utf8);
    {
        platform::MutexLock lock(kept.mutex);
        if (auto it = kept.counts.find(key); it != kept.counts.end()) return it->second;
    }
    const std::size_t count = countGraphemes(utf8);
    platform::MutexLock lock(kept.mutex);
    if (kept.counts.size() >= kMaxKeptCounts) kept.counts.clear();
    kept.counts.emplace(std::move(key), count);
    return count;
}

std::size_t countGraphemes(std::string_view utf8) {
    if (utf8.empty()) return 0;
    if (auto ascii = countAsciiGraphemes(utf8)) return *ascii;
    // Without ICU, bytes are the closest upper bound.
    return platform::countGraphemeClusters(utf8).value_or(utf8.size());
}

}  // namespace orvil::intents

#include "intents/model/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Mutex.h"

namespace orvil::intents {
namespace {

// One iterator per thread: creating one loads break rules, far dearer than a count.
icu::BreakIterator* threadIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    return iterator.get();
}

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
    icu::BreakIterator* iterator = threadIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (iterator == nullptr || U_FAILURE(status)) {
        utext_close(&text);
        return utf8.size();  // no ICU data: bytes are the closest upper bound
    }
    // The iterator keeps a shallow copy of the text after this call; every use sets it anew.
    iterator->setText(&text, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        iterator->first();
        while (iterator->next() != icu::BreakIterator::DONE) ++count;
    }
    utext_close(&text);
    return count;
}

}  // namespace orvil::intents

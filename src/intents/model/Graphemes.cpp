#include "intents/model/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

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

}  // namespace

std::size_t countGraphemes(std::string_view utf8) {
    if (utf8.empty()) return 0;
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

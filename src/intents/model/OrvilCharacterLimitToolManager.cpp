#include "intents/model/OrvilCharacterLimitToolManager.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "intents/model/AppData.h"
#include "intents/model/Graphemes.h"

namespace orvil::intents {
namespace {

constexpr std::int64_t kCompactScriptLimit = 1000;
constexpr std::int64_t kMediumScriptLimit = 2000;
constexpr std::int64_t kDefaultLimit = 4000;

constexpr std::array<std::string_view, 7> kCompactScriptLanguages = {"ko", "my", "km", "ja",
                                                                     "mr", "hi", "th"};
constexpr std::array<std::string_view, 10> kMediumScriptLanguages = {"ar", "ru", "uk", "el", "sr",
                                                                     "bg", "iw", "mk", "vi", "az"};

bool contains(const auto& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::int64_t weight(const platform::Value& element) {
    const std::string* message = historyMessage(element);
    return message != nullptr ? static_cast<std::int64_t>(countGraphemesKeepingCounts(*message))
                              : 0;
}

}  // namespace

OrvilCharacterLimitToolManager& OrvilCharacterLimitToolManager::shared() {
    static auto* instance = new OrvilCharacterLimitToolManager();  // never destroyed
    return *instance;
}

std::int64_t OrvilCharacterLimitToolManager::defaultCharacterLimit() const {
    const std::string language = AppData::shared().stringValue(settings::kLanguage);
    if (language.rfind("zh", 0) == 0) return kCompactScriptLimit;
    if (contains(kCompactScriptLanguages, language)) return kCompactScriptLimit;
    if (contains(kMediumScriptLanguages, language)) return kMediumScriptLimit;
    return kDefaultLimit;
}

History OrvilCharacterLimitToolManager::trimHistory(std::string_view systemPrompt,
                                                    const History& history,
                                                    std::string_view question) const {
    const std::int64_t budget = defaultCharacterLimit();
    std::int64_t total =
        static_cast<std::int64_t>(countGraphemes(systemPrompt) + countGraphemes(question));
    // Each element is weighed once; the removal loop below reuses the weights.
    std::vector<std::int64_t> weights;
    weights.reserve(history.size());
    for (const auto& element : history) {
        weights.push_back(weight(element));
        total += weights.back();
    }
    std::size_t dropped = 0;
    while (budget < total && dropped < history.size()) total -= weights[dropped++];
    return History(history.begin() + static_cast<std::ptrdiff_t>(dropped), history.end());
}

}  // namespace orvil::intents

#pragma once
// The character budget of a question's bundle (system prompt, history, question), chosen by the
// user's language, and the trimming of the history's oldest entries to fit it.

#include <cstdint>
#include <string_view>

#include "intents/model/History.h"

namespace orvil::intents {

class OrvilCharacterLimitToolManager {
  public:
    static OrvilCharacterLimitToolManager& shared();

    // The budget for the shared suite's "language", read anew on every call.
    std::int64_t defaultCharacterLimit() const;

    // A copy of the history without as many of its oldest elements as the budget requires.
    // Characters are extended grapheme clusters; an element that is not a map with a text
    // "message" weighs nothing but is still removed when it reaches the front.
    History trimHistory(std::string_view systemPrompt, const History& history,
                        std::string_view question) const;

  private:
    OrvilCharacterLimitToolManager() = default;
};

}  // namespace orvil::intents

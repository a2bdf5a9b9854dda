#pragma once
// The two intents through which a question reaches the assistant. Both feed the same
// conversation; they differ only in their localisation keys.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "intents/IntentDeclarations.h"

namespace orvil::intents {

using IntentCompletion = std::function<void(IntentResultWithDialog)>;

class OrvilIntentStartChat {
  public:
    static const IntentDeclaration& declaration();

    std::string text;  // the `text` parameter, filled in by the platform

    // Call on the main queue. Records the first event there, runs sendMessage() on the worker
    // pool and calls `completion` back on the main queue with the dialog.
    void perform(IntentCompletion completion) const;
    // Blocks the calling worker until the exchange ends (at most sendMessageTimeLimit()); none
    // when it failed without an error text or did not end in time, in which case it is abandoned.
    std::optional<std::string> sendMessage() const;
};

class OrvilIntentContinueChat {
  public:
    static const IntentDeclaration& declaration();

    std::string text;

    void perform(IntentCompletion completion) const;
    std::optional<std::string> sendMessage() const;
};

// The longest sendMessage() waits for an exchange to end: longer than any live exchange can take
// with the chat client's time-outs and poll settings, unless a test sets it.
std::chrono::milliseconds sendMessageTimeLimit();
void setSendMessageTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit);

}  // namespace orvil::intents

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

    // Call on the main queue. Records the first event there and hands the question over on the
    // worker pool; no thread waits while the exchange runs. Whichever thread ends the exchange
    // posts the dialog to the main queue, where `completion` is called exactly once.
    void perform(IntentCompletion completion) const;
    // The exchange perform() runs, waited for on the calling thread (not the main queue, which
    // the exchange needs): the answer or error text; none when it failed without an error text or
    // did not end within sendMessageTimeLimit(), in which case it is abandoned.
    std::optional<std::string> sendMessage() const;
};

class OrvilIntentContinueChat {
  public:
    static const IntentDeclaration& declaration();

    std::string text;

    void perform(IntentCompletion completion) const;
    std::optional<std::string> sendMessage() const;
};

// The longest an exchange may take before it is abandoned (unless its outcome is already on its
// way): longer than any live exchange can take with the chat client's time-outs and poll
// settings, unless a test sets it.
std::chrono::milliseconds sendMessageTimeLimit();
void setSendMessageTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit);

}  // namespace orvil::intents

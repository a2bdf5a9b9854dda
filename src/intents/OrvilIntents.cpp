#include "intents/OrvilIntents.h"

#include <atomic>
#include <memory>
#include <utility>

#include "chat_client/AIRobotRequertModel.h"
#include "events/ServiceDataReportManager.h"
#include "intents/ChatManager.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedStrings.h"
#include "platform/Mutex.h"

namespace orvil::intents {

namespace {

// 0: the limit follows from the chat client's settings.
std::atomic<std::chrono::milliseconds::rep> gSendMessageTimeLimitForTesting{0};

// A one-shot continuation: the first resume wins, later ones are ignored.
class Continuation {
  public:
    void resume(std::optional<std::string> value) {
        {
            platform::MutexLock lock(mutex_);
            if (resumed_) return;
            resumed_ = true;
            value_ = std::move(value);
        }
        cv_.notifyAll();
    }
    // None when nothing resumed it within the limit; the exchange is then abandoned, unless its
    // outcome is already on the way, which is then waited for.
    std::optional<std::string> wait(std::chrono::milliseconds limit,
                                    ChatManager::Exchange& exchange) {
        platform::MutexLock lock(mutex_);
        if (!cv_.waitFor(lock, limit, [this]() ORVIL_REQUIRES(mutex_) { return resumed_; }) &&
            exchange.abandon())
            return std::nullopt;
        cv_.wait(lock, [this]() ORVIL_REQUIRES(mutex_) { return resumed_; });
        return value_;
    }

  private:
    platform::Mutex mutex_;
    platform::ConditionVariable cv_;
    bool resumed_ ORVIL_GUARDED_BY(mutex_) = false;
    std::optional<std::string> value_ ORVIL_GUARDED_BY(mutex_);
};

std::optional<std::string> sendChatMessage(const std::string& text) {
    events::ServiceDataReportManager::reportEvent("Orvil_siri_app接收");
    auto continuation = std::make_shared<Continuation>();
    auto exchange = ChatManager::shared().sendQuestion(
        text,
        [continuation](std::optional<std::string> answer) {
            continuation->resume(std::move(answer));
        },
        // The failure kind is not shown; only an error text is.
        [continuation](ChatFailure failure) { continuation->resume(failure.errorText()); });
    return continuation->wait(sendMessageTimeLimit(), *exchange);
}

void performChat(std::string text, IntentCompletion completion) {
    auto start = [text = std::move(text), completion = std::move(completion)]() mutable {
        events::ServiceDataReportManager::reportEvent("Orvil_专家_siri_上传");
        // The exchange blocks its thread until it ends, so it runs off the main queue.
        platform::globalQueue().async(
            [text = std::move(text), completion = std::move(completion)]() mutable {
                auto result = sendChatMessage(text);
                platform::mainQueue().async(
                    [result = std::move(result), completion = std::move(completion)] {
                        // Only a missing text is replaced: an empty answer stays empty.
                        std::string dialog =
                            result ? *result : platform::localizedString("Please retry again");
                        if (completion) completion(IntentResultWithDialog{std::move(dialog)});
                    });
            });
    };
    if (platform::mainQueue().isCurrent())
        start();
    else
        platform::mainQueue().async(std::move(start));
}

IntentDeclaration makeDeclaration(const char* typeName, const char* titleKey,
                                  const char* askingDialogKey) {
    IntentDeclaration declaration;
    declaration.typeName = typeName;
    declaration.titleKey = titleKey;
    declaration.parameter.name = "text";
    declaration.parameter.titleKey = "Text";
    declaration.parameter.descriptionKey = titleKey;
    declaration.parameter.requestValueDialogKey = askingDialogKey;
    return declaration;
}

}  // namespace

std::chrono::milliseconds sendMessageTimeLimit() {
    if (const auto forTesting = gSendMessageTimeLimitForTesting.load(); forTesting > 0)
        return std::chrono::milliseconds(forTesting);
    // A live exchange always ends within its steps' time-outs; a quarter more, and a little for
    // the hand-offs between queues, so only a stuck one is cut short.
    const auto longest = chat_client::AIRobotRequertModel::shared().longestExchange();
    return std::chrono::ceil<std::chrono::milliseconds>(longest + longest / 4) +
           std::chrono::milliseconds(250);
}

void setSendMessageTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit) {
    gSendMessageTimeLimitForTesting = limit ? limit->count() : 0;
}

const IntentDeclaration& OrvilIntentStartChat::declaration() {
    static const auto* declaration =
        new IntentDeclaration(makeDeclaration("OrvilIntentStartChat", "lp975", "z208"));
    return *declaration;
}

void OrvilIntentStartChat::perform(IntentCompletion completion) const {
    performChat(text, std::move(completion));
}

std::optional<std::string> OrvilIntentStartChat::sendMessage() const {
    return sendChatMessage(text);
}

const IntentDeclaration& OrvilIntentContinueChat::declaration() {
    static const auto* declaration =
        new IntentDeclaration(makeDeclaration("OrvilIntentContinueChat", "lp976", "p909"));
    return *declaration;
}

void OrvilIntentContinueChat::perform(IntentCompletion completion) const {
    performChat(text, std::move(completion));
}

std::optional<std::string> OrvilIntentContinueChat::sendMessage() const {
    return sendChatMessage(text);
}

}  // namespace orvil::intents

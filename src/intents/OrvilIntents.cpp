#include "intents/OrvilIntents.h"

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "chat_client/AIRobotRequertModel.h"
#include "events/ServiceDataReportManager.h"
#include "intents/ChatManager.h"
#include "platform/base/DebugLog.h"
#include "platform/base/Mutex.h"
#include "platform/base/OnceFunction.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Timer.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::intents {

namespace {

// The longest the uploads of a question's first events wait for its chat upload to be answered
// (a question that fails before it is sent lets them go then): short beside anything a person
// or a server would notice about an analytics upload.
constexpr std::chrono::milliseconds kUploadsHeldForTheQuestion{50};

// 0: the limit follows from the chat client's settings.
std::atomic<std::chrono::milliseconds::rep> gSendMessageTimeLimitForTesting{0};

// The outcome of one question: its text, or none; answered only when the answer came.
struct ChatOutcome {
    std::optional<std::string> text;
    bool answered = false;
    std::string failureReason;  // see IntentResultWithDialog
};

// Why a question failed, for the person who asked, when the dialog does not say: a refusal of
// the backend, or what failed on the way (a TLS failure's cause and host); empty otherwise.
std::string failureReason(const ChatFailure& failure) {
    switch (failure.kind) {
        case MsgFailType::SensitiveWords:
            return "the backend refused it (code 300: the question was refused by the content "
                   "filter)";
        case MsgFailType::SensitiveWordsReceiveNoPass:
            return "the backend refused it (errorType=300: the answer was refused by the content "
                   "filter)";
        default:
            return failure.reasonText().value_or("");
    }
}
using Resumption = platform::OnceFunction<void(ChatOutcome)>;

// A one-shot continuation: the first resume wins, later ones are ignored. It holds no thread:
// the winning resume hands the value on from whichever thread it comes on.
class Continuation : public std::enable_shared_from_this<Continuation> {
  public:
    explicit Continuation(Resumption then) : then_(std::move(then)) {}

    void resume(ChatOutcome value) {
        Resumption then;
        std::optional<platform::Timer> bound;
        {
            platform::MutexLock lock(mutex_);
            if (resumed_) return;
            resumed_ = true;
            then = std::move(then_);
            bound = std::move(bound_);
        }
        // Nothing of the bound lingers once the outcome is known.
        if (bound) bound->cancel();
        std::move(then)(std::move(value));
    }

    // When nothing has resumed it after `limit`, the exchange is abandoned and the continuation
    // resumed with none; unless the exchange's outcome is already on its way, whose resume then
    // ends it.
    void bound(std::chrono::milliseconds limit, std::shared_ptr<ChatManager::Exchange> exchange) {
        platform::MutexLock lock(mutex_);
        if (resumed_) return;
        bound_.emplace(
            limit, platform::globalQueue(),
            [self = shared_from_this(), exchange = std::move(exchange)] {
                if (self->isResumed() || !exchange->abandon()) return;
                platform::debugLog("chat question abandoned: no outcome within the time limit");
                self->resume({});
            });
    }

  private:
    bool isResumed() {
        platform::MutexLock lock(mutex_);
        return resumed_;
    }

    platform::Mutex mutex_;
    bool resumed_ ORVIL_GUARDED_BY(mutex_) = false;
    Resumption then_ ORVIL_GUARDED_BY(mutex_);
    std::optional<platform::Timer> bound_ ORVIL_GUARDED_BY(mutex_);
};

// Returns once the question is handed over; `then` receives the text (none when the exchange
// failed without an error text or did not end within sendMessageTimeLimit()) exactly once, on
// the thread that ends the exchange: the result poll's worker, the main queue, or a worker of the
// pool when the bound ends it.
void sendChatMessage(const std::string& text, Resumption then) {
    events::ServiceDataReportManager::reportEvent("Orvil_siri_app接收");
    auto continuation = std::make_shared<Continuation>(std::move(then));
    auto exchange = ChatManager::shared().sendQuestion(
        text,
        [continuation](std::optional<std::string> answer) {
            const bool answered = answer.has_value();
            continuation->resume({std::move(answer), answered, {}});
        },
        // The dialog shows only an error text; why it failed goes to the hint on stderr.
        [continuation](ChatFailure failure) {
            continuation->resume({failure.errorText(), false, failureReason(failure)});
        });
    continuation->bound(sendMessageTimeLimit(), std::move(exchange));
}

// Waits on the calling thread for what sendChatMessage() hands on.
std::optional<std::string> sendChatMessageAndWait(const std::string& text) {
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = outcome->get_future();
    sendChatMessage(text,
                    [outcome](ChatOutcome result) { outcome->set_value(std::move(result.text)); });
    return future.get();
}

void performChat(std::string text, IntentCompletion completion) {
    auto start = [text = std::move(text), completion = std::move(completion)]() mutable {
        // The uploads of the question's first events follow its chat request (they start once
        // the upload is answered, in the poll's wait).
        platform::backgroundQueue().holdStarts(kUploadsHeldForTheQuestion);
        events::ServiceDataReportManager::reportEvent("Orvil_专家_siri_上传");
        // Handing the question over runs off the main queue; the outcome comes back to it.
        platform::globalQueue().async([text = std::move(text),
                                       completion = std::move(completion)]() mutable {
            sendChatMessage(text, [completion = std::move(completion)](ChatOutcome result) mutable {
                platform::mainQueue().async(
                    [result = std::move(result), completion = std::move(completion)] {
                        // Only a missing text is replaced: an empty answer stays empty.
                        std::string dialog = result.text
                                                 ? *result.text
                                                 : platform::localizedString("Please retry again");
                        if (completion)
                            completion(IntentResultWithDialog{std::move(dialog), result.answered,
                                                              std::move(result.failureReason)});
                        // The dialog is out: the uploads held for it may start.
                        platform::backgroundQueue().releaseStarts();
                    });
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
    return sendChatMessageAndWait(text);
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
    return sendChatMessageAndWait(text);
}

}  // namespace orvil::intents

#include "chat_client/AIRobotRequertModel.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "chat_client/ChatClientShared.h"
#include "chat_client/ChatForm.h"
#include "chat_client/transport/ChatRequest.h"
#include "intents/model/AppData.h"
#include "intents/model/OrvilCharacterLimitToolManager.h"
#include "intents/model/SettingsKeys.h"
#include "platform/base/DebugLog.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/QueueCheck.h"
#include "platform/storage/Config.h"

namespace orvil::chat_client {

using detail::chatUrl;
using detail::reportEvent;

// --- SendCallbacks

namespace {
std::atomic<std::size_t> gDroppedSendCalls{0};

// A second call is a fault of the path that made it; the user still sees only the first.
void noteDroppedCall(const char* handler) {
    ++gDroppedSendCalls;
    platform::debugLog(std::string("send already ended; dropped a later call of its ") + handler +
                       " handler");
}
}  // namespace

std::size_t SendCallbacks::droppedCalls() {
    return gDroppedSendCalls.load();
}

struct SendCallbacks::State {
    std::atomic<bool> done{false};
    Success success;
    Failure failure;
};

SendCallbacks::SendCallbacks(Success success, Failure failure) : state_(std::make_shared<State>()) {
    state_->success = std::move(success);
    state_->failure = std::move(failure);
}

void SendCallbacks::succeed(std::string text) const {
    if (state_->done.exchange(true)) return noteDroppedCall("success");
    auto handler = std::move(state_->success);
    state_->failure = nullptr;
    if (handler) std::move(handler)(std::move(text));
}

void SendCallbacks::fail(ChatFailure failure) const {
    if (state_->done.exchange(true)) return noteDroppedCall("failure");
    auto handler = std::move(state_->failure);
    state_->success = nullptr;
    if (handler) std::move(handler)(std::move(failure));
}

// --- Shared instance and state

AIRobotRequertModel::AIRobotRequertModel()
    : currentMessage_(std::make_shared<intents::ChatMsgModel>()) {
    if (const auto text = platform::config::value(kChatPollIntervalEnv); !text.empty()) {
        if (auto interval = parsePollInterval(text)) pollSettings_.wait = *interval;
    }
}

std::optional<std::chrono::milliseconds> AIRobotRequertModel::parsePollInterval(
    const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 5)
        return std::nullopt;
    const long milliseconds = std::stol(text);
    if (milliseconds > 60'000) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

AIRobotRequertModel& AIRobotRequertModel::shared() {
    static auto* instance = new AIRobotRequertModel();  // never destroyed: workers may outlive main
    return *instance;
}

bool AIRobotRequertModel::questionRefused() const {
    platform::MutexLock lock(mutex_);
    return questionRefused_;
}

bool AIRobotRequertModel::answerRefused() const {
    platform::MutexLock lock(mutex_);
    return answerRefused_;
}

bool AIRobotRequertModel::resendUsed() const {
    platform::MutexLock lock(mutex_);
    return resendUsed_;
}

intents::ChatMsgModelRef AIRobotRequertModel::currentMessage() const {
    platform::MutexLock lock(mutex_);
    return currentMessage_;
}

History AIRobotRequertModel::currentHistory() const {
    platform::MutexLock lock(mutex_);
    return currentHistory_;
}

std::optional<platform::SystemTime> AIRobotRequertModel::pollStartTime() const {
    platform::MutexLock lock(mutex_);
    return pollStartTime_;
}

void AIRobotRequertModel::setPollSettingsForTesting(PollSettings settings) {
    platform::MutexLock lock(mutex_);
    pollSettings_ = settings;
}

std::chrono::nanoseconds AIRobotRequertModel::longestExchange() const {
    PollSettings settings;
    {
        platform::MutexLock lock(mutex_);
        settings = pollSettings_;
    }
    const auto& request = ChatRequest::shared();
    const std::chrono::nanoseconds identifier = request.sessionMgr->configuration().resourceTimeout;
    const std::chrono::nanoseconds longRequest = request.defaultSessionTimeout();
    return 2 * (identifier + longRequest) + settings.maxAttempts * (settings.wait + longRequest);
}

// --- Chat request

void AIRobotRequertModel::sendChatMessage(const intents::ChatMsgModelRef& message,
                                          const History& history, SendCallbacks::Success success,
                                          SendCallbacks::Failure failure) {
    sendChatMessage(message, history, SendCallbacks(std::move(success), std::move(failure)));
}

void AIRobotRequertModel::sendChatMessage(const intents::ChatMsgModelRef& message,
                                          const History& history, SendCallbacks callbacks) {
    {
        platform::MutexLock lock(mutex_);
        questionRefused_ = false;
        answerRefused_ = false;
    }
    reportEvent("Orvil_" + message->themePackageTitle + "_" + message->expertTypeString + "_上传");
    {
        platform::MutexLock lock(mutex_);
        currentMessage_ = message;
    }
    auto trimmed = intents::OrvilCharacterLimitToolManager::shared().trimHistory(
        message->aiRobotPersonSetting, history, message->content);
    {
        platform::MutexLock lock(mutex_);
        currentHistory_ = trimmed;
    }

    if (auto userId = storedUserId()) {
        requestChat(*userId, message->content, message->aiRobotPersonSetting, trimmed, callbacks);
        return;
    }
    requestUserId(
        [this, message, trimmed, callbacks](std::string userId) {
            requestChat(userId, message->content, message->aiRobotPersonSetting, trimmed,
                        callbacks);
        },
        [callbacks](ChatFailure failure) { callbacks.fail(std::move(failure)); });
}

void AIRobotRequertModel::requestChat(const std::string& userId, const std::string& question,
                                      const std::string& systemPrompt, const History& history,
                                      SendCallbacks callbacks) {
    reportEvent("Orvil_成功率_上传");

    const std::string pkgName =
        intents::AppData::shared().stringValue(intents::settings::kBundleID);
    const std::string appTime =
        std::to_string(static_cast<std::int64_t>(platform::nowSecondsSince1970()));
    const platform::Value::Dictionary form =
        chatForm({userId, question, systemPrompt, history, pkgName, appTime,
                  platform::config::value(platform::config::kChatPublicKey)});

    ChatRequest::shared().uploadChatForm(
        chatUrl("v5/chatgpt"), form,
        [this, callbacks](const std::string& text) {
            reportEvent("Orvil_成功率_上传成功");
            handleUploadReply(text, callbacks);
        },
        nullptr,
        [callbacks](std::optional<platform::HttpError> error) {
            callbacks.fail(ChatFailure::transport(std::move(error)));
        });
}

// --- Reply outcome handling

void AIRobotRequertModel::handleUploadReply(const std::string& text, SendCallbacks callbacks) {
    ORVIL_DCHECK_ON_MAIN_QUEUE();
    if (text == "1001") {
        // The identifier is refreshed for the next question; this one is not sent again.
        requestUserId([callbacks](std::string) { callbacks.fail({}); },
                      [callbacks](ChatFailure failure) { callbacks.fail(std::move(failure)); });
        return;
    }
    if (text == "400" || text == "410") {
        intents::ChatMsgModelRef message;
        History history;
        {
            platform::MutexLock lock(mutex_);
            if (!resendUsed_) {
                resendUsed_ = true;
                message = currentMessage_;
                history = currentHistory_;
            }
        }
        if (!message) {
            // The one resend of the process is spent: end the exchange rather than leave it open.
            platform::debugLog(
                "chat request not sent again: the one resend of the process is spent");
            callbacks.fail({});
            return;
        }
        sendChatMessage(message, history, callbacks);
        return;
    }
    if (text == "300") {
        {
            platform::MutexLock lock(mutex_);
            questionRefused_ = true;
        }
        callbacks.fail({intents::MsgFailType::SensitiveWords, std::nullopt});
        return;
    }
    {
        platform::MutexLock lock(mutex_);
        pollStartTime_ = platform::now();
    }
    platform::globalQueue().async([this, text, callbacks] { pollResult(text, callbacks); });
}

}  // namespace orvil::chat_client

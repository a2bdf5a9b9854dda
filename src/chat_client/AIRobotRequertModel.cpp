#include "chat_client/AIRobotRequertModel.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "chat_client/transport/ChatRequest.h"
#include "chat_client/transport/ChatRequestURL.h"
#include "chat_client/transport/JsonHelper.h"
#include "crypto/KelmoEncryptTool.h"
#include "device/ChatKeychain.h"
#include "device/Reachability.h"
#include "events/OwnNetworkServiceEventManager.h"
#include "intents/model/AppData.h"
#include "intents/model/OrvilCharacterLimitToolManager.h"
#include "intents/model/SettingsKeys.h"
#include "platform/Config.h"
#include "platform/DebugLog.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/Url.h"

namespace orvil::chat_client {

namespace {

constexpr const char* kUserIdValueKey = intents::settings::kRequestUUIDValue;
constexpr const char* kUserIdStartTimeKey = intents::settings::kRequestUUIDStartTime;
constexpr int kUserIdValidMinutes = 20;
// The routing envelope's platform name: the two words written together.
constexpr const char* kPlatformId =
    "OpenAI"
    "ChatGPT";

void reportEvent(const std::string& name) {
    events::OwnNetworkServiceEventManager::reportEvent(name);
}

std::string chatUrl(const std::string& path) {
    return platform::config::baseUrl(platform::config::Server::chat) + path;
}

// A fresh monitor for the default route; one that cannot be created counts as no network.
bool networkAvailable() {
    auto reachability = device::Reachability::create();
    return reachability && reachability.value()->connection() != device::Connection::unavailable;
}

// Whole seconds since `start`, any started second counting as a full one.
std::string elapsedSecondsRoundedUp(platform::SystemTime start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::now() - start);
    if (elapsed.count() <= 0) return "0";
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    return std::to_string((elapsed.count() + kNanosPerSecond - 1) / kNanosPerSecond);
}

}  // namespace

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
    if (handler) handler(std::move(text));
}

void SendCallbacks::fail(TransportError error) const {
    if (state_->done.exchange(true)) return noteDroppedCall("failure");
    auto handler = std::move(state_->failure);
    state_->success = nullptr;
    if (handler) handler(std::move(error));
}

// --- Shared instance and state

AIRobotRequertModel::AIRobotRequertModel()
    : currentMessage_(std::make_shared<intents::ChatMsgModel>()) {
    if (const char* text = std::getenv(kChatPollIntervalEnv); text && *text) {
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

// --- Service user identifier

std::optional<std::string> AIRobotRequertModel::storedUserId() {
    auto defaults = platform::Defaults::standard();
    const auto start = defaults.dateForKey(kUserIdStartTimeKey);
    if (!start) return std::nullopt;
    // Completed minutes; a start in the future gives a negative count and stays valid.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(platform::now() - *start);
    if (minutes.count() > kUserIdValidMinutes) return std::nullopt;
    return defaults.stringForKey(kUserIdValueKey);
}

void AIRobotRequertModel::requestUserId(std::function<void(std::string)> success,
                                        std::function<void(TransportError)> failure) {
    ChatRequest::Parameters form{
        {"appId", platform::config::value(platform::config::kProductCode)},
        {"uuId", device::ChatKeychain::storedUUID(false).value_or("")},
        {"country", intents::AppData::shared().stringValue(intents::settings::kLanguageCode)},
    };
    ChatRequest::shared().postForm(
        chatUrl("v5/getUuid"), form,
        [success, failure](platform::Value::Dictionary answer) {
            auto member = [&](const char* key) -> const platform::Value* {
                auto it = answer.find(key);
                return it == answer.end() ? nullptr : &it->second;
            };
            const auto* code = member("code");
            const auto* ok = member("success");
            const auto* data = member("data");
            const bool accepted = code && code->asInteger() && *code->asInteger() == 0 && ok &&
                                  ok->asInteger() && *ok->asInteger() == 1 && data &&
                                  data->asString();
            if (!accepted) {
                if (failure) failure(std::nullopt);
                return;
            }
            auto defaults = platform::Defaults::standard();
            defaults.setObject(platform::Value(platform::Date{platform::now()}),
                               kUserIdStartTimeKey);
            defaults.setObject(*data, kUserIdValueKey);
            if (success) success(*data->asString());
        },
        [failure](TransportError error) {
            if (failure) failure(std::move(error));
        });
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
        [callbacks](TransportError error) { callbacks.fail(std::move(error)); });
}

void AIRobotRequertModel::requestChat(const std::string& userId, const std::string& question,
                                      const std::string& systemPrompt, const History& history,
                                      SendCallbacks callbacks) {
    reportEvent("Orvil_成功率_上传");

    platform::Value::Dictionary form;
    const platform::Value body(platform::Value::Dictionary{
        {"input_txt", question},
        {"system", systemPrompt},
        {"history_data", history},
    });
    // A history entry JSON cannot carry leaves "content" out; the form then goes without parts.
    if (auto content = platform::toJsonText(body)) form["content"] = *content;

    const std::string pkgName =
        intents::AppData::shared().stringValue(intents::settings::kBundleID);
    form["pkgName"] = pkgName;
    form["uId"] = userId;

    const std::string appTime =
        std::to_string(static_cast<std::int64_t>(platform::nowSecondsSince1970()));
    form["sign"] = ChatRequestURL::md5Hex(pkgName + userId + appTime);

    const platform::Value envelope(platform::Value::Dictionary{
        {"appTime", appTime},
        {"priority", "99"},
        {"uId", userId},
        {"pkgName", pkgName},
        {"platFormId", kPlatformId},
    });
    if (auto envelopeText = platform::toJsonText(envelope)) {
        form["decrypt"] = crypto::KelmoEncryptTool::encryptStringPublicKey(
            *envelopeText, platform::config::value(platform::config::kChatPublicKey));
    }

    ChatRequest::shared().uploadChatForm(
        chatUrl("v5/chatgpt"), form,
        [this, callbacks](const std::string& text) {
            reportEvent("Orvil_成功率_上传成功");
            handleUploadReply(text, callbacks);
        },
        nullptr, [callbacks](TransportError error) { callbacks.fail(std::move(error)); });
}

// --- Reply outcome handling

void AIRobotRequertModel::handleUploadReply(const std::string& text, SendCallbacks callbacks) {
    if (text == "1001") {
        // The identifier is refreshed for the next question; this one is not sent again.
        requestUserId([callbacks](std::string) { callbacks.fail(std::nullopt); },
                      [callbacks](TransportError error) { callbacks.fail(std::move(error)); });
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
            callbacks.fail(std::nullopt);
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
        callbacks.fail(std::nullopt);
        return;
    }
    {
        platform::MutexLock lock(mutex_);
        pollStartTime_ = platform::now();
    }
    platform::globalQueue().async([this, text, callbacks] { pollResult(text, callbacks); });
}

void AIRobotRequertModel::pollResult(const std::string& replyId, SendCallbacks callbacks) {
    PollSettings settings;
    {
        platform::MutexLock lock(mutex_);
        settings = pollSettings_;
    }
    auto failOnMain = [callbacks] {
        platform::mainQueue().async([callbacks] { callbacks.fail(std::nullopt); });
    };
    for (int attempt = 1; attempt <= settings.maxAttempts; ++attempt) {
        if (!networkAvailable()) {
            failOnMain();
            return;
        }
        platform::sleepFor(settings.wait);
        auto value = fetchResult(replyId);
        if (value == "410") {
            failOnMain();
            return;
        }
        if (value) {
            handlePolledResult(*value, callbacks);
            return;
        }
    }
    platform::mainQueue().async([callbacks] {
        reportEvent("Orvil_成功率_超时退出");
        callbacks.fail(std::nullopt);
    });
}

std::optional<std::string> AIRobotRequertModel::fetchResult(const std::string& replyId) {
    if (platform::mainQueue().isCurrent()) {
        // The answer is delivered on the main queue; waiting for it there would never end.
        std::fputs("fatal: fetchResult called on the main queue\n", stderr);
        std::abort();
    }
    struct Outcome {
        platform::Semaphore done;
        std::optional<std::string> value;
    };
    auto outcome = std::make_shared<Outcome>();
    ChatRequest::shared().postFormWithCode(
        chatUrl("v5/downLoad/" + platform::percentEncodePathSegment(replyId)), std::nullopt,
        [outcome](std::optional<std::string> data, std::int64_t code) {
            if (code == 0)
                outcome->value = std::move(data);
            else if (code != 409)
                outcome->value = "410";  // the result will not come
            outcome->done.signal();
        },
        [outcome](TransportError) { outcome->done.signal(); });
    outcome->done.wait();
    return std::move(outcome->value);
}

void AIRobotRequertModel::handlePolledResult(const std::string& text, SendCallbacks callbacks) {
    if (auto start = pollStartTime()) {
        reportEvent("Orvil_耗时_" + elapsedSecondsRoundedUp(*start) + "秒");
    }
    const auto result = JsonHelper::dictionaryFromJSONText(text);
    const auto it = result.find("resultText");
    const std::string* resultText = it == result.end() ? nullptr : it->second.asString();
    if (!resultText) {
        callbacks.fail(std::nullopt);
        return;
    }
    if (*resultText == "errorType=300") {
        {
            platform::MutexLock lock(mutex_);
            answerRefused_ = true;
        }
        callbacks.fail(std::nullopt);
        return;
    }
    callbacks.succeed(text);
}

}  // namespace orvil::chat_client

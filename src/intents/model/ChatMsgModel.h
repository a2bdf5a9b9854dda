#pragma once
// One chat message record and its enumerations. The record is a reference object: the session
// driver, the conversation context and the chat request hold the same instance at once, so it is
// always handled through ChatMsgModelRef.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvil::intents {

// Each enumeration is stored as its integer value; the values are part of the wire and log format.
enum class ChatType : int { send = 0, receive = 1 };
enum class MsgType : int { text = 0, voice = 1, time = 2 };
enum class MsgStatus : int { sending = 0, success = 1, fail = 2 };
enum class MsgFailType : int {
    none = 0,
    SensitiveWords = 1,
    VoiceRecognizedFail = 2,
    timeout = 3,
    // 4 is not used.
    SensitiveWordsReceiveNoPass = 5,
    SensitiveWordsReceiveFailed = 6,
};

class ChatMsgModel {
  public:
    ChatMsgModel() = default;
    // A reference object: holders share one instance instead of copying it.
    ChatMsgModel(const ChatMsgModel&) = delete;
    ChatMsgModel& operator=(const ChatMsgModel&) = delete;

    std::string userName;
    std::string expertTypeString;
    std::string themePackageTitle;
    std::string icon;
    std::string avatar;
    ChatType direction = ChatType::send;
    MsgType msgType = MsgType::text;
    std::string content;
    std::int64_t msgId = 0;
    MsgStatus msgStatus = MsgStatus::sending;
    double time = 0;  // seconds since 1970-01-01 00:00 UTC
    std::string voiceId;
    double voiceTime = 0;
    bool isNeedShowVoiceToTexStr = false;
    // Written by the failure relay on the thread that reports the failure while other holders may
    // read it, hence atomic.
    std::atomic<MsgFailType> errorType{MsgFailType::none};
    std::string aiRobotPersonSetting;  // the system prompt
    std::vector<std::string> aiRobotChatDefaultQuestionTextArray;
};

using ChatMsgModelRef = std::shared_ptr<ChatMsgModel>;

}  // namespace orvil::intents

#include "intents/ChatHelper.h"

#include <utility>

#include "platform/Clock.h"

namespace orvil::intents {

ChatHelper& ChatHelper::shared() {
    static auto* instance = new ChatHelper();
    return *instance;
}

ChatMsgModelRef ChatHelper::makeQuestionMessage(const std::string& question) {
    auto message = std::make_shared<ChatMsgModel>();
    message->direction = ChatType::send;
    message->msgType = MsgType::text;
    message->content = question;
    message->time = platform::nowSecondsSince1970();
    message->expertTypeString = "watchRobot";
    message->aiRobotPersonSetting = kPersona;
    message->msgStatus = MsgStatus::sending;
    return message;
}

void ChatHelper::requestAnswer(const ChatMsgModelRef& message, const chat_client::History& history,
                               AnswerHandler answer, FailureHandler failure) {
    auto answerRelay = [answer = std::move(answer)](std::string json) {
        if (answer) answer(std::move(json));
    };
    auto failureRelay = [message, failure = std::move(failure)](chat_client::TransportError error) {
        // The reason of the latest send: a refused question before a refused answer.
        const auto& model = chat_client::AIRobotRequertModel::shared();
        if (model.questionRefused())
            message->errorType = MsgFailType::SensitiveWords;
        else if (model.answerRefused())
            message->errorType = MsgFailType::SensitiveWordsReceiveNoPass;
        if (failure) failure(std::move(error), message->errorType.load());
    };
    chat_client::AIRobotRequertModel::shared().sendChatMessage(
        message, history, std::move(answerRelay), std::move(failureRelay));
}

}  // namespace orvil::intents

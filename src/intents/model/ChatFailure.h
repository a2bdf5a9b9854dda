#pragma once
// How a chat exchange failed, as one value: its kind and, only when the HTTP client itself failed,
// that client's error.

#include <optional>
#include <string>

#include "intents/model/ChatMsgModel.h"
#include "platform/http/HttpSession.h"

namespace orvil::intents {

struct ChatFailure {
    MsgFailType kind = MsgFailType::none;
    std::optional<platform::HttpError> transportError;

    // A failure the HTTP client reported, or none when `error` is absent.
    static ChatFailure transport(std::optional<platform::HttpError> error) {
        return ChatFailure{MsgFailType::none, std::move(error)};
    }
    // The transport error's description; none when there was no transport error.
    std::optional<std::string> errorText() const {
        if (!transportError) return std::nullopt;
        return transportError->localizedDescription;
    }
    // What failed, in words, when the description does not say (a TLS failure's cause and host).
    std::optional<std::string> reasonText() const {
        if (!transportError || transportError->failureReason.empty()) return std::nullopt;
        return transportError->failureReason;
    }
};

}  // namespace orvil::intents

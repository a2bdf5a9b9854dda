#include "chat_client/transport/ReplyReading.h"

namespace orvil::chat_client {

using platform::HttpError;
using platform::Value;

namespace {

// A JSON number that is a whole number (1 and 1.0, not 1.5, "1" or true).
std::optional<std::int64_t> integerValue(const Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = value->asInteger()) return *i;
    if (const auto* d = value->asDouble()) {
        if (*d >= -9.2e18 && *d <= 9.2e18 &&
            static_cast<double>(static_cast<std::int64_t>(*d)) == *d) {
            return static_cast<std::int64_t>(*d);
        }
    }
    return std::nullopt;
}

// The HTTP client's JSON reader: a bare value is accepted; a body that is not JSON (an empty one
// included) is the client's own error.
std::variant<Value, ReplyRefused> readJsonBody(std::string_view body) {
    auto value = platform::fromJsonText(body, /*allowFragments=*/true);
    if (!value) return ReplyRefused{HttpError::withCode(HttpError::cannotParseResponse)};
    return std::move(*value);
}

}  // namespace

ReplyReading<Value::Dictionary> readDictionaryReply(std::string_view body) {
    auto read = readJsonBody(body);
    if (auto* refused = std::get_if<ReplyRefused>(&read)) return std::move(*refused);
    if (auto* dict = std::get<Value>(read).asDictionary()) return std::move(*dict);
    return ReplyRefused{};
}

ReplyReading<CodeReply> readCodeReply(std::string_view body) {
    auto read = readJsonBody(body);
    if (auto* refused = std::get_if<ReplyRefused>(&read)) return std::move(*refused);
    const Value& value = std::get<Value>(read);
    auto code = integerValue(value.find("code"));
    if (!code) return ReplyRefused{};
    CodeReply reply{.data = std::nullopt, .code = *code};
    if (const Value* data = value.find("data"); data != nullptr && data->isString()) {
        reply.data = *data->asString();
    }
    return reply;
}

ReplyReading<std::string> readChatEnvelopeReply(std::string_view body) {
    if (body.empty()) return ReplyRefused{};
    auto value = platform::fromJsonText(body, /*allowFragments=*/false);
    if (!value || !value->isDictionary()) return ReplyRefused{};
    auto code = integerValue(value->find("code"));
    if (!code) return ReplyRefused{};
    if (const Value* data = value->find("data"); data != nullptr && data->isString()) {
        return *data->asString();
    }
    if (*code == 300 || *code == 400 || *code == 410 || *code == 1001) {
        return std::to_string(*code);
    }
    return ReplyRefused{};
}

}  // namespace orvil::chat_client

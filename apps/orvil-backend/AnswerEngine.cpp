#include "AnswerEngine.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "ClientErrorText.h"
#include "TlsServing.h"
#include "platform/base/Mutex.h"

namespace orvil::backend {

using nlohmann::json;

namespace {

// The start of a long message, cut on a character boundary, so that answers quoting the last
// message do not grow with every exchange.
std::string excerpt(const std::string& text) {
    constexpr std::size_t kMaxBytes = 80;
    if (text.size() <= kMaxBytes) return text;
    std::size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

}  // namespace

std::string echoReply(const ChatContent& content) {
    std::string reply = "You asked: \"" + content.question + "\". ";
    if (content.system.empty())
        reply += "I was given no instructions. ";
    else
        reply += "I am following the instructions \"" + content.system + "\". ";
    if (content.history.empty()) {
        reply += "This is the start of our conversation.";
    } else {
        const HistoryEntry& last = content.history.back();
        reply += "Our conversation so far has " + std::to_string(content.history.size()) +
                 (content.history.size() == 1 ? " earlier message" : " earlier messages") +
                 "; the last one was " + (last.isSent ? "yours" : "mine") + ": \"" +
                 excerpt(last.message) + "\".";
    }
    return reply;
}

std::optional<std::string> findFilterWord(std::string_view text,
                                          const std::vector<std::string>& words) {
    auto lower = [](std::string_view in) {
        std::string out(in);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    std::string haystack = lower(text);
    for (const auto& word : words) {
        if (!word.empty() && haystack.find(lower(word)) != std::string::npos) return word;
    }
    return std::nullopt;
}

json chatCompletionRequest(const ChatContent& content, const std::string& model) {
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", content.system}});
    for (const auto& entry : content.history)
        messages.push_back(
            {{"role", entry.isSent ? "user" : "assistant"}, {"content", entry.message}});
    messages.push_back({{"role", "user"}, {"content", content.question}});
    return {{"model", model}, {"messages", std::move(messages)}};
}

std::optional<std::string> chatCompletionAnswer(std::string_view responseBody) {
    auto parsed = parseOutsideJson(responseBody, "answer");
    const json* object = std::get_if<json>(&parsed);
    if (!object || !object->is_object()) return std::nullopt;
    const json& value = *object;
    auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json& first = (*choices)[0];
    if (!first.is_object()) return std::nullopt;
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::nullopt;
    auto text = message->find("content");
    if (text == message->end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

ChatCompletionClient::ChatCompletionClient(OpenAiOptions options) : options_(std::move(options)) {}

ChatCompletionClient::~ChatCompletionClient() = default;

std::optional<std::pair<std::string, std::string>> ChatCompletionClient::splitBaseUrl(
    const std::string& url) {
    std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::size_t pathStart = url.find('/', schemeEnd + 3);
    std::string hostPort = url.substr(0, pathStart);
    if (hostPort.size() <= schemeEnd + 3) return std::nullopt;
    std::string path = pathStart == std::string::npos ? "" : url.substr(pathStart);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return std::make_pair(hostPort, path);
}

CompletionResult ChatCompletionClient::complete(const ChatContent& content) {
    auto parts = splitBaseUrl(options_.baseUrl);
    if (!parts) return {false, "the model base URL is not an http(s) URL"};
    httplib::Client client(parts->first);
    if (!client.is_valid()) return {false, "the model base URL is not usable"};
    client.set_connection_timeout(options_.timeout);
    client.set_read_timeout(options_.timeout);
    client.set_write_timeout(options_.timeout);
    trustConfiguredAuthorities(client, parts->first);
    if (const char* key = std::getenv(options_.apiKeyEnv.c_str()); key && *key)
        client.set_bearer_token_auth(key);
    {
        platform::MutexLock lock(mutex_);
        if (cancelled_) return {false, "cancelled"};
        inFlight_ = &client;
    }
    auto result =
        client.Post(parts->second + "/chat/completions",
                    toJsonText(chatCompletionRequest(content, options_.model)), "application/json");
    {
        platform::MutexLock lock(mutex_);
        inFlight_ = nullptr;
    }
    if (!result) return {false, "model request failed: " + clientErrorText(result.error())};
    if (result->status != 200)
        return {false, "model server answered HTTP " + std::to_string(result->status)};
    auto answer = chatCompletionAnswer(result->body);
    if (!answer) return {false, "model answer has no choices[0].message.content text"};
    return {true, std::move(*answer)};
}

void ChatCompletionClient::cancel() {
    platform::MutexLock lock(mutex_);
    cancelled_ = true;
    if (inFlight_) inFlight_->stop();
}

}  // namespace orvil::backend

// POST /admin/push: the maker's push sender. The payload is encrypted for the subscription
// (aes128gcm, a fresh sender key and salt each time) and posted to its endpoint, a push
// resource, with TTL, Urgency and a VAPID token signed with the backend's own P-256 key.
#include <fstream>
#include <sstream>

#include "BackendImpl.h"
#include "ClientErrorText.h"
#include "crypto/WebPush.h"

namespace orvil::backend {

namespace fs = std::filesystem;
namespace webpush = crypto::webpush;

namespace {

constexpr std::chrono::seconds kSendTimeout{10};
// How long a VAPID token stays good (at most a day).
constexpr std::chrono::hours kTokenLifetime{12};
constexpr const char* kVapidSubject = "mailto:push@orvil-backend.invalid";

bool isUrgency(const std::string& text) {
    return text == "very-low" || text == "low" || text == "normal" || text == "high";
}

// The origin a VAPID token names as its audience: scheme, host and port of the endpoint.
std::string originOf(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    const std::size_t pathStart = url.find('/', schemeEnd + 3);
    return url.substr(0, pathStart);
}

std::optional<webpush::KeyPair> parseVapidFile(const std::string& text) {
    json stored = json::parse(text, nullptr, false);
    if (!stored.is_object() || !stored.contains("private") || !stored.contains("public") ||
        !stored["private"].is_string() || !stored["public"].is_string()) {
        return std::nullopt;
    }
    auto privateKey = webpush::base64UrlDecode(stored["private"].get<std::string>());
    auto publicKey = webpush::base64UrlDecode(stored["public"].get<std::string>());
    if (!privateKey || !publicKey) return std::nullopt;
    webpush::KeyPair keys{std::move(*privateKey), std::move(*publicKey)};
    if (!webpush::isValidKeyPair(keys)) return std::nullopt;
    return keys;
}

struct PushRequest {
    std::string endpoint;
    webpush::Bytes p256dh;
    webpush::Bytes auth;
    std::string payload;
    int ttl = 0;
    std::string urgency = "normal";
};

// The request's fields, or what is wrong with them.
std::variant<PushRequest, std::string> readPushRequest(const std::string& body) {
    json request = json::parse(body, nullptr, false);
    if (!request.is_object()) return std::string("body is not a JSON object");
    const json* subscription =
        request.contains("subscription") ? &request["subscription"] : nullptr;
    if (subscription == nullptr || !subscription->is_object())
        return std::string("\"subscription\" is missing");
    PushRequest out;
    const auto text = [](const json& object, const char* key) -> std::optional<std::string> {
        if (!object.is_object() || !object.contains(key) || !object[key].is_string())
            return std::nullopt;
        return object[key].get<std::string>();
    };
    auto endpoint = text(*subscription, "endpoint");
    const json keys = subscription->value("keys", json::object());
    auto p256dh = text(keys, "p256dh");
    auto auth = text(keys, "auth");
    if (!endpoint || !ChatCompletionClient::splitBaseUrl(*endpoint))
        return std::string("\"subscription.endpoint\" is not an http(s) URL");
    out.endpoint = *endpoint;
    auto p256dhBytes = p256dh ? webpush::base64UrlDecode(*p256dh) : std::nullopt;
    if (!p256dhBytes || p256dhBytes->size() != webpush::kPublicKeySize)
        return std::string("\"subscription.keys.p256dh\" is not a base64url P-256 point");
    auto authBytes = auth ? webpush::base64UrlDecode(*auth) : std::nullopt;
    if (!authBytes || authBytes->size() != webpush::kAuthSecretSize)
        return std::string("\"subscription.keys.auth\" is not 16 bytes of base64url");
    out.p256dh = std::move(*p256dhBytes);
    out.auth = std::move(*authBytes);
    if (!request.contains("payload")) return std::string("\"payload\" is missing");
    out.payload = request["payload"].is_string() ? request["payload"].get<std::string>()
                                                 : toJsonText(request["payload"]);
    const json ttl = request.value("ttl", json(60));
    if (!ttl.is_number_integer() || ttl.get<long long>() < 0 || ttl.get<long long>() > 2419200)
        return std::string("\"ttl\" is not a whole number of seconds from 0 to 2419200");
    out.ttl = ttl.get<int>();
    const json urgency = request.value("urgency", json("normal"));
    if (!urgency.is_string() || !isUrgency(urgency.get<std::string>()))
        return std::string("\"urgency\" is not very-low, low, normal or high");
    out.urgency = urgency.get<std::string>();
    return out;
}

}  // namespace

platform::Expected<void, std::string> Backend::Impl::loadVapidKey() {
    if (vapidKey) return {};
    const fs::path path = options.dataDir / kVapidKeyFile;
    std::error_code error;
    if (fs::exists(path, error)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto keys = parseVapidFile(text.str());
        if (!keys) return platform::Unexpected(path.string() + " does not hold a P-256 key pair");
        vapidKey = std::move(*keys);
        return {};
    }
    auto keys = webpush::generateKeyPair();
    if (!keys) return platform::Unexpected(std::move(keys).error());
    const json stored{{"private", webpush::base64UrlEncode(keys->privateKey)},
                      {"public", webpush::base64UrlEncode(keys->publicKey)}};
    if (auto written = writePrivateFile(path, stored.dump() + "\n"); !written)
        return platform::Unexpected(written.error());
    vapidKey = std::move(*keys);
    return {};
}

void Backend::Impl::handlePush(const httplib::Request& req, httplib::Response& res) {
    if (refuseRemote(req, res)) return;
    const auto refuse = [&](int status, const std::string& reason, json entry) {
        entry["verdict"] = "refused";
        entry["reason"] = reason;
        log.record("pushSend", std::move(entry), now());
        res.status = status;
        setBody(res, toJsonText(errorEnvelope(status, reason)), kJson);
    };
    auto parsed = readPushRequest(req.body);
    if (auto* reason = std::get_if<std::string>(&parsed))
        return refuse(400, *reason, json::object());
    const PushRequest& push = std::get<PushRequest>(parsed);
    json entry{{"endpoint", push.endpoint},
               {"ttl", push.ttl},
               {"urgency", push.urgency},
               {"payload", push.payload}};
    if (!vapidKey) return refuse(500, "the VAPID key is not loaded", entry);

    const webpush::Bytes plaintext(push.payload.begin(), push.payload.end());
    auto body = webpush::encrypt(plaintext, push.p256dh, push.auth);
    if (!body) return refuse(400, "cannot encrypt the payload: " + body.error(), entry);
    const std::string audience = originOf(push.endpoint);
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             (now() + kTokenLifetime).time_since_epoch())
                             .count();
    auto token = webpush::vapidToken(*vapidKey, audience, expires, kVapidSubject);
    if (!token) return refuse(500, token.error(), entry);

    entry["bodyBytes"] = body->size();
    entry["recordSize"] = webpush::kRecordSize;
    entry["contentEncoding"] = "aes128gcm";
    entry["vapid"] = {{"aud", audience},
                      {"exp", expires},
                      {"sub", kVapidSubject},
                      {"k", webpush::base64UrlEncode(vapidKey->publicKey)}};

    auto parts = ChatCompletionClient::splitBaseUrl(push.endpoint);
    httplib::Client client(parts->first);
    client.set_connection_timeout(kSendTimeout);
    client.set_read_timeout(kSendTimeout);
    client.set_write_timeout(kSendTimeout);
    client.enable_server_certificate_verification(true);
    const std::string path = push.endpoint.substr(parts->first.size());
    const httplib::Headers headers{
        {"Content-Encoding", "aes128gcm"},
        {"TTL", std::to_string(push.ttl)},
        {"Urgency", push.urgency},
        {"Authorization", webpush::vapidAuthorization(*token, vapidKey->publicKey)},
    };
    auto result =
        client.Post(path.empty() ? "/" : path, headers, reinterpret_cast<const char*>(body->data()),
                    body->size(), "application/octet-stream");
    if (!result) {
        return refuse(502, "the push service cannot be reached: " + clientErrorText(result.error()),
                      entry);
    }
    entry["status"] = result->status;
    if (result->has_header("Location")) entry["location"] = result->get_header_value("Location");
    entry["verdict"] = result->status >= 200 && result->status < 300 ? "sent" : "refused";
    log.record("pushSend", entry, now());
    json answer{{"code", entry["verdict"] == "sent" ? 0 : result->status},
                {"status", result->status}};
    if (entry.contains("location")) answer["location"] = entry["location"];
    sendJson(res, answer);
    res.status = result->status;  // the push service's answer, 201 when it took the message
}

}  // namespace orvil::backend

// POST /admin/push: the maker's push sender. The payload is encrypted for the subscription
// (aes128gcm, a fresh sender key and salt each time) and posted to its endpoint, a push
// resource, with TTL, Urgency and a VAPID token signed with the backend's own P-256 key.
#include <cctype>
#include <fstream>
#include <sstream>

#include "BackendImpl.h"
#include "ClientErrorText.h"
#include "TlsServing.h"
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

// Where a push goes: the server to connect to, the path as the subscription gives it, and the
// origin (RFC 6454) a VAPID token names as its audience.
struct PushTarget {
    std::string server;  // "scheme://host[:port]", for the client
    std::string path;    // from the first "/" on, query included, never re-encoded
    std::string origin;  // scheme and host in lower case, the port unless it is the default
};

std::optional<PushTarget> targetOf(const std::string& url) {
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    const std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // Sent as it is on the request line: nothing there may end or split it.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // Credentials in the URL are neither an origin's part nor sent on.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host = authority;
    std::string port;
    const std::size_t bracket = authority.find(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
            return std::nullopt;
        port = std::to_string(std::stoi(port));
    }
    host = lower(host);
    if (host.empty() || (host.front() == '[') != (host.back() == ']')) return std::nullopt;
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    PushTarget target;
    target.origin = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    target.server = target.origin;
    if (authorityEnd != std::string::npos) {
        target.path = url.substr(authorityEnd, url.find('#', authorityEnd) - authorityEnd);
    }
    if (target.path.empty() || target.path[0] != '/') target.path = "/" + target.path;
    return target;
}

// What a push service's refusal means for the caller: the push service said it, not us.
std::string pushServiceSaid(int status) {
    std::string said = "the push service answered " + std::to_string(status);
    if (status == 401 || status == 403)
        said += ": it did not accept the backend's VAPID authorization";
    else if (status == 404 || status == 410)
        said += ": the subscription is gone there; stop sending to it and register again";
    else if (status == 413)
        said += ": the message is too large for it";
    else if (status == 429)
        said += ": too many messages; send again later";
    else if (status >= 500)
        said += ": the push service failed; send again later";
    return said;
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
    if (!endpoint || !targetOf(*endpoint))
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
    if (refuseRemote(req, res) || refuseNonJson(req, res)) return;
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
    const PushTarget target = *targetOf(push.endpoint);
    const std::string& audience = target.origin;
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

    httplib::Client client(target.server);
    client.set_connection_timeout(kSendTimeout);
    client.set_read_timeout(kSendTimeout);
    client.set_write_timeout(kSendTimeout);
    trustConfiguredAuthorities(client, target.server);
    // The push resource's path as the push service gave it: re-encoding it ("+" as "%2B") names
    // another resource.
    client.set_url_encode(false);
    const httplib::Headers headers{
        {"Content-Encoding", "aes128gcm"},
        {"TTL", std::to_string(push.ttl)},
        {"Urgency", push.urgency},
        {"Authorization", webpush::vapidAuthorization(*token, vapidKey->publicKey)},
    };
    auto result = client.Post(target.path, headers, reinterpret_cast<const char*>(body->data()),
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
    // Its status is passed on as it is; the message says whose it is.
    if (entry["verdict"] != "sent") answer["msg"] = pushServiceSaid(result->status);
    if (entry.contains("location")) answer["location"] = entry["location"];
    sendJson(res, answer);
    res.status = result->status;  // the push service's answer, 201 when it took the message
}

}  // namespace orvil::backend

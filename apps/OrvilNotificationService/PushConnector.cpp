#include "PushConnector.h"

#include <algorithm>
#include <utility>

#include "platform/base/DebugLog.h"

namespace orvil::program::push {

namespace webpush = crypto::webpush;

bool isEndpointUrl(const std::string& endpoint) {
    if (endpoint.size() > kMaxEndpointBytes) return false;
    for (const char* scheme : {"https://", "http://"}) {
        const std::string prefix(scheme);
        if (endpoint.size() > prefix.size() && endpoint.compare(0, prefix.size(), prefix) == 0)
            return endpoint.find_first_of(" \t\r\n") == std::string::npos;
    }
    return false;
}

std::string handledKey(const std::string& id) {
    const bool plain =
        id.size() <= PushConnector::kMaxPlainIdBytes && (id.empty() || id[0] != '#') &&
        std::all_of(id.begin(), id.end(),
                    [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (plain) return id;
    return "#" + webpush::base64UrlEncode(webpush::sha256(id));
}

PushConnector::PushConnector(PushStore store, Registration registration,
                             std::vector<std::string> ids, std::size_t handledWindow)
    : store_(std::move(store)),
      registration_(std::move(registration)),
      handledWindow_(handledWindow) {
    platform::MutexLock lock(mutex_);
    // Only the newest fit the window. The file holds the keys already.
    const std::size_t skip = ids.size() > handledWindow_ ? ids.size() - handledWindow_ : 0;
    for (std::size_t i = skip; i < ids.size(); ++i) {
        if (handled_.insert(ids[i]).second) handledOrder_.push_back(ids[i]);
    }
}

platform::Expected<std::unique_ptr<PushConnector>, std::string> PushConnector::open(
    PushStore store, Registration registration, std::size_t handledWindow) {
    auto ids = store.loadHandled();
    if (!ids) return platform::Unexpected(std::move(ids).error());
    return std::make_unique<PushConnector>(std::move(store), std::move(registration),
                                           std::move(*ids), handledWindow);
}

void PushConnector::keepInMemoryOnly() {
    platform::MutexLock lock(mutex_);
    storing_ = false;
}

bool PushConnector::accepts(bool fromDistributor, const std::string& token,
                            const char* call) const {
    if (!fromDistributor) {
        platform::debugLogf("push: %s ignored: not from the registered distributor", call);
        return false;
    }
    if (!registered_ || token.empty() || token.size() > kMaxTokenBytes ||
        token != registration_.token) {
        platform::debugLogf("push: %s ignored: unknown token", call);
        return false;
    }
    return true;
}

void PushConnector::handled(const std::string& id) {
    if (id.empty()) return;
    platform::MutexLock lock(mutex_);
    const std::string key = handledKey(id);
    if (!handled_.insert(key).second) return;
    handledOrder_.push_back(key);
    while (handledOrder_.size() > handledWindow_) {
        handled_.erase(handledOrder_.front());
        handledOrder_.pop_front();
    }
    if (!storing_) return;
    const std::vector<std::string> ids(handledOrder_.begin(), handledOrder_.end());
    auto saved = store_.saveHandled(ids);
    if (!saved) platform::debugLogf("push: cannot keep the handled ids: %s", saved.error().c_str());
    // Said once until they can be kept again, not at every message of a full disk.
    if (!saved && !std::exchange(handledUnsaved_, true)) {
        store_.warn("the ids of the messages handled cannot be kept: " + saved.error() +
                    "; after a restart, a message its distributor brings again may be shown "
                    "again");
    }
    if (saved) handledUnsaved_ = false;
}

PushConnector::MessageOutcome PushConnector::message(bool fromDistributor, const std::string& token,
                                                     const webpush::Bytes& body,
                                                     const std::string& id) {
    platform::MutexLock lock(mutex_);
    if (!accepts(fromDistributor, token, "Message")) return {};
    if (!id.empty() && handled_.count(handledKey(id)) != 0) {
        platform::debugLogf("push: message %s handled before, not again", id.c_str());
        return {Verdict::duplicate, {}};
    }
    auto plain = webpush::decrypt(body, registration_.keys, registration_.authSecret);
    if (!plain) {
        platform::debugLogf("push: message %s refused: %s (%zu bytes)",
                            id.empty() ? "without id" : id.c_str(),
                            std::string(webpush::describe(plain.error())).c_str(), body.size());
        return {Verdict::refused, {}};
    }
    return {Verdict::deliver, std::string(plain->begin(), plain->end())};
}

PushConnector::EndpointOutcome PushConnector::newEndpoint(bool fromDistributor,
                                                          const std::string& token,
                                                          const std::string& endpoint) {
    platform::MutexLock lock(mutex_);
    if (!accepts(fromDistributor, token, "NewEndpoint")) return {};
    if (!isEndpointUrl(endpoint)) {
        platform::debugLog("push: NewEndpoint ignored: not an http(s) URL of at most 1000 bytes");
        return {};
    }
    EndpointOutcome outcome{true, endpoint != registration_.endpoint, ""};
    registration_.endpoint = endpoint;
    if (!storing_) return outcome;
    if (auto saved = store_.save(registration_); !saved) {
        platform::debugLogf("push: cannot keep the endpoint: %s", saved.error().c_str());
        outcome.notStored = saved.error();
    }
    return outcome;
}

bool PushConnector::unregistered(bool fromDistributor, const std::string& token) {
    platform::MutexLock lock(mutex_);
    if (!accepts(fromDistributor, token, "Unregistered")) return false;
    registered_ = false;
    if (!storing_) {
        // `push register` with a distributor that drops us at once: what is stored stays.
    } else if (auto forgotten = store_.forget(); !forgotten) {
        platform::debugLogf("push: cannot forget the registration: %s", forgotten.error().c_str());
    }
    handled_.clear();
    handledOrder_.clear();
    return true;
}

bool PushConnector::isRegistered() const {
    platform::MutexLock lock(mutex_);
    return registered_;
}

Registration PushConnector::registration() const {
    platform::MutexLock lock(mutex_);
    return registration_;
}

}  // namespace orvil::program::push

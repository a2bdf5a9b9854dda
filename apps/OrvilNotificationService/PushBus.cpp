#include "PushBus.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "platform/base/DebugLog.h"
#include "platform/storage/Config.h"

namespace orvil::program::push {

using platform::BusCall;
using platform::BusError;
using platform::BusMethodCall;
using platform::BusService;
using platform::BusValue;
using platform::Unexpected;
namespace bus_errors = platform::bus_errors;

namespace {

constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kDescription = "Orvil notifications";

std::string reasonOf(const BusError& error) {
    return error.message.empty() ? error.name : error.message;
}

platform::Expected<std::vector<std::string>, std::string> namesFrom(BusService& bus,
                                                                    const char* member) {
    auto reply = bus.callMethodAndWait({kBusDaemon, kBusDaemonPath, kBusDaemon, member, {}});
    if (!reply) return Unexpected("cannot list the bus's names: " + reasonOf(reply.error()));
    std::vector<std::string> names;
    if (reply->empty()) return names;
    for (const BusValue& name : reply->front().items()) names.push_back(name.text());
    return names;
}

bool hasInterface(BusService& bus, const std::string& destination, const std::string& path,
                  const std::string& interface) {
    auto reply = bus.callMethodAndWait(
        {destination, path, "org.freedesktop.DBus.Introspectable", "Introspect", {}},
        std::chrono::duration_cast<std::chrono::milliseconds>(kRegisterTimeout));
    if (!reply || reply->empty()) return false;
    return reply->front().text().find("\"" + interface + "\"") != std::string::npos;
}

// The text of a dictionary's entry, when it is a string.
std::string textIn(const BusValue& dictionary, const char* key, bool* present = nullptr) {
    const BusValue* value = dictionary.find(key);
    const bool isText = value != nullptr && (value->signature() == "s");
    if (present != nullptr) *present = isText;
    return isText ? value->text() : std::string();
}

}  // namespace

std::string connectorBusName() {
    return platform::config::value(platform::config::kHostBundleId) + ".OrvilNotificationService";
}

platform::Expected<std::vector<std::string>, std::string> listDistributors(BusService& bus) {
    std::vector<std::string> found;
    for (const char* member : {"ListNames", "ListActivatableNames"}) {
        auto names = namesFrom(bus, member);
        if (!names) return Unexpected(std::move(names).error());
        for (auto& name : *names) {
            const std::string prefix = kDistributorPrefix;
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
                found.push_back(std::move(name));
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

platform::Expected<std::string, std::string> chooseDistributor(
    const std::vector<std::string>& distributors, const std::string& wanted) {
    const std::string prefix = kDistributorPrefix;
    std::string list;
    for (const auto& name : distributors)
        list += (list.empty() ? "" : ", ") + name.substr(prefix.size());
    if (distributors.empty()) {
        return Unexpected(std::string(
            "no UnifiedPush distributor on the session bus (no name starts with "
            "org.unifiedpush.Distributor.): install and start one, then register again"));
    }
    if (!wanted.empty()) {
        const std::string full = wanted.rfind(prefix, 0) == 0 ? wanted : prefix + wanted;
        if (std::find(distributors.begin(), distributors.end(), full) != distributors.end())
            return full;
        return Unexpected("no distributor \"" + wanted +
                          "\" on the session bus; there are: " + list);
    }
    if (distributors.size() == 1) return distributors.front();
    return Unexpected("several distributors on the session bus (" + list +
                      "): choose one with --distributor NAME or UNIFIEDPUSH_DISTRIBUTOR");
}

platform::Expected<void, std::string> registerWithDistributor(BusService& bus,
                                                              const Registration& registration,
                                                              const std::string& service) {
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRegisterTimeout);
    const std::string& distributor = registration.distributor;
    if (hasInterface(bus, distributor, kDistributorPath, kDistributor2)) {
        auto reply = bus.callMethodAndWait(
            {distributor,
             kDistributorPath,
             kDistributor2,
             "Register",
             {BusValue::dictionary({{"service", BusValue::string(service)},
                                    {"token", BusValue::string(registration.token)},
                                    {"description", BusValue::string(kDescription)}})}},
            timeout);
        if (!reply)
            return Unexpected("the distributor did not register us: " + reasonOf(reply.error()));
        if (reply->empty()) return Unexpected(std::string("the distributor gave no answer"));
        if (textIn(reply->front(), "success") == "REGISTRATION_SUCCEEDED") return {};
        const std::string reason = textIn(reply->front(), "reason");
        return Unexpected("the distributor refused the registration: " +
                          (reason.empty() ? std::string("no reason given") : reason));
    }
    auto reply =
        bus.callMethodAndWait({distributor,
                               kDistributorPath,
                               kDistributor1,
                               "Register",
                               {BusValue::string(service), BusValue::string(registration.token),
                                BusValue::string(kDescription)}},
                              timeout);
    if (!reply)
        return Unexpected("the distributor did not register us: " + reasonOf(reply.error()));
    // Older distributors answer "NEW_ENDPOINT" for a success.
    if (reply->size() >= 1 && (*reply)[0].text() != "REGISTRATION_FAILED") return {};
    const std::string reason = reply->size() >= 2 ? (*reply)[1].text() : std::string();
    return Unexpected("the distributor refused the registration: " +
                      (reason.empty() ? std::string("no reason given") : reason));
}

platform::Expected<void, std::string> unregisterFromDistributor(BusService& bus,
                                                                const Registration& registration) {
    // The method has no answer to wait for; a short bound tells a missing distributor apart.
    constexpr std::chrono::milliseconds kBound{3000};
    const std::string& distributor = registration.distributor;
    platform::BusReply reply =
        hasInterface(bus, distributor, kDistributorPath, kDistributor2)
            ? bus.callMethodAndWait(
                  {distributor,
                   kDistributorPath,
                   kDistributor2,
                   "Unregister",
                   {BusValue::dictionary({{"token", BusValue::string(registration.token)}})}},
                  kBound)
            : bus.callMethodAndWait({distributor,
                                     kDistributorPath,
                                     kDistributor1,
                                     "Unregister",
                                     {BusValue::string(registration.token)}},
                                    kBound);
    if (!reply && reply.error().name != "org.freedesktop.DBus.Error.NoReply" &&
        reply.error().name != "org.freedesktop.DBus.Error.Timeout") {
        return Unexpected(reasonOf(reply.error()));
    }
    return {};
}

platform::Expected<void, std::string> DistributorOwner::follow(BusService& bus,
                                                               const std::string& distributor) {
    auto subscribed = bus.subscribe(
        {kBusDaemon, kBusDaemonPath, kBusDaemon, "NameOwnerChanged"},
        [this, distributor](const platform::BusSignal& signal) {
            // Anyone may send this signal, addressed to us, whatever our match says: only the
            // bus driver's tells who owns the name.
            if (signal.sender != kBusDaemon || signal.arguments.size() != 3 ||
                signal.arguments[0].signature() != "s" || signal.arguments[2].signature() != "s" ||
                signal.arguments[0].text() != distributor) {
                return;
            }
            std::function<void(const std::string&)> changed;
            {
                platform::MutexLock lock(mutex_);
                owner_ = signal.arguments[2].text();
                changed = changed_;
            }
            if (changed) changed(signal.arguments[2].text());
        });
    if (!subscribed) return Unexpected(std::move(subscribed).error());
    // Not running (an activatable distributor, say): its owner comes with the signal. The
    // answer is kept on the bus thread, in its place among the signals: kept after the wait, it
    // could overwrite a change that came right after it.
    auto answered = std::make_shared<std::promise<void>>();
    bus.callMethod(
        {kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner", {BusValue::string(distributor)}},
        BusService::kDefaultCallTimeout, [this, answered](platform::BusReply reply) {
            if (reply && !reply->empty()) {
                platform::MutexLock lock(mutex_);
                owner_ = reply->front().text();
            }
            answered->set_value();
        });
    answered->get_future().wait();
    return {};
}

bool DistributorOwner::is(const std::string& sender) const {
    platform::MutexLock lock(mutex_);
    return !owner_.empty() && sender == owner_;
}

void DistributorOwner::onChange(std::function<void(const std::string& owner)> changed) {
    platform::MutexLock lock(mutex_);
    changed_ = std::move(changed);
}

platform::BusObject connectorObject(std::shared_ptr<PushConnector> connector,
                                    std::shared_ptr<DistributorOwner> owner,
                                    ConnectorHandlers handlers) {
    auto shared = std::make_shared<ConnectorHandlers>(std::move(handlers));

    // Both versions end here: the answer is sent at once, before the push's work is done.
    const auto message = [connector, owner, shared](BusCall call, const std::string& token,
                                                    const std::string& body, const std::string& id,
                                                    bool dictionary) {
        const bool fromDistributor = owner->is(call.sender());
        const auto outcome = connector->message(
            fromDistributor, token, crypto::webpush::Bytes(body.begin(), body.end()), id);
        using Verdict = PushConnector::Verdict;
        if (outcome.verdict == Verdict::ignored) {
            std::move(call).fail(
                {bus_errors::kAccessDenied, fromDistributor
                                                ? "unknown token"
                                                : "not the distributor this app registered with"});
            return;
        }
        if (outcome.verdict == Verdict::deliver) {
            if (!shared->deliver(outcome.payload)) {
                // Not remembered: when it comes again, it is taken.
                std::move(call).fail(
                    {bus_errors::kFailed, "busy: deliver the message again later"});
                return;
            }
            connector->handled(id);
        }
        // A duplicate, and a body that will never decrypt, are acknowledged, so that the
        // distributor does not bring them back.
        if (!dictionary) {
            std::move(call).reply({});
            return;
        }
        std::vector<std::pair<std::string, BusValue>> answer;
        if (!id.empty()) answer.emplace_back("id", BusValue::string(id));
        std::move(call).reply({BusValue::dictionary(std::move(answer))});
    };
    const auto newEndpoint = [connector, owner, shared](BusCall call, const std::string& token,
                                                        const std::string& endpoint) {
        if (const auto outcome = connector->newEndpoint(owner->is(call.sender()), token, endpoint);
            outcome.taken) {
            shared->newEndpoint(connector->registration(), outcome);
            std::move(call).reply({});
        } else {
            std::move(call).fail({bus_errors::kAccessDenied, "not taken"});
        }
    };
    const auto unregistered = [connector, owner, shared](BusCall call, const std::string& token) {
        if (connector->unregistered(owner->is(call.sender()), token)) {
            shared->unregistered();
            std::move(call).reply({});
        } else {
            std::move(call).fail({bus_errors::kAccessDenied, "not taken"});
        }
    };
    // A call from anyone but the distributor is refused before its arguments are even read, and
    // one too long for what it carries before they are copied.
    const auto bounded = [owner](platform::BusMethod method, std::size_t bound) {
        method.admit =
            [owner, member = method.name](const std::string& sender) -> std::optional<BusError> {
            if (owner->is(sender)) return std::nullopt;
            platform::debugLog("push: " + member + " ignored: not from the registered distributor");
            return BusError{bus_errors::kAccessDenied,
                            "not the distributor this app registered with"};
        };
        method.maxArgumentBytes = bound;
        return method;
    };
    // A field of the wrong type is a call that does not follow the interface: ignored.
    const auto dictionaryText = [](const BusCall& call, const char* key) {
        return textIn(call.arguments()[0], key);
    };

    platform::BusInterface v2{
        kConnector2,
        {
            bounded({"Message",
                     {{"args", "a{sv}"}},
                     {{"res", "a{sv}"}},
                     [message](BusCall call) {
                         const BusValue& args = call.arguments()[0];
                         const BusValue* body = args.find("message");
                         const BusValue* id = args.find("id");
                         bool hasToken = false;
                         const std::string token = textIn(args, "token", &hasToken);
                         // An id of another type would silently mean "no id", and no
                         // duplicate check.
                         if (!hasToken || body == nullptr || body->signature() != "ay" ||
                             (id != nullptr && id->signature() != "s")) {
                             std::move(call).fail(
                                 {bus_errors::kInvalidArgs,
                                  "Message takes \"token\" (s), \"message\" (ay) and an "
                                  "optional \"id\" (s)"});
                             return;
                         }
                         const std::string idText = id != nullptr ? id->text() : std::string();
                         message(std::move(call), token, body->text(), idText, true);
                     }},
                    kMaxMessageArgumentBytes),
            bounded({"NewEndpoint",
                     {{"args", "a{sv}"}},
                     {},
                     [newEndpoint, dictionaryText](BusCall call) {
                         const std::string token = dictionaryText(call, "token");
                         const std::string endpoint = dictionaryText(call, "endpoint");
                         newEndpoint(std::move(call), token, endpoint);
                     }},
                    kMaxCallArgumentBytes),
            bounded({"Unregistered",
                     {{"args", "a{sv}"}},
                     {},
                     [unregistered, dictionaryText](BusCall call) {
                         const std::string token = dictionaryText(call, "token");
                         unregistered(std::move(call), token);
                     }},
                    kMaxCallArgumentBytes),
        },
        {}};
    platform::BusInterface v1{
        kConnector1,
        {
            bounded({"Message",
                     {{"token", "s"}, {"message", "ay"}, {"messageIdentifier", "s"}},
                     {},
                     [message](BusCall call) {
                         const std::string token = call.arguments()[0].text();
                         const std::string& body = call.arguments()[1].text();
                         const std::string id = call.arguments()[2].text();
                         message(std::move(call), token, body, id, false);
                     }},
                    kMaxMessageArgumentBytes),
            bounded({"NewEndpoint",
                     {{"token", "s"}, {"endpoint", "s"}},
                     {},
                     [newEndpoint](BusCall call) {
                         const std::string token = call.arguments()[0].text();
                         const std::string endpoint = call.arguments()[1].text();
                         newEndpoint(std::move(call), token, endpoint);
                     }},
                    kMaxCallArgumentBytes),
            bounded({"Unregistered",
                     {{"token", "s"}},
                     {},
                     [unregistered](BusCall call) {
                         const std::string token = call.arguments()[0].text();
                         unregistered(std::move(call), token);
                     }},
                    kMaxCallArgumentBytes),
        },
        {}};
    return {kConnectorPath, {std::move(v2), std::move(v1)}};
}

}  // namespace orvil::program::push

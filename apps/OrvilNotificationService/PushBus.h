#pragma once
// The push connector on the session bus: the distributors there, registering with one (the
// Distributor2 interface, or Distributor1 where a distributor has only that), and the connector
// object (Connector2, and Connector1 for older distributors) at /org/unifiedpush/Connector.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PushConnector.h"
#include "platform/base/Mutex.h"
#include "platform/desktop/BusService.h"

namespace orvil::program::push {

inline constexpr const char* kConnectorPath = "/org/unifiedpush/Connector";
inline constexpr const char* kDistributorPath = "/org/unifiedpush/Distributor";
inline constexpr const char* kConnector1 = "org.unifiedpush.Connector1";
inline constexpr const char* kConnector2 = "org.unifiedpush.Connector2";
inline constexpr const char* kDistributor1 = "org.unifiedpush.Distributor1";
inline constexpr const char* kDistributor2 = "org.unifiedpush.Distributor2";
// How long a distributor may take to answer a registration and send the endpoint.
inline constexpr std::chrono::seconds kRegisterTimeout{30};

// The app's bus name: the host bundle identifier and ".OrvilNotificationService".
std::string connectorBusName();

// The distributors' bus names, running or activatable, sorted.
platform::Expected<std::vector<std::string>, std::string> listDistributors(
    platform::BusService& bus);
// Picks one of `distributors`: the one `wanted` names (the part after the prefix, or the whole
// name), else the only one; a clear error when there is none, or several and none is named.
platform::Expected<std::string, std::string> chooseDistributor(
    const std::vector<std::string>& distributors, const std::string& wanted);

// Registers `registration` with its distributor under `service` (Distributor2 when the
// distributor has it, else Distributor1); the distributor's reason when it refuses.
platform::Expected<void, std::string> registerWithDistributor(platform::BusService& bus,
                                                              const Registration& registration,
                                                              const std::string& service);
// Tells the distributor to drop the registration.
platform::Expected<void, std::string> unregisterFromDistributor(platform::BusService& bus,
                                                                const Registration& registration);

// Keeps the unique name that owns the distributor's bus name (it changes when the distributor
// restarts), so that calls can be told to come from it.
class DistributorOwner {
  public:
    // Looks the owner up and follows its changes; an error when the changes cannot be followed.
    // Waits for the bus: not on the bus thread.
    platform::Expected<void, std::string> follow(platform::BusService& bus,
                                                 const std::string& distributor);
    bool is(const std::string& sender) const;
    // Called on the bus thread with each new owner the bus driver announces after follow() ("":
    // the distributor left the bus). Set before follow().
    void onChange(std::function<void(const std::string& owner)> changed);

  private:
    mutable platform::Mutex mutex_;
    std::string owner_ ORVIL_GUARDED_BY(mutex_);
    std::function<void(const std::string&)> changed_ ORVIL_GUARDED_BY(mutex_);
};

// What the connector object does with the calls it takes. Each runs on the bus thread and must
// not wait; the call is answered when it returns.
struct ConnectorHandlers {
    // A message for us that decrypted: queue it; false when it cannot be taken now (the call
    // then gets an error, so the distributor keeps the message).
    std::function<bool(std::string payload)> deliver;
    // The registration with its new endpoint (stored already, unless `outcome` says why not).
    std::function<void(const Registration& updated, const PushConnector::EndpointOutcome& outcome)>
        newEndpoint;
    std::function<void()> unregistered;
};

// What a Message call's arguments may take in all: a body of at most 4096 bytes, a token, an
// id and the dictionary around them, with room to spare.
inline constexpr std::size_t kMaxMessageArgumentBytes = 16 * 1024;
// The same for NewEndpoint and Unregistered: a token, an endpoint of at most 1000 bytes.
inline constexpr std::size_t kMaxCallArgumentBytes = 4 * 1024;

// The connector object at kConnectorPath, deciding through `connector` (calls from anyone but
// `owner` are refused before their arguments are read).
platform::BusObject connectorObject(std::shared_ptr<PushConnector> connector,
                                    std::shared_ptr<DistributorOwner> owner,
                                    ConnectorHandlers handlers);

}  // namespace orvil::program::push

#pragma once
// A service on the D-Bus session bus: one connection, run by a bus thread of its own, that owns
// names, exports objects, answers their method calls, emits signals, calls methods on other peers
// and follows their signals.
//
// Threads: every handler given to a BusService (method handlers, call results, signal handlers,
// the disconnect handler) runs on the bus thread, and must not wait there: a method whose answer
// takes time keeps its BusCall, hands it to another thread and replies from there when the work
// ends, while the bus thread goes on answering every other call. All other member functions, and
// BusCall's replies, may be used from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/base/OnceFunction.h"
#include "platform/desktop/BusValue.h"

namespace orvil::platform {

// A D-Bus error: its name ("org.freedesktop.DBus.Error.InvalidArgs") and a message for people.
struct BusError {
    std::string name;
    std::string message;
};

namespace bus_errors {
inline constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
}  // namespace bus_errors

// A named argument of a method or signal, for the signature and the introspection data.
struct BusArgument {
    std::string name;
    std::string signature;
};

class BusCall;

struct BusMethod {
    std::string name;
    std::vector<BusArgument> in;
    std::vector<BusArgument> out;
    // Called on the bus thread for each call whose arguments match `in`.
    std::function<void(BusCall call)> handler;
    // Asked with the caller's unique name before the arguments are read, so that a call from
    // a stranger costs no copy: an error refuses the call, which the handler never sees.
    std::function<std::optional<BusError>(const std::string& sender)> admit = nullptr;
    // The most the arguments may take in all (0: no bound), each string and byte array by its
    // length and each other value as 8 bytes, counted while they are read: a call over it gets
    // LimitsExceeded before more than the bound is copied.
    std::size_t maxArgumentBytes = 0;
};

struct BusSignalDeclaration {
    std::string name;
    std::vector<BusArgument> arguments;
};

struct BusInterface {
    std::string name;
    std::vector<BusMethod> methods;
    std::vector<BusSignalDeclaration> signals;
};

struct BusObject {
    std::string path;
    std::vector<BusInterface> interfaces;
};

// One method call received, held until it is answered. Move-only; replying consumes it. A call
// dropped unanswered is answered with an error, so its caller never waits in vain.
class BusCall {
  public:
    BusCall(BusCall&&) noexcept;
    BusCall& operator=(BusCall&&) noexcept;
    BusCall(const BusCall&) = delete;
    BusCall& operator=(const BusCall&) = delete;
    ~BusCall();

    // The caller's unique connection name (":1.42"), for services that check who calls.
    const std::string& sender() const { return sender_; }
    const std::string& path() const { return path_; }
    const std::string& interface() const { return interface_; }
    const std::string& member() const { return member_; }
    const std::vector<BusValue>& arguments() const { return arguments_; }

    // From any thread. Values that do not match the method's out arguments are a programming
    // error: the caller then gets a Failed error instead.
    void reply(std::vector<BusValue> values) &&;
    void fail(BusError error) &&;

  private:
    friend class BusService;
    struct Core;
    BusCall() = default;
    std::shared_ptr<Core> core_;
    std::uint64_t id_ = 0;
    std::string sender_, path_, interface_, member_;
    std::vector<BusValue> arguments_;
};

// A call to make on another peer.
struct BusMethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<BusValue> arguments;
};

using BusReply = Expected<std::vector<BusValue>, BusError>;

// Which signals to follow; an empty field matches anything. A `sender` that is a unique name or
// the bus driver ("org.freedesktop.DBus") is also checked here, on every signal, since the bus
// delivers a signal addressed to us whatever the match rules say.
struct BusSignalMatch {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
};

struct BusSignal {
    std::string sender;  // unique name
    std::string path;
    std::string interface;
    std::string member;
    std::vector<BusValue> arguments;
};

class BusService {
  public:
    // Bounds a call to another peer when the caller names no bound.
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};

    struct Options {
        // The bus to connect to; empty: the session bus ($DBUS_SESSION_BUS_ADDRESS, else the
        // user's bus socket).
        std::string address;
        // Called once, on the bus thread, if the bus goes away (not on stop()).
        OnceFunction<void(std::string why)> onDisconnected;
    };

    // Connects and starts the bus thread; fails with why when the bus cannot be reached.
    static Expected<std::unique_ptr<BusService>, std::string> connect(Options options);
    ~BusService();  // stop()
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // This connection's unique name.
    std::string uniqueName() const;

    // Serves `object` until stop(). Export objects before taking the name their callers use, so
    // that the first call finds them. Fails when the path or a name is not valid.
    Expected<void, std::string> exportObject(BusObject object);
    // Takes a well-known name, failing with a clear message when another connection has it.
    // Waits for the bus's answer: not on the bus thread.
    Expected<void, std::string> requestName(const std::string& name);

    // Queued for sending from any thread; false when the signal cannot be built.
    bool emitSignal(const std::string& path, const std::string& interface,
                    const std::string& member, std::vector<BusValue> arguments);
    // The same, addressed to one connection (`destination`, a unique or well-known name).
    bool emitSignalTo(const std::string& destination, const std::string& path,
                      const std::string& interface, const std::string& member,
                      std::vector<BusValue> arguments);

    // Calls a method of another peer; `done` runs on the bus thread with its answer, its error,
    // or a timeout error after `timeout`.
    void callMethod(BusMethodCall call, std::chrono::milliseconds timeout,
                    OnceFunction<void(BusReply reply)> done);
    // The same, waiting for the answer: not on the bus thread, nor in any of its handlers.
    BusReply callMethodAndWait(BusMethodCall call,
                               std::chrono::milliseconds timeout = kDefaultCallTimeout);

    // Follows matching signals until unsubscribe(); `handler` runs on the bus thread. Returns an
    // id for unsubscribe(), or why the match is not valid.
    Expected<std::uint64_t, std::string> subscribe(BusSignalMatch match,
                                                   std::function<void(const BusSignal&)> handler);
    void unsubscribe(std::uint64_t id);

    // Sends what is queued (replies made before the call included), answers the calls still held
    // with an error, closes the connection and joins the bus thread. Idempotent; not on the bus
    // thread.
    void stop();

    // The introspection data of an object, as Introspect answers it.
    static std::string introspectionXml(const BusObject& object);

  private:
    explicit BusService(std::shared_ptr<BusCall::Core> core);
    std::shared_ptr<BusCall::Core> core_;
};

}  // namespace orvil::platform

#include "platform/desktop/DesktopNotificationServer.h"

#include <cstdlib>
#include <cstring>

#include "platform/desktop/SdBusLibrary.h"
#include "platform/storage/Config.h"

namespace orvil::platform {

namespace {

const sdbus::Functions& sdBus() {
    return sdbus::functions();
}

constexpr const char* kDestination = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::uint64_t callTimeoutMicroseconds() {
    const auto timeout = config::millisecondsFromEnvironment(DesktopNotificationServer::kTimeoutEnv)
                             .value_or(DesktopNotificationServer::kCallTimeout);
    return static_cast<std::uint64_t>(timeout.count()) * 1000;
}

using sdbus::describe;

// Owns what one call allocates.
struct Call {
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Call() {
        sdBus().messageUnref(message);
        sdBus().messageUnref(reply);
        sdBus().errorFree(&error);
    }
};

}  // namespace

struct DesktopNotificationServer::Connection {
    sd_bus* bus = nullptr;
    ~Connection() { sdBus().flushCloseUnref(bus); }
};

DesktopNotificationServer::DesktopNotificationServer() = default;
DesktopNotificationServer::~DesktopNotificationServer() = default;

// Opens the session bus ($DBUS_SESSION_BUS_ADDRESS, else the user's bus socket) unless open.
Expected<void, std::string> DesktopNotificationServer::connect() {
    if (connection_) return {};
    if (!sdBus().problem.empty()) return Unexpected(sdBus().problem);
    auto connection = std::make_unique<Connection>();
    const int r = sdBus().openUser(&connection->bus);
    if (r < 0) return Unexpected(sdbus::sessionBusProblem(r));
    connection_ = std::move(connection);
    return {};
}

namespace {

// Sends the call and waits for its answer; fails with why.
Expected<void, std::string> sendCall(sd_bus* bus, Call& call) {
    const int r =
        sdBus().call(bus, call.message, callTimeoutMicroseconds(), &call.error, &call.reply);
    if (r < 0)
        return Unexpected(std::string(kInterface) + "." + sdBus().messageGetMember(call.message) +
                          " failed: " + describe(r, call.error));
    return {};
}

Unexpected<std::string> buildFailure(int r) {
    return Unexpected(std::string("cannot build the D-Bus message: ") + std::strerror(-r));
}

}  // namespace

Expected<std::vector<std::string>, std::string> DesktopNotificationServer::getCapabilities() {
    if (auto connected = connect(); !connected) return Unexpected(std::move(connected).error());
    auto result = [this]() -> Expected<std::vector<std::string>, std::string> {
        Call call;
        int r = sdBus().messageNewMethodCall(connection_->bus, &call.message, kDestination,
                                             kObjectPath, kInterface, "GetCapabilities");
        if (r < 0) return buildFailure(r);
        if (auto sent = sendCall(connection_->bus, call); !sent)
            return Unexpected(std::move(sent).error());
        char** names = nullptr;
        r = sdBus().messageReadStrv(call.reply, &names);
        std::vector<std::string> read;
        for (char** name = names; name != nullptr && *name != nullptr; ++name) {
            read.emplace_back(*name);
            std::free(*name);
        }
        std::free(names);
        if (r < 0)
            return Unexpected("unexpected answer to GetCapabilities: " + describe(r, call.error));
        return read;
    }();
    if (!result) connection_.reset();
    return result;
}

Expected<std::uint32_t, std::string> DesktopNotificationServer::notify(
    const DesktopNotification& n) {
    if (auto connected = connect(); !connected) return Unexpected(std::move(connected).error());
    auto result = [this, &n]() -> Expected<std::uint32_t, std::string> {
        Call call;
        sd_bus_message*& m = call.message;
        int r = sdBus().messageNewMethodCall(connection_->bus, &m, kDestination, kObjectPath,
                                             kInterface, "Notify");
        if (r >= 0)
            r = sdBus().messageAppend(m, "susss", n.appName.c_str(), n.replacesId,
                                      n.appIcon.c_str(), n.summary.c_str(), n.body.c_str());
        if (r >= 0) r = sdBus().messageOpenContainer(m, 'a', "s");
        for (const auto& action : n.actions)
            if (r >= 0) r = sdBus().messageAppend(m, "s", action.c_str());
        if (r >= 0) r = sdBus().messageCloseContainer(m);
        if (r >= 0) r = sdBus().messageOpenContainer(m, 'a', "{sv}");
        for (const auto& [key, value] : n.hints)
            if (r >= 0) r = sdBus().messageAppend(m, "{sv}", key.c_str(), "s", value.c_str());
        if (r >= 0) r = sdBus().messageCloseContainer(m);
        if (r >= 0) r = sdBus().messageAppend(m, "i", n.expireTimeout);

        if (r < 0) return buildFailure(r);
        if (auto sent = sendCall(connection_->bus, call); !sent)
            return Unexpected(std::move(sent).error());
        std::uint32_t id = 0;
        r = sdBus().messageRead(call.reply, "u", &id);
        if (r < 0) return Unexpected("unexpected answer to Notify: " + describe(r, call.error));
        return id;
    }();
    if (!result) connection_.reset();
    return result;
}

}  // namespace orvil::platform

#include "platform/DesktopNotificationServer.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "platform/Config.h"

namespace orvil::platform {

namespace {

constexpr const char* kDestination = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::uint64_t callTimeoutMicroseconds() {
    const auto timeout = config::millisecondsFromEnvironment(DesktopNotificationServer::kTimeoutEnv)
                             .value_or(DesktopNotificationServer::kCallTimeout);
    return static_cast<std::uint64_t>(timeout.count()) * 1000;
}

std::string describe(int result, const sd_bus_error& error) {
    if (error.message != nullptr && *error.message != '\0') return error.message;
    if (error.name != nullptr && *error.name != '\0') return error.name;
    return std::strerror(-result);
}

// Owns what one call allocates.
struct Call {
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Call() {
        sd_bus_message_unref(message);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
};

}  // namespace

struct DesktopNotificationServer::Connection {
    sd_bus* bus = nullptr;
    ~Connection() { sd_bus_flush_close_unref(bus); }
};

DesktopNotificationServer::DesktopNotificationServer() = default;
DesktopNotificationServer::~DesktopNotificationServer() = default;

// Opens the session bus ($DBUS_SESSION_BUS_ADDRESS, else the user's bus socket) unless open.
std::string DesktopNotificationServer::connect() {
    if (connection_) return {};
    auto connection = std::make_unique<Connection>();
    const int r = sd_bus_open_user(&connection->bus);
    if (r < 0) return std::string("cannot connect to the D-Bus session bus: ") + std::strerror(-r);
    connection_ = std::move(connection);
    return {};
}

namespace {

// Sends the call and waits for its answer; gives why it failed, or nothing.
std::string sendCall(sd_bus* bus, Call& call) {
    const int r =
        sd_bus_call(bus, call.message, callTimeoutMicroseconds(), &call.error, &call.reply);
    if (r < 0)
        return std::string(kInterface) + "." + sd_bus_message_get_member(call.message) +
               " failed: " + describe(r, call.error);
    return {};
}

std::string buildFailure(int r) {
    return std::string("cannot build the D-Bus message: ") + std::strerror(-r);
}

}  // namespace

DesktopNotificationServer::Capabilities DesktopNotificationServer::getCapabilities() {
    Capabilities result;
    if (result.error = connect(); !result.error.empty()) return result;
    Call call;
    int r = sd_bus_message_new_method_call(connection_->bus, &call.message, kDestination,
                                           kObjectPath, kInterface, "GetCapabilities");
    if (r < 0) {
        result.error = buildFailure(r);
    } else if (result.error = sendCall(connection_->bus, call); result.error.empty()) {
        char** names = nullptr;
        r = sd_bus_message_read_strv(call.reply, &names);
        if (r < 0)
            result.error = "unexpected answer to GetCapabilities: " + describe(r, call.error);
        for (char** name = names; name != nullptr && *name != nullptr; ++name) {
            result.names.emplace_back(*name);
            std::free(*name);
        }
        std::free(names);
    }
    if (!result.error.empty()) connection_.reset();
    return result;
}

DesktopNotificationServer::Posted DesktopNotificationServer::notify(const DesktopNotification& n) {
    Posted result;
    if (result.error = connect(); !result.error.empty()) return result;
    Call call;
    sd_bus_message*& m = call.message;
    int r = sd_bus_message_new_method_call(connection_->bus, &m, kDestination, kObjectPath,
                                           kInterface, "Notify");
    if (r >= 0)
        r = sd_bus_message_append(m, "susss", n.appName.c_str(), n.replacesId, n.appIcon.c_str(),
                                  n.summary.c_str(), n.body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& action : n.actions)
        if (r >= 0) r = sd_bus_message_append(m, "s", action.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : n.hints)
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", key.c_str(), "s", value.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", n.expireTimeout);

    if (r < 0) {
        result.error = buildFailure(r);
    } else if (result.error = sendCall(connection_->bus, call); result.error.empty()) {
        r = sd_bus_message_read(call.reply, "u", &result.id);
        if (r < 0) result.error = "unexpected answer to Notify: " + describe(r, call.error);
    }
    if (!result.error.empty()) connection_.reset();
    return result;
}

}  // namespace orvil::platform

#pragma once
// The desktop's notification server ("org.freedesktop.Notifications" on the D-Bus session bus),
// the piece of a Linux desktop that shows notifications (GNOME Shell, KDE Plasma, dunst, mako...).
//
// One connection, opened on first use and dropped after any failure so that the next call
// connects afresh (the server or the bus may have restarted). Not thread-safe: one thread uses an
// object at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvil::platform {

// One notification as the server's Notify call takes it.
struct DesktopNotification {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::vector<std::pair<std::string, std::string>> hints;  // text-valued hints, in this order
    std::int32_t expireTimeout = -1;                         // -1: as the server decides
};

class DesktopNotificationServer {
  public:
    // Bounds each call, so a server that never answers cannot hold the program.
    static constexpr std::chrono::milliseconds kCallTimeout{5000};
    // Replaces kCallTimeout, in milliseconds (tests).
    static constexpr const char* kTimeoutEnv = "ORVIL_DESKTOP_TIMEOUT_MS";

    // Either the value or why there is none.
    struct Capabilities {
        std::vector<std::string> names;
        std::string error;  // empty on success
    };
    struct Posted {
        std::uint32_t id = 0;
        std::string error;  // empty on success
    };

    DesktopNotificationServer();
    ~DesktopNotificationServer();
    DesktopNotificationServer(const DesktopNotificationServer&) = delete;
    DesktopNotificationServer& operator=(const DesktopNotificationServer&) = delete;

    [[nodiscard]] Capabilities getCapabilities();
    [[nodiscard]] Posted notify(const DesktopNotification& notification);

  private:
    struct Connection;
    std::string connect();  // why it failed, or empty
    std::unique_ptr<Connection> connection_;
};

}  // namespace orvil::platform

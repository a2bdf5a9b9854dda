#pragma once
// A private D-Bus session bus for one test, with a stand-in desktop notification server on it
// (python3-dbusmock's notification_daemon template) or a server that never answers. Programs
// under test get the bus through DBUS_SESSION_BUS_ADDRESS in their own environment only; the
// user's session bus is never touched.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "platform/value/Value.h"

namespace orvil::testing {

class DesktopBus {
  public:
    // Starts the bus in `folder` (made by the test, removed by it).
    explicit DesktopBus(std::filesystem::path folder);
    // A bus that starts services from the D-Bus activation files under `dataDirs`/dbus-1/services
    // (XDG_DATA_DIRS), giving them `environment` besides its own.
    struct Activation {
        std::string dataDirs;
        std::map<std::string, std::string> environment;
    };
    DesktopBus(std::filesystem::path folder, const Activation& activation);
    ~DesktopBus();

    const std::string& address() const { return address_; }
    // The mock server advertising `capabilities`, in place of the one running, if any; returns
    // once it owns the name.
    void startNotificationServer(const std::vector<std::string>& capabilities);
    // The desktop's OpenURI portal: OpenFile appends the bytes of the file it is handed to
    // `opened`; OpenURI refuses file:// URIs, as the real portal does. Returns once it serves.
    void startPortal(const std::filesystem::path& opened);
    // A server that owns the name and answers nothing; returns once it owns the name.
    void startSilentServer();
    // The arguments of every Notify call the mock server received, oldest first.
    std::vector<platform::Value> notifyCalls();
    // The mock server says the user chose action `key` of notification `id`.
    void emitAction(std::uint32_t id, const std::string& key);
    // The same signal from another connection, sent to every connection by its unique name.
    void forgeAction(std::uint32_t id, const std::string& key);

  private:
    std::string runProbe(const std::vector<std::string>& arguments);
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> portal_;
};

}  // namespace orvil::testing

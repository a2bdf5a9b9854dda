/*
 * Runs a private message bus for a test, with its helpers as child processes, all started through
 * one Python probe script. The constructor writes the bus configuration, starts the daemon and
 * reads the address it prints. Each later child or probe run gets that address in its environment,
 * so nothing here works before the constructor has finished. Servers and the portal stay running
 * as children, while queries and signals are short probe runs that end before the call returns.
 * Failures surface as std::runtime_error.
 */
#include "DesktopBus.h"

#include <fstream>
#include <stdexcept>

namespace orvil::testing {

namespace fs = std::filesystem;

namespace {

// Shared by the wait for the mock server and by the silent server, which must hold the very name
// that clients call.
constexpr const char* kServerName = "org.freedesktop.Notifications";
// Generous: the bound only matters when something is broken.
constexpr std::chrono::seconds kStartLimit{30};

std::string requireTool(const char* path, const char* package) {
    // Checked at each use, so a tool removed after the build was configured is reported by package
    // name instead of as a failed launch.
    if (path[0] == '\0' || !fs::exists(path))
        throw std::runtime_error(std::string(package) +
                                 " is missing: run scripts/install-deps, then configure again");
    return path;
}

std::string python() {
    return requireTool(ORVIL_DBUSMOCK_PYTHON, "python3-dbusmock");
}

// A child that is killed when this process ends, even by a crash.
std::unique_ptr<ChildProcess> boundChild(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& environment) {
    // The probe script comes first and is told to run the program: the child started is Python,
    // with the program and its arguments after "exec".
    std::vector<std::string> all{ORVIL_PROBE_SCRIPT, "exec", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(python(), all, environment);
}

}  // namespace

// Empty dataDirs means no service directories in the configuration, so activation stays off.
DesktopBus::DesktopBus(fs::path folder) : DesktopBus(std::move(folder), Activation{}) {}

DesktopBus::DesktopBus(fs::path folder, const Activation& activation) : folder_(std::move(folder)) {
    // A bus of its own kind: no service activation unless asked for, and then only from the
    // test's own folders, so nothing on this machine is started.
    const bool activating = !activation.dataDirs.empty();
    const fs::path config = folder_ / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(config) << "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << folder_.string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                          << (activating ? "  <standard_session_servicedirs/>\n" : "")
                          << "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    daemon_ = boundChild(
        requireTool(ORVIL_DBUS_DAEMON, "dbus-daemon"),
        {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"}, [&] {
            auto environment = activation.environment;
            // Set after the copy, so dataDirs wins over an XDG_DATA_DIRS entry in the given
            // environment.
            if (activating) environment["XDG_DATA_DIRS"] = activation.dataDirs;
            return environment;
        }());
    // With unix:dir the daemon picks the socket name itself, so the address can only be learned
    // from its output. The line also shows that it is listening.
    auto address = daemon_->readStdoutLine(kStartLimit);
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
    address_ = *address;
}

DesktopBus::~DesktopBus() {
    // Clients end before the bus they are connected to.
    portal_.reset();
    server_.reset();
    daemon_.reset();
}

std::string DesktopBus::runProbe(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{ORVIL_PROBE_SCRIPT};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // Allows 60 s, twice the 30 s that wait-name is given, so the probe can report its own
    // time-out first.
    const auto run = runProgram(python(), all, {{"DBUS_SESSION_BUS_ADDRESS", address_}}, "",
                                kStartLimit + kStartLimit);
    // The message uses arguments[0], so callers must pass at least the subcommand.
    if (run.status != 0)
        throw std::runtime_error("bus probe " + arguments[0] + " failed: " + run.err);
    return run.out;
}

void DesktopBus::startNotificationServer(const std::vector<std::string>& capabilities) {
    std::string list;
    // Joins with single spaces: {"body", "actions"} becomes "body actions".
    for (const auto& c : capabilities) list += (list.empty() ? "" : " ") + c;
    server_.reset();  // a server already running ends first: a restart
    const auto parameters =
        platform::toJsonText(platform::Value::Dictionary{{"capabilities", list}}).value();
    server_ =
        boundChild(python(),
                   {"-m", "dbusmock", "--session", "--template", "notification_daemon",
                    "--parameters", parameters, "--logfile", (folder_ / "server.log").string()},
                   {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    // The mock prints no "ready" line for us to read, so the bus is asked instead.
    runProbe({"wait-name", kServerName, std::to_string(kStartLimit.count())});
}

void DesktopBus::startPortal(const fs::path& opened) {
    portal_ = boundChild(python(), {ORVIL_PROBE_SCRIPT, "portal", opened.string()},
                         {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    // No line within the limit compares unequal too, so a time-out or an early exit also throws.
    if (portal_->readStdoutLine(kStartLimit) != "ready")
        throw std::runtime_error("the portal did not start");
}

void DesktopBus::startSilentServer() {
    server_ = boundChild(python(), {ORVIL_PROBE_SCRIPT, "hold-name", kServerName},
                         {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    if (server_->readStdoutLine(kStartLimit) != "ready")
        throw std::runtime_error("the silent server did not start");
}

std::vector<platform::Value> DesktopBus::notifyCalls() {
    const auto calls = platform::fromJsonText(runProbe({"notify-calls"}));
    // An empty array passes: no calls yet is a valid answer, unlike output that is not a JSON
    // array.
    if (!calls || !calls->asArray()) throw std::runtime_error("unreadable Notify calls");
    return *calls->asArray();
}

void DesktopBus::emitAction(std::uint32_t id, const std::string& key) {
    runProbe({"emit-action", std::to_string(id), key});
}

void DesktopBus::forgeAction(std::uint32_t id, const std::string& key) {
    runProbe({"forge-action", std::to_string(id), key});
}

}  // namespace orvil::testing

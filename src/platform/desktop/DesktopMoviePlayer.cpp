#include "platform/desktop/DesktopMoviePlayer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "platform/base/FileDescriptor.h"
#include "platform/base/Mutex.h"
#include "platform/desktop/DesktopNotificationServer.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/SdBusLibrary.h"
#include "platform/storage/Config.h"

extern char** environ;

namespace orvil::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const sdbus::Functions& sdBus() {
    return sdbus::functions();
}

// The server's signals only: the bus delivers what matches from the name's owner alone.
constexpr const char* kMatch =
    "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
    "interface='org.freedesktop.Notifications'";
// A new server counts its ids afresh: the ids of the one before it mean other notifications then.
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.Notifications'";

std::chrono::milliseconds callTimeout() {
    return config::millisecondsFromEnvironment(DesktopNotificationServer::kTimeoutEnv)
        .value_or(DesktopNotificationServer::kCallTimeout);
}

// Waits for the bus (or `wake`) until `deadline`; false when the time is up.
bool waitForBus(sd_bus* bus, int wake, Clock::time_point deadline) {
    std::uint64_t busTimeout = 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (sdBus().getTimeout(bus, &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000;
        const auto busLeft = std::chrono::milliseconds(
            busTimeout > nowUs ? static_cast<std::int64_t>((busTimeout - nowUs + 999) / 1000) : 0);
        left = std::min(left, busLeft);
    }
    if (left.count() < 0) return false;
    pollfd fds[2] = {{sdBus().getFd(bus), static_cast<short>(sdBus().getEvents(bus)), 0},
                     {wake, POLLIN, 0}};
    const int limit = deadline == Clock::time_point::max()
                          ? (left.count() > INT32_MAX ? -1 : static_cast<int>(left.count()))
                          : static_cast<int>(left.count());
    return ::poll(fds, wake >= 0 ? 2 : 1, limit) >= 0 || errno == EINTR;
}

}  // namespace

struct DesktopMoviePlayer::State {
    Mutex mutex;
    std::map<std::uint32_t, fs::path> movies ORVIL_GUARDED_BY(mutex);
    bool started ORVIL_GUARDED_BY(mutex) = false;
    std::atomic<bool> stopping{false};
    FileDescriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    sd_bus* bus = nullptr;  // set before the thread starts, then the thread's alone

    // A call to the bus itself with at most one text argument: its text answer.
    static std::optional<std::string> callBus(sd_bus* bus, const char* member, const char* arg) {
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r =
            sdBus().messageNewMethodCall(bus, &call, "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus", member);
        if (r >= 0 && arg != nullptr) r = sdBus().messageAppend(call, "s", arg);
        if (r >= 0)
            r = sdBus().call(bus, call, static_cast<std::uint64_t>(callTimeout().count()) * 1000,
                             &error, &reply);
        const char* text = nullptr;
        if (r >= 0) r = sdBus().messageRead(reply, "s", &text);
        std::optional<std::string> answer;
        if (r >= 0 && text != nullptr) answer = text;
        sdBus().messageUnref(call);
        sdBus().messageUnref(reply);
        sdBus().errorFree(&error);
        return answer;
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& state = *static_cast<State*>(userdata);
        const char* member = sdBus().messageGetMember(message);
        if (member == nullptr) return 0;
        const char* sender = sdBus().messageGetSender(message);
        if (std::strcmp(member, "NameOwnerChanged") == 0) {
            // The bus driver's word alone: the server that showed our notifications is gone.
            if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
            MutexLock lock(state.mutex);
            state.movies.clear();
            return 0;
        }
        // A signal sent to us by name reaches us whatever our match says: only the server's
        // own count.
        const auto owner = callBus(state.bus, "GetNameOwner", "org.freedesktop.Notifications");
        if (sender == nullptr || !owner || *owner != sender) return 0;
        if (std::strcmp(member, "ActionInvoked") == 0) {
            std::uint32_t id = 0;
            const char* key = nullptr;
            if (sdBus().messageRead(message, "us", &id, &key) < 0 || key == nullptr) return 0;
            std::optional<fs::path> movie;
            {
                MutexLock lock(state.mutex);
                const auto found = state.movies.find(id);
                if (found != state.movies.end()) movie = found->second;
            }
            if (movie && std::strcmp(key, DesktopNotifier::kPlayAction) == 0) (void)open(*movie);
        } else if (std::strcmp(member, "NotificationClosed") == 0) {
            std::uint32_t id = 0, reason = 0;
            if (sdBus().messageRead(message, "uu", &id, &reason) < 0) return 0;
            MutexLock lock(state.mutex);
            state.movies.erase(id);
        }
        return 0;
    }

    // Connects and subscribes, then hands the connection to a thread of its own.
    static Expected<void, std::string> start(const std::shared_ptr<State>& self) {
        if (!sdBus().problem.empty()) return Unexpected(sdBus().problem);
        sd_bus* bus = nullptr;
        if (const int r = sdBus().openUser(&bus); r < 0)
            return Unexpected(std::string("cannot connect to the D-Bus session bus: ") +
                              std::strerror(-r));
        // The match's slot lives with the connection (floating), as the thread does. A call
        // answered after it tells that the bus has it: the bus answers in order.
        self->bus = bus;
        int r = sdBus().addMatchAsync(bus, nullptr, kMatch, onSignal, nullptr, self.get());
        if (r >= 0)
            r = sdBus().addMatchAsync(bus, nullptr, kOwnerMatch, onSignal, nullptr, self.get());
        if (r >= 0) r = callBus(bus, "GetId", nullptr).has_value() ? 0 : -1;
        if (r < 0) {
            sdBus().flushCloseUnref(bus);
            return Unexpected(std::string("cannot listen for the notification's actions"));
        }
        std::thread([self, bus] {
            while (!self->stopping) {
                const int processed = sdBus().process(bus, nullptr);
                if (processed < 0) break;  // the bus went away: the actions go with it
                if (processed > 0) continue;
                waitForBus(bus, self->wake.get(), Clock::time_point::max());
            }
            sdBus().flushCloseUnref(bus);
            // The next watch connects afresh (the bus or the server may have restarted).
            MutexLock lock(self->mutex);
            self->started = false;
            self->movies.clear();
        }).detach();
        return {};
    }
};

DesktopMoviePlayer::DesktopMoviePlayer() : state_(std::make_shared<State>()) {}

DesktopMoviePlayer::~DesktopMoviePlayer() {
    state_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(state_->wake.get(), &one, sizeof one);
}

Expected<void, std::string> DesktopMoviePlayer::watch(std::uint32_t id, const fs::path& movie) {
    MutexLock lock(state_->mutex);
    if (!state_->started) {
        auto started = State::start(state_);
        if (!started) return started;
        state_->started = true;
    }
    state_->movies[id] = movie;
    return {};
}

void DesktopMoviePlayer::forget(std::uint32_t id) {
    MutexLock lock(state_->mutex);
    state_->movies.erase(id);
}

Expected<std::string, std::string> DesktopMoviePlayer::open(const fs::path& movie) {
    // Gone from the cache (pruned, removed by hand): nothing is asked to open what is not there.
    const FileDescriptor file(::open(movie.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!file) return Unexpected("cannot open " + movie.string() + ": " + std::strerror(errno));
    // The portal, where the session has one: it asks the desktop, sandboxed or not. It takes a
    // local file as a descriptor (OpenFile), never as a file:// URI.
    if (sdBus().problem.empty()) {
        sd_bus* bus = nullptr;
        if (sdBus().openUser(&bus) >= 0) {
            sd_bus_message* call = nullptr;
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int r = sdBus().messageNewMethodCall(bus, &call, "org.freedesktop.portal.Desktop",
                                                 "/org/freedesktop/portal/desktop",
                                                 "org.freedesktop.portal.OpenURI", "OpenFile");
            if (r >= 0) r = sdBus().messageAppend(call, "sha{sv}", "", file.get(), 0);
            if (r >= 0)
                r = sdBus().call(bus, call,
                                 static_cast<std::uint64_t>(callTimeout().count()) * 1000, &error,
                                 &reply);
            sdBus().messageUnref(call);
            sdBus().messageUnref(reply);
            sdBus().errorFree(&error);
            sdBus().flushCloseUnref(bus);
            if (r >= 0) return std::string("org.freedesktop.portal.OpenURI");
        }
    }
    // Else xdg-open, without a shell: the path is one argument, whatever it holds. It and the
    // player it starts get none of ours: not the input of pushes nor the output of their lines
    // (/dev/null in their place), no other descriptor, and not the signals we hold back or
    // ignore, so the player ends as any program does.
    std::string program = "xdg-open";
    std::string path = movie.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return Unexpected(std::string("cannot run xdg-open: ") + std::strerror(spawned));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return program;
}

}  // namespace orvil::platform

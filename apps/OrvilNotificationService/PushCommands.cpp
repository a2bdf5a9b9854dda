// push register | unregister | subscription | serve: the program as a UnifiedPush connector.
// `serve` hands every message that decrypts to listen's loop, so a push from the distributor is
// handled as a line of `listen` is: a fresh NotificationService, its own time limit, a few at
// once, one content line each, and the desktop notification with --show.

#include "PushCommands.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <thread>

#include "Program.h"
#include "PushBus.h"
#include "common/CommandLine.h"
#include "platform/base/OnceFunction.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Timer.h"

namespace orvil::program {

namespace {

using namespace push;
using platform::OnceFunction;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string distributor;
    bool show = false;
    double exitWhenIdleSeconds = 0;
    double timeLimitSeconds = 30;
};

Options options;
CLI::App* registerCommand = nullptr;
CLI::App* unregisterCommand = nullptr;
CLI::App* subscriptionCommand = nullptr;
CLI::App* serveCommand = nullptr;

int fail(const std::string& message) {
    std::cerr << kProgram << ": " << message << "\n";
    return 1;
}

// The store and what it holds.
struct Stored {
    PushStore store;
    std::optional<Registration> registration;
};
platform::Expected<PushStore, std::string> openFolder() {
    auto store = PushStore::open(PushStore::defaultFolder());
    if (!store) return platform::Unexpected(std::move(store).error());
    store->onWarning(
        [](const std::string& warning) { std::cerr << kProgram << ": " << warning << std::endl; });
    return store;
}
platform::Expected<Stored, std::string> openStore() {
    auto store = openFolder();
    if (!store) return platform::Unexpected(std::move(store).error());
    auto registration = store->load();
    if (!registration) return platform::Unexpected(std::move(registration).error());
    return Stored{std::move(*store), std::move(*registration)};
}
constexpr const char* kNotRegistered =
    "not registered: run `OrvilNotificationService push register`";

// Messages from the bus thread to listen's loop on the main thread. Bounded: a distributor
// faster than the pushes are handled is told to come back later. With an idle limit, it ends
// once that long has passed without a message.
class BusPayloads final : public PayloadSource {
  public:
    static constexpr std::size_t kMostWaiting = 64;

    BusPayloads(std::optional<std::chrono::nanoseconds> idleLimit, std::function<void()> closing)
        : idleLimit_(idleLimit), closing_(std::move(closing)) {
        platform::MutexLock lock(mutex_);
        armIdle();
    }

    // From the bus thread; false when the payload cannot be taken now.
    bool push(std::string payload) {
        {
            platform::MutexLock lock(mutex_);
            if (stopped_ || ended_ || waiting_.size() >= kMostWaiting) return false;
            waiting_.push_back(std::move(payload));
            news_ = true;
            armIdle();
        }
        platform::mainQueue().notify();
        return true;
    }
    // Nothing more will come (the registration is gone).
    void finish() {
        {
            platform::MutexLock lock(mutex_);
            ended_ = true;
            news_ = true;
            cancelIdle();
        }
        platform::mainQueue().notify();
    }

    std::optional<platform::Expected<platform::PushPayload, std::string>> take() override {
        std::string text;
        {
            platform::MutexLock lock(mutex_);
            if (waiting_.empty()) return std::nullopt;
            text = std::move(waiting_.front());
            waiting_.pop_front();
        }
        auto payload = platform::readPushPayload(text);
        if (!payload) return platform::Unexpected("malformed push payload: " + payload.error());
        return std::move(*payload);
    }
    bool consumeNews() override {
        platform::MutexLock lock(mutex_);
        return std::exchange(news_, false);
    }
    bool ended() const override {
        platform::MutexLock lock(mutex_);
        return ended_ && waiting_.empty();
    }
    void stop() override {
        platform::MutexLock lock(mutex_);
        stopped_ = true;
        cancelIdle();
    }
    // Not under the lock: the bus thread may be in push() while `closing_` waits for it.
    void close() override { closing_(); }

  private:
    void armIdle() ORVIL_REQUIRES(mutex_) {
        if (!idleLimit_ || ended_ || stopped_) return;
        cancelIdle();
        const std::uint64_t generation = ++generation_;
        idleTimer_.emplace(*idleLimit_, platform::mainQueue(), [this, generation] {
            platform::MutexLock lock(mutex_);
            if (generation != generation_) return;
            ended_ = true;
            news_ = true;
        });
    }
    void cancelIdle() ORVIL_REQUIRES(mutex_) {
        if (idleTimer_) idleTimer_->cancel();
        idleTimer_.reset();
    }

    const std::optional<std::chrono::nanoseconds> idleLimit_;
    const std::function<void()> closing_;
    mutable platform::Mutex mutex_;
    std::deque<std::string> waiting_ ORVIL_GUARDED_BY(mutex_);
    std::optional<platform::Timer> idleTimer_ ORVIL_GUARDED_BY(mutex_);
    std::uint64_t generation_ ORVIL_GUARDED_BY(mutex_) = 0;
    bool news_ ORVIL_GUARDED_BY(mutex_) = false;
    bool ended_ ORVIL_GUARDED_BY(mutex_) = false;
    bool stopped_ ORVIL_GUARDED_BY(mutex_) = false;
};

// The connection and the exported connector, with the app's name taken.
struct Connected {
    std::shared_ptr<PushConnector> connector;
    std::shared_ptr<DistributorOwner> owner;
    // Last, so it stops first: the owner's signal handler must not outlive it.
    std::unique_ptr<platform::BusService> bus;
};

struct ConnectOptions {
    // Store nothing (`push register` stores the registration once the distributor said yes).
    bool inMemoryOnly = false;
    // Who else may hold the app's bus name, for the message when it is taken.
    const char* nameHolder = "`OrvilNotificationService push serve`";
    // Each change of the distributor's owner, on the bus thread.
    std::function<void(const std::string& owner)> ownerChanged;
    OnceFunction<void(std::string)> onDisconnected;
};

platform::Expected<Connected, std::string> connectConnector(PushStore store,
                                                            const Registration& registration,
                                                            ConnectorHandlers handlers,
                                                            ConnectOptions options) {
    auto connector = PushConnector::open(std::move(store), registration);
    if (!connector) return platform::Unexpected(std::move(connector).error());
    if (options.inMemoryOnly) (*connector)->keepInMemoryOnly();
    auto bus = platform::BusService::connect({"", std::move(options.onDisconnected)});
    if (!bus) return platform::Unexpected("cannot reach the session bus: " + bus.error());
    Connected connected;
    connected.bus = std::move(*bus);
    connected.connector = std::move(*connector);
    connected.owner = std::make_shared<DistributorOwner>();
    if (options.ownerChanged) connected.owner->onChange(std::move(options.ownerChanged));
    if (auto followed = connected.owner->follow(*connected.bus, registration.distributor);
        !followed) {
        return platform::Unexpected(std::move(followed).error());
    }
    if (auto exported = connected.bus->exportObject(
            connectorObject(connected.connector, connected.owner, std::move(handlers)));
        !exported) {
        return platform::Unexpected(std::move(exported).error());
    }
    if (auto named = connected.bus->requestName(connectorBusName()); !named) {
        return platform::Unexpected(named.error() + " (is " + options.nameHolder + " running?)");
    }
    return connected;
}

int runRegister() {
    auto stored = openStore();
    if (!stored) return fail(stored.error());
    // One at a time: a second one would only find the bus name taken.
    auto lock = stored->store.lockForRegistering();
    if (!lock) return fail(lock.error());

    std::string wanted = options.distributor;
    if (wanted.empty()) {
        if (const char* env = std::getenv("UNIFIEDPUSH_DISTRIBUTOR"); env) wanted = env;
    }
    std::string chosen;
    {
        auto bus = platform::BusService::connect({});
        if (!bus) return fail("cannot reach the session bus: " + bus.error());
        auto names = listDistributors(**bus);
        if (!names) return fail(names.error());
        auto choice = chooseDistributor(*names, wanted);
        if (!choice) return fail(choice.error());
        chosen = *choice;
    }

    // A registration with the same distributor keeps its token and keys. Nothing is stored
    // until the distributor has taken it and sent its endpoint: a refusal leaves the working
    // registration as it was.
    const std::optional<Registration> old = stored->registration;
    Registration registration;
    if (old && old->distributor == chosen) {
        registration = *old;
    } else {
        auto made = newRegistration(chosen);
        if (!made) return fail(made.error());
        registration = std::move(*made);
    }

    auto forConnector = openFolder();
    if (!forConnector) return fail(forConnector.error());
    auto endpoint = std::make_shared<std::promise<void>>();
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    ConnectOptions connectOptions;
    connectOptions.inMemoryOnly = true;
    auto connected = connectConnector(
        std::move(*forConnector), registration,
        {[](std::string) { return false; },  // not serving yet: the distributor keeps it
         [endpoint, arrived](const Registration&, const PushConnector::EndpointOutcome&) {
             if (!arrived->exchange(true)) endpoint->set_value();
         },
         [] {}},
        std::move(connectOptions));
    if (!connected) return fail(connected.error());
    if (auto registered =
            registerWithDistributor(*connected->bus, registration, connectorBusName());
        !registered) {
        return fail(registered.error());
    }
    if (endpoint->get_future().wait_for(kRegisterTimeout) != std::future_status::ready) {
        return fail("the distributor sent no endpoint within " +
                    std::to_string(kRegisterTimeout.count()) + " seconds");
    }
    if (!connected->connector->isRegistered())
        return fail("the distributor took the registration and dropped it at once");
    const Registration taken = connected->connector->registration();
    if (auto saved = stored->store.save(taken); !saved) {
        // The distributor holds a registration whose keys are lost with this process.
        if (!old || old->token != taken.token) {
            [[maybe_unused]] const auto dropped = unregisterFromDistributor(*connected->bus, taken);
        }
        return fail("the registration cannot be stored, so it was not kept: " + saved.error());
    }
    // Message ids are the distributor's own: those handled for another registration would hide
    // the new one's messages that happen to carry the same ids.
    if (!old || old->token != taken.token) {
        if (auto cleared = stored->store.saveHandled({}); !cleared) {
            std::cerr << kProgram << ": the ids of the old registration's messages cannot be "
                      << "forgotten (a new message with one of them would be taken for a "
                      << "repeat): " << cleared.error() << "\n";
        }
    }
    // Switching: the old distributor is told only now that the new one works.
    if (old && old->distributor != taken.distributor) {
        if (auto told = unregisterFromDistributor(*connected->bus, *old); !told) {
            std::cerr << kProgram << ": registered with " << taken.distributor << ", but "
                      << old->distributor
                      << " was not told to drop the old registration: " << told.error() << "\n";
        }
    }
    const std::string line = subscriptionJson(taken) + "\n";
    connected->bus->stop();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int runUnregister() {
    auto stored = openStore();
    if (!stored) return fail(stored.error());
    if (!stored->registration) {
        std::cerr << kProgram << ": not registered\n";
        return 0;
    }
    auto bus = platform::BusService::connect({});
    auto told = bus ? unregisterFromDistributor(**bus, *stored->registration)
                    : platform::Expected<void, std::string>(platform::Unexpected(bus.error()));
    if (auto forgotten = stored->store.forget(); !forgotten) return fail(forgotten.error());
    if (!told) {
        std::cerr << kProgram
                  << ": the keys are forgotten, but the distributor was not told: " << told.error()
                  << "\n";
    }
    return 0;
}

int runSubscription() {
    auto stored = openStore();
    if (!stored) return fail(stored.error());
    if (!stored->registration) return fail(kNotRegistered);
    if (stored->registration->endpoint.empty())
        return fail("registered, but the distributor has sent no endpoint yet: register again");
    std::cout << subscriptionJson(*stored->registration) << std::endl;
    return 0;
}

// Watches the push folder while serving: once the registration is gone (`push unregister`) or
// replaced by another, `gone` runs, once, on a thread of its own.
class RegistrationWatch {
  public:
    static bool start(const std::filesystem::path& folder, const std::string& token,
                      std::function<void()> gone) {
        const int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) return false;
        if (::inotify_add_watch(fd, folder.c_str(),
                                IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                    IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            ::close(fd);
            return false;
        }
        // Never joined: it waits until the program ends.
        std::thread([fd, folder, token, gone = std::move(gone)] {
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // The handled ids are written at every message: only the registration (or the
                // folder itself) going matters.
                bool concerned = false;
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0 ||
                        (event->len > 0 &&
                         std::strcmp(event->name, PushStore::kRegistrationFile) == 0)) {
                        concerned = true;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                if (concerned && !stillRegistered(folder, token)) {
                    gone();
                    break;
                }
            }
            ::close(fd);
        }).detach();
        return true;
    }

  private:
    static bool stillRegistered(const std::filesystem::path& folder, const std::string& token) {
        // A folder moved away is gone; opening would make an empty one in its place, in the way
        // of the folder moved back.
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return false;
        auto store = PushStore::open(folder);
        if (!store) return false;
        auto loaded = store->load();
        // A registration that cannot be read now may be one being written: not gone for that.
        if (!loaded) return true;
        return loaded->has_value() && (*loaded)->token == token;
    }
};

int runServe() {
    auto stored = openStore();
    if (!stored) return fail(stored.error());
    if (!stored->registration) return fail(kNotRegistered);
    const Registration registration = *stored->registration;
    const std::filesystem::path folder = stored->store.folder();

    watchSignals();  // before the bus thread starts
    watchOutput();
    if (options.show) enableDesktop();
    std::optional<std::chrono::nanoseconds> idle;
    if (options.exitWhenIdleSeconds > 0) {
        idle = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(options.exitWhenIdleSeconds));
    }
    static std::atomic<Connected*> kept{nullptr};
    static std::atomic<bool> distributorAway{false};
    static std::atomic<bool> ended{false};
    // Never destroyed: the bus thread may still hand a message over while the program ends.
    static auto* payloads = new BusPayloads(idle, [] {
        ended = true;
        // Once the loop is over, and before the program ends: the bus thread first finishes the
        // call at hand (an endpoint it stored is also said), and then none reaches the program.
        if (Connected* connection = kept.load(); connection != nullptr) connection->bus->stop();
    });
    // Registering again waits for the distributor: not on the bus thread.
    static auto* registering = new platform::SerialQueue("push-register");
    ConnectOptions connectOptions;
    connectOptions.nameHolder = "another `push serve` or a `push register`";
    connectOptions.ownerChanged = [registration](const std::string& owner) {
        if (ended.load()) return;
        if (owner.empty()) {
            if (!distributorAway.exchange(true)) {
                std::cerr << kProgram << ": the distributor " << registration.distributor
                          << " left the session bus; its messages wait until it is back"
                          << std::endl;
            }
            return;
        }
        if (!distributorAway.exchange(false)) return;
        std::cerr << kProgram << ": the distributor " << registration.distributor
                  << " is back; registering again" << std::endl;
        registering->async([registration] {
            Connected* connection = kept.load();
            if (connection == nullptr || ended.load()) return;
            if (auto again =
                    registerWithDistributor(*connection->bus, registration, connectorBusName());
                !again) {
                std::cerr << kProgram << ": " << again.error() << std::endl;
            }
        });
    };
    // The session is over: what was taken is finished, then the program ends.
    connectOptions.onDisconnected = [](std::string why) {
        std::cerr << kProgram << ": the session bus went away: " << why << std::endl;
        payloads->finish();
    };
    auto connected = connectConnector(
        std::move(stored->store), registration,
        {[](std::string payload) { return payloads->push(std::move(payload)); },
         [](const Registration& updated, const PushConnector::EndpointOutcome& outcome) {
             if (!outcome.notStored.empty()) {
                 std::cerr << kProgram << ": the new endpoint from the distributor cannot be "
                           << "stored: " << outcome.notStored << std::endl;
             }
             // The subscription the application server needs from now on.
             if (outcome.changed) {
                 std::cerr << kProgram << ": new endpoint from the distributor; subscription: "
                           << subscriptionJson(updated) << std::endl;
             }
         },
         [] {
             ended = true;
             std::cerr << kProgram
                       << ": the distributor unregistered this app; its keys are forgotten "
                          "(`push register` to receive pushes again)"
                       << std::endl;
             payloads->finish();
         }},
        std::move(connectOptions));
    if (!connected) return fail(connected.error());
    kept = new Connected(std::move(*connected));
    Connected& connection = *kept.load();
    if (!RegistrationWatch::start(folder, registration.token, [] {
            if (ended.exchange(true)) return;
            std::cerr << kProgram
                      << ": the registration was removed or replaced (`push unregister`); "
                         "ending"
                      << std::endl;
            payloads->finish();
        })) {
        std::cerr << kProgram << ": cannot watch " << folder.string()
                  << ": a `push unregister` will not end this service" << std::endl;
    }
    // Every start registers again, so a missed endpoint change is caught up.
    if (auto registered =
            registerWithDistributor(*connection.bus, registration, connectorBusName());
        !registered) {
        std::cerr << kProgram << ": " << registered.error() << "\n";
    }
    return listenTo(*payloads, PushOptions{options.timeLimitSeconds});
}

}  // namespace

void addPushCommands(CLI::App& app) {
    auto* push = app.add_subcommand(
        "push",
        "Receive pushes as a UnifiedPush connector on the D-Bus session bus: register with a "
        "distributor, hand the subscription to the application server, serve its messages.");
    push->require_subcommand(1);
    registerCommand = push->add_subcommand(
        "register",
        "Register with the distributor on the session bus and print the Web Push subscription "
        "({\"endpoint\":...,\"keys\":{\"p256dh\":...,\"auth\":...}}) as one JSON line.");
    registerCommand->add_option("--distributor", options.distributor,
                                "The distributor to use when there are several (the name after "
                                "org.unifiedpush.Distributor.); default: UNIFIEDPUSH_DISTRIBUTOR");
    unregisterCommand = push->add_subcommand(
        "unregister", "Tell the distributor to drop the registration and forget its keys.");
    subscriptionCommand = push->add_subcommand(
        "subscription", "Print the stored Web Push subscription, without the bus.");
    serveCommand = push->add_subcommand(
        "serve",
        "Serve the distributor's messages: each one that decrypts is handled as a line of "
        "listen and prints one content line. Ends at SIGTERM or SIGINT after the drain.");
    serveCommand->add_flag("--show", options.show, "Also show each notification on the desktop");
    serveCommand
        ->add_option("--exit-when-idle", options.exitWhenIdleSeconds,
                     "End after S seconds without a message (for D-Bus activation), at most 86400")
        ->check(programs::secondsUpTo(kLongestTimeLimit, true));
    serveCommand
        ->add_option("--time-limit", options.timeLimitSeconds,
                     "Seconds until the platform says the extension's time is running out (for "
                     "each push), more than 0 and at most 86400")
        ->check(programs::secondsUpTo(kLongestTimeLimit, false))
        ->capture_default_str();
}

std::optional<int> runPushCommand() {
    if (registerCommand != nullptr && registerCommand->parsed()) return runRegister();
    if (unregisterCommand != nullptr && unregisterCommand->parsed()) return runUnregister();
    if (subscriptionCommand != nullptr && subscriptionCommand->parsed()) return runSubscription();
    if (serveCommand != nullptr && serveCommand->parsed()) return runServe();
    return std::nullopt;
}

}  // namespace orvil::program

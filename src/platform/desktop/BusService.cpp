#include "platform/desktop/BusService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "platform/base/DebugLog.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/Mutex.h"
#include "platform/desktop/SdBusLibrary.h"

namespace orvil::platform {

namespace {

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

const sdbus::Functions& sd() {
    return sdbus::functions();
}

// Member, argument and interface names as D-Bus allows them.
bool isMemberName(const std::string& name) {
    if (name.empty() || name.size() > 255 || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

bool isDottedName(const std::string& name) {
    if (name.size() > 255) return false;
    std::size_t elements = 0;
    for (std::size_t begin = 0; begin <= name.size(); ++elements) {
        const std::size_t end = std::min(name.find('.', begin), name.size());
        if (!isMemberName(name.substr(begin, end - begin))) return false;
        begin = end + 1;
    }
    return elements >= 2;
}

// Text that can stand in a match rule's quotes.
bool isMatchValue(const std::string& value) {
    return value.find_first_of("'\\,") == std::string::npos;
}

std::string joinedSignature(const std::vector<BusArgument>& arguments) {
    std::string signature;
    for (const auto& argument : arguments) signature += argument.signature;
    return signature;
}

template <typename T>
int readBasic(sd_bus_message* m, char type, std::int64_t& out) {
    T value{};
    const int r = sd().messageReadBasic(m, type, &value);
    out = static_cast<std::int64_t>(value);
    return r;
}

// Takes `bytes` from what is left of `budget` (none: no bound); false when they do not fit.
bool spend(std::size_t* budget, std::size_t bytes) {
    if (budget == nullptr) return true;
    if (bytes > *budget) return false;
    *budget -= bytes;
    return true;
}

// Each value that is not text or bytes counts as this much against a budget.
constexpr std::size_t kValueCost = 8;

// Reads the value at the message's read position: >0 read, 0 at the end of the container, <0
// the error; -EMSGSIZE when `budget` (if any) cannot pay for it. Strings and byte arrays are
// measured where sd-bus holds them, before they are copied.
int readValue(sd_bus_message* m, BusValue& out, std::size_t* budget) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd().messagePeekType(m, &type, &contents);
    if (r <= 0) return r;
    if (!spend(budget, kValueCost)) return -EMSGSIZE;
    const std::string inner = contents ? contents : "";
    switch (type) {
        case 'a':
        case 'r':
        case 'e':
        case 'v': {
            if (type == 'a' && inner == "y") {
                const void* data = nullptr;
                std::size_t size = 0;
                r = sd().messageReadArray(m, 'y', &data, &size);
                if (r < 0) return r;
                if (!spend(budget, size)) return -EMSGSIZE;
                out = BusValue::bytes(std::string(static_cast<const char*>(data), size));
                return 1;
            }
            r = sd().messageEnterContainer(m, type, contents);
            if (r < 0) return r;
            std::vector<BusValue> items;
            for (;;) {
                BusValue item;
                r = readValue(m, item, budget);
                if (r < 0) return r;
                if (r == 0) break;
                items.push_back(std::move(item));
            }
            r = sd().messageExitContainer(m);
            if (r < 0) return r;
            const std::string signature = type == 'a'   ? "a" + inner
                                          : type == 'r' ? "(" + inner + ")"
                                          : type == 'e' ? "{" + inner + "}"
                                                        : "v";
            out = BusValue::make(signature, std::move(items));
            return 1;
        }
        case 's':
        case 'o':
        case 'g': {
            const char* text = nullptr;
            r = sd().messageReadBasic(m, type, &text);
            if (r < 0) return r;
            if (text != nullptr && !spend(budget, std::strlen(text))) return -EMSGSIZE;
            out = BusValue::make(std::string(1, type), std::string(text ? text : ""));
            return 1;
        }
        case 't': {
            std::uint64_t value = 0;
            r = sd().messageReadBasic(m, type, &value);
            out = BusValue::uint64(value);
            return r < 0 ? r : 1;
        }
        case 'd': {
            double value = 0;
            r = sd().messageReadBasic(m, type, &value);
            out = BusValue::number(value);
            return r < 0 ? r : 1;
        }
        default: {
            std::int64_t value = 0;
            switch (type) {
                case 'b':
                    r = readBasic<int>(m, type, value);
                    break;
                case 'y':
                    r = readBasic<std::uint8_t>(m, type, value);
                    break;
                case 'n':
                    r = readBasic<std::int16_t>(m, type, value);
                    break;
                case 'q':
                    r = readBasic<std::uint16_t>(m, type, value);
                    break;
                case 'i':
                    r = readBasic<std::int32_t>(m, type, value);
                    break;
                case 'u':
                    r = readBasic<std::uint32_t>(m, type, value);
                    break;
                case 'x':
                    r = readBasic<std::int64_t>(m, type, value);
                    break;
                default:
                    return -EOPNOTSUPP;  // file descriptors
            }
            if (r < 0) return r;
            out = BusValue::make(std::string(1, type), value);
            return 1;
        }
    }
}

// The message's arguments; with a bound (not 0), LimitsExceeded when they take more.
Expected<std::vector<BusValue>, BusError> readBody(sd_bus_message* m, std::size_t bound = 0) {
    std::size_t left = bound;
    std::vector<BusValue> values;
    for (;;) {
        BusValue value;
        const int r = readValue(m, value, bound == 0 ? nullptr : &left);
        if (r == -EMSGSIZE) {
            return Unexpected(
                BusError{bus_errors::kLimitsExceeded,
                         "the arguments take more than " + std::to_string(bound) + " bytes"});
        }
        if (r < 0) {
            return Unexpected(BusError{bus_errors::kInvalidArgs,
                                       std::string("unreadable arguments: ") + std::strerror(-r)});
        }
        if (r == 0) return values;
        values.push_back(std::move(value));
    }
}

int appendValue(sd_bus_message* m, const BusValue& value) {
    const std::string& signature = value.signature();
    if (signature.empty()) return -EINVAL;
    const char type = signature[0];
    int r = 0;
    switch (type) {
        case 'a':
        case '(':
        case '{':
        case 'v': {
            if (signature == "ay")
                return sd().messageAppendArray(m, 'y', value.text().data(), value.text().size());
            if (type == 'v' && value.items().size() != 1) return -EINVAL;
            const std::string inner = type == 'a'   ? signature.substr(1)
                                      : type == 'v' ? value.items()[0].signature()
                                                    : signature.substr(1, signature.size() - 2);
            const char container = type == '(' ? 'r' : type == '{' ? 'e' : type;
            r = sd().messageOpenContainer(m, container, inner.c_str());
            for (const auto& item : value.items())
                if (r >= 0) r = appendValue(m, item);
            if (r >= 0) r = sd().messageCloseContainer(m);
            return r;
        }
        case 's':
        case 'o':
        case 'g':
            return sd().messageAppendBasic(m, type, value.text().c_str());
        case 't': {
            const std::uint64_t v = value.unsignedInteger().value_or(0);
            return sd().messageAppendBasic(m, type, &v);
        }
        case 'd': {
            const double v = value.asNumber().value_or(0);
            return sd().messageAppendBasic(m, type, &v);
        }
        default: {
            const std::int64_t v = value.integer().value_or(0);
            const int asInt = static_cast<int>(v);
            const auto u8 = static_cast<std::uint8_t>(v);
            const auto i16 = static_cast<std::int16_t>(v);
            const auto u16 = static_cast<std::uint16_t>(v);
            const auto i32 = static_cast<std::int32_t>(v);
            const auto u32 = static_cast<std::uint32_t>(v);
            switch (type) {
                case 'b':
                    return sd().messageAppendBasic(m, type, &asInt);
                case 'y':
                    return sd().messageAppendBasic(m, type, &u8);
                case 'n':
                    return sd().messageAppendBasic(m, type, &i16);
                case 'q':
                    return sd().messageAppendBasic(m, type, &u16);
                case 'i':
                    return sd().messageAppendBasic(m, type, &i32);
                case 'u':
                    return sd().messageAppendBasic(m, type, &u32);
                case 'x':
                    return sd().messageAppendBasic(m, type, &v);
                default:
                    return -EINVAL;
            }
        }
    }
}

int appendValues(sd_bus_message* m, const std::vector<BusValue>& values) {
    for (const auto& value : values)
        if (const int r = appendValue(m, value); r < 0) return r;
    return 0;
}

std::string xmlArguments(const std::vector<BusArgument>& arguments, const char* direction) {
    std::string xml;
    for (const auto& argument : arguments) {
        xml += "      <arg";
        if (!argument.name.empty()) xml += " name=\"" + argument.name + "\"";
        xml += " type=\"" + argument.signature + "\"";
        if (direction) xml += std::string(" direction=\"") + direction + "\"";
        xml += "/>\n";
    }
    return xml;
}

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd().messageUnref(m); }
};

}  // namespace

struct BusCall::Core {
    sd_bus* bus = nullptr;  // the bus thread's alone once it runs
    FileDescriptor wake;
    std::thread thread;
    std::string uniqueName;
    std::atomic<std::uint64_t> nextId{1};

    Mutex mutex;
    std::vector<OnceFunction<void()>> tasks ORVIL_GUARDED_BY(mutex);
    bool stopping ORVIL_GUARDED_BY(mutex) = false;
    bool ended ORVIL_GUARDED_BY(mutex) = false;  // the bus thread takes no more tasks

    // The rest is the bus thread's alone.
    struct Held {
        sd_bus_message* message;
        std::string out;
    };
    std::map<std::uint64_t, Held> held;
    struct Exported {
        Core* core;
        BusObject object;
        std::string xml;
        sd_bus_slot* slot = nullptr;
    };
    std::vector<std::unique_ptr<Exported>> objects;
    struct Pending {
        Core* core;
        std::uint64_t id;
        OnceFunction<void(BusReply)> done;
        sd_bus_slot* slot = nullptr;
    };
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
    struct Subscription {
        Core* core;
        std::function<void(const BusSignal&)> handler;
        // The sender every signal must have, when the match names one that a message's sender
        // field can show (a unique name, or the bus driver): the bus delivers signals addressed
        // to us whatever the match says, and sd-bus does not check the sender of those.
        std::string sender;
        sd_bus_slot* slot = nullptr;
    };
    std::map<std::uint64_t, std::unique_ptr<Subscription>> subscriptions;
    OnceFunction<void(std::string)> onDisconnected;
    std::weak_ptr<Core> self;

    static thread_local Core* current;  // the core whose bus thread this is
    bool onBusThread() const { return current == this; }

    // False once the bus thread has ended: the task is dropped (outside the lock).
    bool post(OnceFunction<void()> task) {
        {
            MutexLock lock(mutex);
            if (ended) return false;
            tasks.push_back(std::move(task));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
        return true;
    }

    void runOrPost(OnceFunction<void()> task) {
        if (onBusThread()) {
            std::move(task)();
            return;
        }
        post(std::move(task));
    }

    // Runs `work` on the bus thread and waits for its result; nothing when the thread has ended.
    template <typename T>
    std::optional<T> runAndWait(OnceFunction<T()> work) {
        if (onBusThread()) return std::move(work)();
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        if (!post([promise, work = std::move(work)]() mutable {
                promise->set_value(std::move(work)());
            }))
            return std::nullopt;
        return future.get();
    }

    void runTasks() {
        std::vector<OnceFunction<void()>> now;
        {
            MutexLock lock(mutex);
            now.swap(tasks);
        }
        for (auto& task : now) std::move(task)();
    }

    bool stopRequested() {
        MutexLock lock(mutex);
        return stopping;
    }

    void run() {
        current = this;
        std::string lost;
        for (;;) {
            runTasks();
            if (stopRequested()) break;
            int r = sd().process(bus, nullptr);
            if (r > 0) continue;
            if (r >= 0) r = sd().getEvents(bus);
            if (r < 0) {
                lost = std::string("the D-Bus connection was lost: ") + std::strerror(-r);
                break;
            }
            pollfd fds[2] = {{sd().getFd(bus), static_cast<short>(r), 0}, {wake.get(), POLLIN, 0}};
            std::uint64_t until = UINT64_MAX;
            int timeout = -1;
            if (sd().getTimeout(bus, &until) >= 0 && until != UINT64_MAX) {
                const std::uint64_t now = monotonicMicroseconds();
                timeout = until <= now ? 0
                                       : static_cast<int>(std::min<std::uint64_t>(
                                             (until - now + 999) / 1000, INT32_MAX));
            }
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
                lost = std::string("cannot wait for the D-Bus connection: ") + std::strerror(errno);
                break;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(wake.get(), &count, sizeof count);
            }
        }
        finish();
        if (!lost.empty() && onDisconnected) std::move(onDisconnected)(lost);
        onDisconnected = nullptr;
        current = nullptr;
    }

    void finish() {
        // What was queued before the end still goes out (replies among it); later posts drop.
        std::vector<OnceFunction<void()>> last;
        {
            MutexLock lock(mutex);
            ended = true;
            last.swap(tasks);
        }
        for (auto& task : last) std::move(task)();
        for (auto& [id, call] : held) {
            const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(
                bus_errors::kFailed, "the service stopped before answering");
            sd().replyMethodError(call.message, &error);
            sd().messageUnref(call.message);
        }
        held.clear();
        auto calls = std::move(pending);
        pending.clear();
        for (auto& [id, call] : calls) {
            sd().slotUnref(call->slot);
            std::move(call->done)(
                Unexpected(BusError{"org.freedesktop.DBus.Error.Disconnected",
                                    "the connection closed before the answer came"}));
        }
        for (auto& [id, subscription] : subscriptions) sd().slotUnref(subscription->slot);
        subscriptions.clear();
        for (auto& object : objects) sd().slotUnref(object->slot);
        objects.clear();
        sd().flushCloseUnref(bus);
        bus = nullptr;
    }

    void answer(std::uint64_t id, Expected<std::vector<BusValue>, BusError> outcome) {
        const auto found = held.find(id);
        if (found == held.end() || bus == nullptr) return;
        Held call = found->second;
        held.erase(found);
        if (outcome && signatureOf(*outcome) != call.out) {
            debugLog("BusService: a reply of signature '" + signatureOf(*outcome) + "' to '" +
                     call.out + "'");
            outcome = Unexpected(BusError{bus_errors::kFailed, "the service built a wrong reply"});
        }
        int r = -EINVAL;
        if (outcome) {
            Message reply;
            r = sd().messageNewMethodReturn(call.message, &reply.m);
            if (r >= 0) r = appendValues(reply.m, *outcome);
            if (r >= 0) r = sd().send(bus, reply.m, nullptr);
            if (r < 0 && r != -EPERM)  // EPERM: the caller wants no reply
                outcome = Unexpected(BusError{bus_errors::kFailed, "the reply could not be sent"});
        }
        if (!outcome) {
            const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(outcome.error().name.c_str(),
                                                               outcome.error().message.c_str());
            if (sd().replyMethodError(call.message, &error) < 0) {
                const sd_bus_error plain =
                    SD_BUS_ERROR_MAKE_CONST(bus_errors::kFailed, outcome.error().message.c_str());
                sd().replyMethodError(call.message, &plain);
            }
        }
        sd().messageUnref(call.message);
    }

    static int replyError(sd_bus_message* m, const char* name, const std::string& message) {
        const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, message.c_str());
        sd().replyMethodError(m, &error);
        return 1;
    }

    static int onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* exported = static_cast<Exported*>(userdata);
        Core* core = exported->core;
        const char* interface = sd().messageGetInterface(m);
        const char* memberName = sd().messageGetMember(m);
        if (memberName == nullptr) return 0;
        const std::string member = memberName;
        if (interface != nullptr && std::strcmp(interface, kIntrospectable) == 0) {
            if (member != "Introspect")
                return replyError(m, bus_errors::kUnknownMethod, "no method " + member);
            core->held.emplace(0, Held{sd().messageRef(m), "s"});
            core->answer(0, std::vector<BusValue>{BusValue::string(exported->xml)});
            return 1;
        }
        const BusMethod* method = nullptr;
        const BusInterface* owner = nullptr;
        bool knownInterface = interface == nullptr;
        for (const auto& candidate : exported->object.interfaces) {
            if (interface != nullptr && candidate.name != interface) continue;
            knownInterface = true;
            for (const auto& m2 : candidate.methods)
                if (m2.name == member) {
                    method = &m2;
                    owner = &candidate;
                }
            if (method) break;
        }
        if (!knownInterface)
            return replyError(
                m, bus_errors::kUnknownInterface,
                std::string("no interface ") + interface + " at " + exported->object.path);
        if (method == nullptr)
            return replyError(m, bus_errors::kUnknownMethod,
                              "no method " + member + " at " + exported->object.path);
        const std::string in = joinedSignature(method->in);
        const char* got = sd().messageGetSignature(m, 1);
        if (in != (got ? got : ""))
            return replyError(m, bus_errors::kInvalidArgs,
                              member + " takes (" + in + "), not (" + (got ? got : "") + ")");
        const char* sender = sd().messageGetSender(m);
        if (method->admit) {
            if (auto refused = method->admit(sender ? sender : ""))
                return replyError(m, refused->name.c_str(), refused->message);
        }
        auto arguments = readBody(m, method->maxArgumentBytes);
        if (!arguments)
            return replyError(m, arguments.error().name.c_str(), arguments.error().message);

        BusCall call;
        call.core_ = core->self.lock();
        call.id_ = core->nextId++;
        call.sender_ = sender ? sender : "";
        call.path_ = exported->object.path;
        call.interface_ = owner->name;
        call.member_ = member;
        call.arguments_ = std::move(arguments).value();
        core->held.emplace(call.id_, Held{sd().messageRef(m), joinedSignature(method->out)});
        try {
            method->handler(std::move(call));
        } catch (...) {
            debugLog("BusService: the handler of " + member + " threw");
        }
        return 1;
    }

    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* call = static_cast<Pending*>(userdata);
        Core* core = call->core;
        BusReply reply = std::vector<BusValue>{};
        if (sd().messageIsMethodError(m, nullptr) > 0) {
            const sd_bus_error* error = sd().messageGetError(m);
            reply = Unexpected(BusError{error && error->name ? error->name : bus_errors::kFailed,
                                        error && error->message ? error->message : ""});
        } else if (auto values = readBody(m)) {
            reply = std::move(values).value();
        } else {
            reply = Unexpected(std::move(values).error());
        }
        auto done = std::move(call->done);
        const auto found = core->pending.find(call->id);
        if (found != core->pending.end()) {
            sd().slotUnref(found->second->slot);  // safe inside its callback: sd-bus holds it
            core->pending.erase(found);
        }
        std::move(done)(std::move(reply));
        return 1;
    }

    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* subscription = static_cast<Subscription*>(userdata);
        auto text = [](const char* t) { return std::string(t ? t : ""); };
        if (!subscription->sender.empty() &&
            text(sd().messageGetSender(m)) != subscription->sender) {
            return 0;  // before its arguments are copied
        }
        auto arguments = readBody(m);
        if (!arguments) return 0;
        const BusSignal signal{text(sd().messageGetSender(m)), text(sd().messageGetPath(m)),
                               text(sd().messageGetInterface(m)), text(sd().messageGetMember(m)),
                               std::move(arguments).value()};
        const auto handler = subscription->handler;  // the handler may unsubscribe itself
        handler(signal);
        return 0;
    }
};

thread_local BusCall::Core* BusCall::Core::current = nullptr;

BusCall::BusCall(BusCall&&) noexcept = default;

BusCall& BusCall::operator=(BusCall&& other) noexcept {
    if (this != &other) {
        if (core_) std::move(*this).fail({bus_errors::kFailed, "the call was dropped"});
        core_ = std::move(other.core_);
        id_ = other.id_;
        sender_ = std::move(other.sender_);
        path_ = std::move(other.path_);
        interface_ = std::move(other.interface_);
        member_ = std::move(other.member_);
        arguments_ = std::move(other.arguments_);
    }
    return *this;
}

BusCall::~BusCall() {
    if (core_) std::move(*this).fail({bus_errors::kFailed, "the service dropped the call"});
}

void BusCall::reply(std::vector<BusValue> values) && {
    auto core = std::move(core_);
    if (!core) return;
    Core* raw = core.get();
    raw->runOrPost([core = std::move(core), id = id_, values = std::move(values)]() mutable {
        core->answer(id, std::move(values));
    });
}

void BusCall::fail(BusError error) && {
    auto core = std::move(core_);
    if (!core) return;
    Core* raw = core.get();
    raw->runOrPost([core = std::move(core), id = id_, error = std::move(error)]() mutable {
        core->answer(id, Unexpected(std::move(error)));
    });
}

BusService::BusService(std::shared_ptr<BusCall::Core> core) : core_(std::move(core)) {}

BusService::~BusService() {
    stop();
}

Expected<std::unique_ptr<BusService>, std::string> BusService::connect(Options options) {
    if (!sd().problem.empty()) return Unexpected(sd().problem);
    auto core = std::make_shared<BusCall::Core>();
    core->self = core;
    core->onDisconnected = std::move(options.onDisconnected);
    core->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!core->wake)
        return Unexpected(std::string("cannot make an eventfd: ") + std::strerror(errno));
    int r = 0;
    if (options.address.empty()) {
        r = sd().openUser(&core->bus);
    } else {
        r = sd().busNew(&core->bus);
        if (r >= 0) r = sd().setAddress(core->bus, options.address.c_str());
        if (r >= 0) r = sd().setBusClient(core->bus, 1);
        if (r >= 0) r = sd().start(core->bus);
    }
    const char* unique = nullptr;
    if (r >= 0) r = sd().getUniqueName(core->bus, &unique);
    if (r < 0) {
        sd().flushCloseUnref(core->bus);
        core->bus = nullptr;
        return Unexpected(options.address.empty()
                              ? sdbus::sessionBusProblem(r)
                              : std::string("cannot connect to the D-Bus session bus at ") +
                                    options.address + ": " + std::strerror(-r));
    }
    core->uniqueName = unique;
    BusCall::Core* raw = core.get();
    core->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<BusService>(new BusService(std::move(core)));
}

std::string BusService::uniqueName() const {
    return core_->uniqueName;
}

Expected<void, std::string> BusService::exportObject(BusObject object) {
    if (object.path.empty() || object.path[0] != '/')
        return Unexpected("not an object path: '" + object.path + "'");
    for (const auto& interface : object.interfaces) {
        if (!isDottedName(interface.name))
            return Unexpected("not an interface name: '" + interface.name + "'");
        for (const auto& method : interface.methods) {
            if (!isMemberName(method.name) || !method.handler)
                return Unexpected("not a method: '" + method.name + "'");
            for (const auto* arguments : {&method.in, &method.out})
                for (const auto& argument : *arguments)
                    if ((!argument.name.empty() && !isMemberName(argument.name)) ||
                        argument.signature.empty())
                        return Unexpected("not an argument of " + method.name);
        }
        for (const auto& signal : interface.signals)
            if (!isMemberName(signal.name))
                return Unexpected("not a signal: '" + signal.name + "'");
    }
    BusCall::Core* core = core_.get();
    auto done = core->runAndWait<Expected<void, std::string>>(
        [core, object = std::move(object)]() mutable -> Expected<void, std::string> {
            if (core->bus == nullptr) return Unexpected(std::string("the service has stopped"));
            auto exported = std::make_unique<BusCall::Core::Exported>();
            exported->core = core;
            exported->xml = introspectionXml(object);
            exported->object = std::move(object);
            const int r = sd().addObject(core->bus, &exported->slot, exported->object.path.c_str(),
                                         &BusCall::Core::onMethodCall, exported.get());
            if (r < 0)
                return Unexpected("cannot export " + exported->object.path + ": " +
                                  std::strerror(-r));
            core->objects.push_back(std::move(exported));
            return {};
        });
    if (!done) return Unexpected(std::string("the service has stopped"));
    return std::move(done).value();
}

Expected<void, std::string> BusService::requestName(const std::string& name) {
    constexpr std::uint32_t kDoNotQueue = 4;
    constexpr std::int64_t kPrimaryOwner = 1, kAlreadyOwner = 4, kExists = 3;
    if (!isDottedName(name)) return Unexpected("not a bus name: '" + name + "'");
    const auto reply = callMethodAndWait({"org.freedesktop.DBus",
                                          "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus",
                                          "RequestName",
                                          {BusValue::string(name), BusValue::uint32(kDoNotQueue)}});
    if (!reply)
        return Unexpected("cannot take the bus name " + name + ": " + reply.error().message);
    const auto result = reply->size() == 1 ? (*reply)[0].integer() : std::nullopt;
    if (result == kPrimaryOwner || result == kAlreadyOwner) return {};
    if (result == kExists)
        return Unexpected("the bus name " + name + " is already taken: is another one running?");
    return Unexpected("cannot take the bus name " + name);
}

bool BusService::emitSignal(const std::string& path, const std::string& interface,
                            const std::string& member, std::vector<BusValue> arguments) {
    return emitSignalTo("", path, interface, member, std::move(arguments));
}

bool BusService::emitSignalTo(const std::string& destination, const std::string& path,
                              const std::string& interface, const std::string& member,
                              std::vector<BusValue> arguments) {
    if (path.empty() || path[0] != '/' || !isDottedName(interface) || !isMemberName(member))
        return false;
    BusCall::Core* core = core_.get();
    return core->post(
        [core, destination, path, interface, member, arguments = std::move(arguments)] {
            if (core->bus == nullptr) return;
            Message signal;
            int r = sd().messageNewSignal(core->bus, &signal.m, path.c_str(), interface.c_str(),
                                          member.c_str());
            if (r >= 0 && !destination.empty())
                r = sd().messageSetDestination(signal.m, destination.c_str());
            if (r >= 0) r = appendValues(signal.m, arguments);
            if (r >= 0) r = sd().send(core->bus, signal.m, nullptr);
            if (r < 0) debugLog("BusService: cannot send " + interface + "." + member);
        });
}

void BusService::callMethod(BusMethodCall call, std::chrono::milliseconds timeout,
                            OnceFunction<void(BusReply reply)> done) {
    BusCall::Core* core = core_.get();
    auto shared = std::make_shared<OnceFunction<void(BusReply)>>(std::move(done));
    const bool posted = core->post([core, call = std::move(call), timeout, shared] {
        auto fail = [&](int r) {
            std::move (*shared)(Unexpected(BusError{
                bus_errors::kFailed,
                "cannot call " + call.interface + "." + call.member + ": " + std::strerror(-r)}));
        };
        if (core->bus == nullptr) return fail(-ENOTCONN);
        Message message;
        int r = sd().messageNewMethodCall(
            core->bus, &message.m, call.destination.empty() ? nullptr : call.destination.c_str(),
            call.path.c_str(), call.interface.c_str(), call.member.c_str());
        if (r >= 0) r = appendValues(message.m, call.arguments);
        if (r < 0) return fail(r);
        auto pending = std::make_unique<BusCall::Core::Pending>();
        pending->core = core;
        pending->id = core->nextId++;
        pending->done = std::move(*shared);
        const auto usec =
            static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 1)) * 1000;
        r = sd().callAsync(core->bus, &pending->slot, message.m, &BusCall::Core::onReply,
                           pending.get(), usec);
        if (r < 0) {
            *shared = std::move(pending->done);
            return fail(r);
        }
        const auto id = pending->id;
        core->pending.emplace(id, std::move(pending));
    });
    if (!posted && *shared)
        std::move (*shared)(Unexpected(
            BusError{"org.freedesktop.DBus.Error.Disconnected", "the service has stopped"}));
}

BusReply BusService::callMethodAndWait(BusMethodCall call, std::chrono::milliseconds timeout) {
    if (core_->onBusThread())
        return Unexpected(BusError{bus_errors::kFailed, "a call waited for on the bus thread"});
    auto promise = std::make_shared<std::promise<BusReply>>();
    auto future = promise->get_future();
    callMethod(std::move(call), timeout,
               [promise](BusReply reply) { promise->set_value(std::move(reply)); });
    return future.get();
}

Expected<std::uint64_t, std::string> BusService::subscribe(
    BusSignalMatch match, std::function<void(const BusSignal&)> handler) {
    std::string rule = "type='signal'";
    for (const auto& [key, value] :
         {std::pair<const char*, const std::string&>{"sender", match.sender},
          {"path", match.path},
          {"interface", match.interface},
          {"member", match.member}}) {
        if (value.empty()) continue;
        if (!isMatchValue(value)) return Unexpected("not a match value: '" + value + "'");
        rule += std::string(",") + key + "='" + value + "'";
    }
    BusCall::Core* core = core_.get();
    const std::uint64_t id = core->nextId++;
    const bool senderShown =
        !match.sender.empty() && (match.sender[0] == ':' || match.sender == "org.freedesktop.DBus");
    auto added = core->runAndWait<Expected<void, std::string>>(
        [core, id, rule, handler = std::move(handler),
         sender =
             senderShown ? match.sender : std::string()]() mutable -> Expected<void, std::string> {
            if (core->bus == nullptr) return Unexpected(std::string("the service has stopped"));
            auto subscription = std::make_unique<BusCall::Core::Subscription>();
            subscription->core = core;
            subscription->handler = std::move(handler);
            subscription->sender = std::move(sender);
            const int r = sd().addMatchAsync(core->bus, &subscription->slot, rule.c_str(),
                                             &BusCall::Core::onSignal, nullptr, subscription.get());
            if (r < 0) return Unexpected("cannot follow " + rule + ": " + std::strerror(-r));
            core->subscriptions.emplace(id, std::move(subscription));
            return {};
        });
    if (!added) return Unexpected(std::string("the service has stopped"));
    if (!*added) return Unexpected(std::move(*added).error());
    return id;
}

void BusService::unsubscribe(std::uint64_t id) {
    BusCall::Core* core = core_.get();
    core->runOrPost([core, id] {
        const auto found = core->subscriptions.find(id);
        if (found == core->subscriptions.end()) return;
        sd().slotUnref(found->second->slot);
        core->subscriptions.erase(found);
    });
}

void BusService::stop() {
    {
        MutexLock lock(core_->mutex);
        core_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(core_->wake.get(), &one, sizeof one);
    if (core_->thread.joinable() && !core_->onBusThread()) core_->thread.join();
}

std::string BusService::introspectionXml(const BusObject& object) {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n"
        "  <interface name=\"" +
        std::string(kIntrospectable) +
        "\">\n"
        "    <method name=\"Introspect\">\n"
        "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"" +
        std::string(kPeer) +
        "\">\n"
        "    <method name=\"Ping\"/>\n"
        "    <method name=\"GetMachineId\">\n"
        "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n";
    for (const auto& interface : object.interfaces) {
        xml += "  <interface name=\"" + interface.name + "\">\n";
        for (const auto& method : interface.methods) {
            xml += "    <method name=\"" + method.name + "\">\n";
            xml += xmlArguments(method.in, "in") + xmlArguments(method.out, "out");
            xml += "    </method>\n";
        }
        for (const auto& signal : interface.signals) {
            xml += "    <signal name=\"" + signal.name + "\">\n";
            xml += xmlArguments(signal.arguments, nullptr);
            xml += "    </signal>\n";
        }
        xml += "  </interface>\n";
    }
    return xml + "</node>\n";
}

}  // namespace orvil::platform

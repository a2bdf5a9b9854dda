#include "Backend.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BackendImpl.h"
#include "SocketControl.h"
#include "TlsServing.h"

namespace orvil::backend {

namespace {

// Only SO_REUSEADDR, so that a restart may take its port back from connections still closing.
// The library's default adds SO_REUSEPORT, which lets a second server bind a port the first
// still listens on: the kernel would then split the clients between the two.
void exclusivePortOptions(int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Why host:port cannot be bound, found by trying it as the server does.
std::string bindFailure(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string where = host + ":" + std::to_string(port);
    if (int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        error != 0)
        return "cannot listen on " + where + ": " + ::gai_strerror(error);
    int problem = 0;
    for (addrinfo* address = found; address; address = address->ai_next) {
        int socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (socket < 0) {
            problem = errno;
            continue;
        }
        exclusivePortOptions(socket);
        int bound = ::bind(socket, address->ai_addr, address->ai_addrlen);
        problem = bound == 0 ? 0 : errno;
        ::close(socket);
        if (problem == EADDRINUSE) break;
    }
    ::freeaddrinfo(found);
    if (problem == EADDRINUSE) return "port " + std::to_string(port) + " is in use";
    return "cannot listen on " + where +
           (problem ? std::string(": ") + std::strerror(problem) : "");
}

}  // namespace

Clock::time_point Backend::Impl::now() {
    platform::MutexLock lock(clockMutex);
    return clock ? clock() : Clock::now();
}

void Backend::Impl::installRoutes() {
    httplib::Server& s = *server;
    s.Post("/v5/getUuid", [this](const auto& req, auto& res) { handleGetUuid(req, res); });
    s.Post("/v5/chatgpt",
           [this](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { handleChat(req, res, reader); });
    s.Post("/v5/downLoad/(.*)",
           [this](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { handleDownload(req, res, reader); });
    s.Post("/kelmoAnalytics/1\\.0\\.1/clientEvent/eventDataReport\\.html",
           [this](const auto& req, auto& res) {
               handleEncryptedReport(req, res, Endpoint::analytics, "eventUpload", decodeUpload);
           });
    s.Post("/kelmoPush/1\\.0\\.1/pushClient/pushDataReport\\.html",
           [this](const auto& req, auto& res) {
               handleEncryptedReport(req, res, Endpoint::push, "pushReport", decodeReport);
           });
    s.Get("/media/(.+)", [this](const auto& req, auto& res) { handleMedia(req, res); });
    s.Get("/inspect", [this](const httplib::Request& req, httplib::Response& res) {
        if (!refuseRemote(req, res)) sendJson(res, log.snapshot());
    });
    s.Delete("/inspect", [this](const httplib::Request& req, httplib::Response& res) {
        if (refuseRemote(req, res)) return;
        log.clear();
        sendJson(res, {{"code", 0}});
    });
    s.Get("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
        if (!refuseRemote(req, res)) sendJson(res, {{"code", 0}, {"pending", faults.pending()}});
    });
    s.Post("/admin/faults", [this](const auto& req, auto& res) { handleAddFaults(req, res); });
    s.Post("/admin/push", [this](const auto& req, auto& res) { handlePush(req, res); });
    s.Delete("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
        if (refuseRemote(req, res)) return;
        faults.clear();
        sendJson(res, {{"code", 0}});
    });

    s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (res.has_header(kFaultHeader) || res.content_length_ > 0) return;
        std::string message;
        if (res.status == 404)
            message = "no such endpoint: " + req.method + " " + req.path;
        else if (res.status == 413)
            message =
                "request body is larger than " + std::to_string(options.maxBodyBytes) + " bytes";
        else
            message = "malformed request";
        setBody(res, toJsonText(errorEnvelope(res.status, message)), kJson);
        note(req.path.empty() ? std::string("(no path)") : req.path, res.status, message);
    });
    s.set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            res.status = 500;
            setBody(res, toJsonText(errorEnvelope(500, "internal error")), kJson);
            note(req.path, 500, "internal error: " + what);
        });
}

Backend::Backend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Backend::~Backend() {
    stop();
}

platform::Expected<void, std::string> Backend::loadKeys() {
    if (!impl_->keys) {
        auto loaded = RsaKeyPair::loadOrCreate(impl_->options.dataDir);
        if (!loaded) return platform::Unexpected(std::move(loaded).error());
        impl_->keys = std::move(*loaded);
    }
    return impl_->loadVapidKey();
}

platform::Expected<int, std::string> Backend::start(const std::string& host, int port) {
    Impl& d = *impl_;
    auto fail = [](std::string reason) { return platform::Unexpected(std::move(reason)); };
    if (d.server) return fail("already started");
    if (!d.options.allowRemote && host != "localhost" && !isLoopbackAddress(host))
        return fail("refusing to listen on " + host +
                    ", which is not a loopback address: give --allow-remote to allow it");
    if (d.options.dataDir.empty()) return fail("no data folder given");
    if (auto keys = loadKeys(); !keys) return fail(keys.error());
    d.loadIdentifiers();
    if (d.options.logFile) {
        if (auto opened = d.log.openLogFile(*d.options.logFile); !opened)
            return fail(opened.error());
    }
    // Clients hanging up mid-answer, and dropped connections, must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (d.options.tls) {
        auto tls = makeTlsServer(*d.options.tls, d.tlsHandshakes);
        if (!tls) return fail(tls.error());
        d.server = std::move(*tls);
    } else {
        d.server = std::make_unique<httplib::Server>();
    }
    d.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    d.server->set_payload_max_length(d.options.maxBodyBytes);
    d.server->set_keep_alive_timeout(std::max(d.options.keepAliveSeconds, 1));
    d.server->set_keep_alive_max_count(std::max<std::size_t>(d.options.keepAliveMaxRequests, 1));
    // Answer at once rather than waiting for the client's delayed ACK on kept-alive connections.
    d.server->set_tcp_nodelay(true);
    d.installRoutes();
    d.server->set_socket_options(exclusivePortOptions);
    int bound = port == 0 ? d.server->bind_to_any_port(host)
                          : (d.server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        d.server.reset();
        return fail(bindFailure(host, port));
    }
    {
        platform::MutexLock lock(d.mutex);
        d.stopping = false;
        d.boundHost = host;
        d.boundPort = bound;
    }
    if (d.options.openai) {
        d.completion = std::make_unique<ChatCompletionClient>(*d.options.openai);
        d.forwarder = std::thread([&d] { d.forwardLoop(); });
    }
    httplib::Server* server = d.server.get();
    auto done = std::make_shared<std::atomic<bool>>(false);
    d.listener = std::thread([server, done] {
        server->listen_after_bind();
        *done = true;
    });
    // stop() only reaches a server that is already running.
    while (!server->is_running() && !*done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void Backend::stop() {
    Impl& d = *impl_;
    if (!d.server) return;
    int port = -1;
    {
        platform::MutexLock lock(d.mutex);
        d.stopping = true;
        port = d.boundPort;
    }
    d.wake.notifyAll();
    if (d.completion) d.completion->cancel();
    d.server->stop();
    // Idle kept-alive connections would otherwise hold stop() for the keep-alive time.
    shutdownSockets(
        [port](const SocketAddress& local, const SocketAddress&) { return local.port == port; },
        false);
    if (d.listener.joinable()) d.listener.join();
    if (d.forwarder.joinable()) d.forwarder.join();
    d.completion.reset();
    d.server.reset();
    platform::MutexLock lock(d.mutex);
    d.jobs.clear();
}

std::string Backend::baseUrl() const {
    platform::MutexLock lock(impl_->mutex);
    std::string host = impl_->boundHost.find(':') != std::string::npos
                           ? "[" + impl_->boundHost + "]"
                           : impl_->boundHost;
    return std::string(impl_->options.tls ? "https://" : "http://") + host + ":" +
           std::to_string(impl_->boundPort) + "/";
}

long Backend::tlsHandshakes() const {
    return impl_->tlsHandshakes.load();
}

std::string Backend::publicKeyBase64() const {
    return impl_->keys ? impl_->keys->publicKeyBase64() : std::string();
}

std::string Backend::vapidPublicKey() const {
    return impl_->vapidKey ? crypto::webpush::base64UrlEncode(impl_->vapidKey->publicKey)
                           : std::string();
}

json Backend::inspect() const {
    return impl_->log.snapshot();
}

void Backend::clearInspect() {
    impl_->log.clear();
}

void Backend::scriptFault(Fault fault) {
    impl_->faults.add(std::move(fault));
}

void Backend::clearFaults() {
    impl_->faults.clear();
}

json Backend::pendingFaults() const {
    return impl_->faults.pending();
}

void Backend::setClock(std::function<Clock::time_point()> clock) {
    platform::MutexLock lock(impl_->clockMutex);
    impl_->clock = std::move(clock);
}

}  // namespace orvil::backend

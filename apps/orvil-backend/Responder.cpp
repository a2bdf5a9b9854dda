// Answering: the ordinary answer or a scripted fault, bodies as given, refusals noted.
#include <cstdio>

#include "BackendImpl.h"
#include "SocketControl.h"

namespace orvil::backend {

json errorEnvelope(int code, const std::string& message) {
    return {{"code", code}, {"msg", message}};
}

void Backend::Impl::note(const std::string& endpoint, int code, const std::string& reason,
                         std::optional<std::int64_t> entrySeq) {
    json entry{{"endpoint", endpoint}, {"code", code}, {"reason", reason}};
    if (entrySeq) entry["entrySeq"] = *entrySeq;
    log.record("rejection", entry, now());
    if (options.logRejections)
        std::fprintf(stderr, "orvil-backend: %s refused (code %d): %s\n", endpoint.c_str(), code,
                     reason.c_str());
}

bool Backend::Impl::pause(std::chrono::milliseconds delay) {
    platform::MutexLock lock(mutex);
    return !wake.waitFor(lock, delay, [this]() ORVIL_REQUIRES(mutex) { return stopping; });
}

void Backend::Impl::dropConnection(const httplib::Request& req, httplib::Response& res) {
    SocketAddress local{req.local_addr, req.local_port};
    SocketAddress remote{req.remote_addr, req.remote_port};
    int found = shutdownSockets(
        [&](const SocketAddress& l, const SocketAddress& p) { return l == local && p == remote; },
        true);
    if (found == 0) {
        // Could not find the socket: send the head and then hang up mid-body instead.
        res.set_content_provider(
            1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }
    res.set_header(kFaultHeader, "drop");
}

void Backend::Impl::respond(const std::optional<Fault>& fault, const httplib::Request& req,
                            httplib::Response& res,
                            const std::function<void(httplib::Response&)>& ordinary) {
    if (fault && (fault->delay.count() > 0 || fault->drop || fault->replacesAnswer())) {
        json entry = fault->describe();
        entry["path"] = req.path;
        log.record("fault", entry, now());
        if (fault->delay.count() > 0 && !pause(fault->delay)) {
            dropConnection(req, res);
            return;
        }
        if (fault->drop) {
            dropConnection(req, res);
            return;
        }
        if (fault->replacesAnswer()) {
            res.status = *fault->status;
            setBody(res, fault->body, fault->contentType);
            res.set_header(kFaultHeader, "scripted");
            return;
        }
    }
    ordinary(res);
}

void Backend::Impl::setBody(httplib::Response& res, std::string text, const std::string& type,
                            std::function<void(bool)> whole) {
    if (text.empty()) {  // nothing to compress; a provider of length 0 would never finish
        res.set_content(std::string(), type);
        if (whole) whole(true);
        return;
    }
    auto body = std::make_shared<const std::string>(std::move(text));
    res.set_content_provider(body->size(), type,
                             [body, whole = std::move(whole)](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (!whole || offset + length < body->size()) {
                                     return sink.write(body->data() + offset, length);
                                 }
                                 if (length > 1 && !sink.write(body->data() + offset, length - 1))
                                     return false;
                                 whole(true);
                                 if (sink.write(body->data() + body->size() - 1, 1)) return true;
                                 whole(false);
                                 return false;
                             });
}

void Backend::Impl::sendJson(httplib::Response& res, const json& body,
                             std::function<void(bool)> whole) {
    res.status = 200;
    setBody(res, toJsonText(body), kJson, std::move(whole));
}

}  // namespace orvil::backend

// /admin/faults, the loopback-only rule of the admin and inspect routes, and the JSON-only rule
// of the admin routes that act.
#include <cctype>
#include <cstdio>
#include <vector>

#include "BackendImpl.h"

namespace orvil::backend {

bool Backend::Impl::refuseRemote(const httplib::Request& req, httplib::Response& res) {
    if (isLoopbackAddress(req.remote_addr)) return false;
    res.status = 403;
    setBody(res, toJsonText(errorEnvelope(403, "only loopback clients may use this")), kJson);
    if (options.logRejections)
        std::fprintf(stderr, "orvil-backend: refused %s %s from %s\n", req.method.c_str(),
                     req.path.c_str(), req.remote_addr.c_str());
    return true;
}

bool Backend::Impl::refuseNonJson(const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "application/json") return false;
    const std::string reason = "the body must be sent as Content-Type: application/json";
    res.status = 415;
    setBody(res, toJsonText(errorEnvelope(415, reason)), kJson);
    note(req.path, 415, reason);
    return true;
}

void Backend::Impl::handleAddFaults(const httplib::Request& req, httplib::Response& res) {
    if (refuseRemote(req, res) || refuseNonJson(req, res)) return;
    auto refuse = [&](const std::string& reason) {
        res.status = 400;
        setBody(res, toJsonText(errorEnvelope(400, reason)), kJson);
        note("admin/faults", 400, reason);
    };
    auto body = parseOutsideJson(req.body, "body");
    if (auto* rejection = std::get_if<Rejection>(&body)) return refuse(rejection->reason);
    json& value = std::get<json>(body);
    if (!value.is_array()) value = json::array({std::move(value)});
    std::vector<Fault> parsed;
    for (const auto& item : value) {
        auto fault = Fault::fromJson(item);
        if (auto* error = std::get_if<std::string>(&fault)) return refuse(*error);
        parsed.push_back(std::get<Fault>(std::move(fault)));
    }
    for (auto& fault : parsed) faults.add(std::move(fault));
    sendJson(res, {{"code", 0}, {"queued", parsed.size()}, {"pending", faults.pending()}});
}

}  // namespace orvil::backend

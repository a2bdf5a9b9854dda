// The analytics upload and the push report.
#include "BackendImpl.h"

namespace orvil::backend {

void Backend::Impl::handleEncryptedReport(const httplib::Request& req, httplib::Response& res,
                                          Endpoint endpoint, const char* kind,
                                          const ReportDecoder& decode) {
    auto fault = faults.take(endpoint);
    json entry{{"bodyBytes", req.body.size()}, {"osType", req.get_param_value("osType")}};
    std::optional<Rejection> rejection;
    if (req.get_param_value("osType") != "2") {
        rejection = Rejection{400, "query \"osType\" is not 2"};
    } else {
        auto plain = decryptBody(req.body, preparedDesKey);
        if (auto* failure = std::get_if<Rejection>(&plain)) {
            rejection = *failure;
        } else {
            rejection = decode(std::get<std::string>(plain), entry);
            if (rejection) entry["plainText"] = std::get<std::string>(plain);
        }
    }
    entry["verdict"] = rejection ? "rejected" : "accepted";
    if (rejection) {
        entry["code"] = rejection->code;
        entry["reason"] = rejection->reason;
    }
    auto seq = log.record(kind, entry, now());
    if (rejection) note(endpointName(endpoint), rejection->code, rejection->reason, seq);
    json answer = rejection ? errorEnvelope(rejection->code, rejection->reason) : json{{"code", 0}};
    respond(fault, req, res, [&](httplib::Response& r) { sendJson(r, answer); });
}

std::optional<Rejection> Backend::Impl::decodeUpload(const std::string& plain, json& entry) {
    auto upload = decodeEventReport(plain);
    if (auto* rejection = std::get_if<Rejection>(&upload)) return *rejection;
    entry["params"] = std::get<EventUpload>(upload).params;
    entry["records"] = std::get<EventUpload>(upload).records;
    return std::nullopt;
}

std::optional<Rejection> Backend::Impl::decodeReport(const std::string& plain, json& entry) {
    auto report = decodePushReport(plain);
    if (auto* rejection = std::get_if<Rejection>(&report)) return *rejection;
    entry["report"] = std::get<json>(report);
    return std::nullopt;
}

}  // namespace orvil::backend

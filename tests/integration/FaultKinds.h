#pragma once
// The faults a server can show a client, as orvil-backend scripts them: shared by the fault
// matrices of both programs.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "orvil-backend/FaultScript.h"

namespace orvil::testing {

enum class FaultKind {
    refused,       // nothing listens on the port (not scripted: the test points the client there)
    dropped,       // the connection is closed without an answer
    noAnswer,      // nothing comes back before the client's time-out
    html500,       // HTTP 500 with an error page
    emptyBody,     // HTTP 200 without a body
    invalidJson,   // a JSON text cut short
    jsonArray,     // JSON of the wrong shape: an array where an object belongs
    wrongTypes,    // the right keys with values of the wrong types
    hugeNumbers,   // numbers no integer can hold
    deepNesting,   // brackets nested far deeper than any reader should follow
    tenMegabytes,  // a body of 10 MB
};

// Every fault, in the order above.
inline constexpr FaultKind kAllFaultKinds[] = {
    FaultKind::refused,     FaultKind::dropped,     FaultKind::noAnswer,     FaultKind::html500,
    FaultKind::emptyBody,   FaultKind::invalidJson, FaultKind::jsonArray,    FaultKind::wrongTypes,
    FaultKind::hugeNumbers, FaultKind::deepNesting, FaultKind::tenMegabytes,
};

inline const char* faultKindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::refused:
            return "Refused";
        case FaultKind::dropped:
            return "Dropped";
        case FaultKind::noAnswer:
            return "NoAnswer";
        case FaultKind::html500:
            return "Html500";
        case FaultKind::emptyBody:
            return "EmptyBody";
        case FaultKind::invalidJson:
            return "InvalidJson";
        case FaultKind::jsonArray:
            return "JsonArray";
        case FaultKind::wrongTypes:
            return "WrongTypes";
        case FaultKind::hugeNumbers:
            return "HugeNumbers";
        case FaultKind::deepNesting:
            return "DeepNesting";
        case FaultKind::tenMegabytes:
            return "TenMegabytes";
    }
    return "?";
}

inline void PrintTo(FaultKind kind, std::ostream* out) {
    *out << faultKindName(kind);
}

// Whether the client sees a transport failure rather than an answer it has to judge.
inline bool isTransportFault(FaultKind kind) {
    return kind == FaultKind::refused || kind == FaultKind::dropped || kind == FaultKind::noAnswer;
}

// Far past every shortened client time-out; the backend's stop() cuts it short.
inline constexpr std::chrono::milliseconds kNoAnswerDelay{60'000};

// The scripted fault of that kind for the next `count` requests of `endpoint`; nothing for
// `refused`, which no server can script.
inline std::optional<backend::Fault> scriptedFault(backend::Endpoint endpoint, FaultKind kind,
                                                   int count = 1) {
    backend::Fault fault;
    fault.endpoint = endpoint;
    fault.count = count;
    fault.status = 200;
    switch (kind) {
        case FaultKind::refused:
            return std::nullopt;
        case FaultKind::dropped:
            fault.status.reset();
            fault.drop = true;
            break;
        case FaultKind::noAnswer:
            fault.status.reset();
            fault.delay = kNoAnswerDelay;
            break;
        case FaultKind::html500:
            fault.status = 500;
            fault.body = "<html><body><h1>500 Internal Server Error</h1></body></html>";
            fault.contentType = "text/html";
            break;
        case FaultKind::emptyBody:
            break;
        case FaultKind::invalidJson:
            fault.body = R"({"code":0,"success":1,"data":"abc)";
            break;
        case FaultKind::jsonArray:
            fault.body = R"([{"code":0,"success":1,"data":"abc"}])";
            break;
        case FaultKind::wrongTypes:
            fault.body = R"({"code":"0","success":true,"data":{"resultText":7}})";
            break;
        case FaultKind::hugeNumbers:
            fault.body = R"({"code":1e308,"success":123456789012345678901234567890,"data":-1e308})";
            break;
        case FaultKind::deepNesting:
            fault.body = R"({"code":0,"success":1,"data":)" + std::string(100'000, '[') +
                         std::string(100'000, ']') + "}";
            break;
        case FaultKind::tenMegabytes:
            fault.body.assign(10 * 1024 * 1024, 'x');
            fault.contentType = "application/octet-stream";
            break;
    }
    return fault;
}

}  // namespace orvil::testing

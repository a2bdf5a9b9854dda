#pragma once
// The HTTP client's failures: a code in the platform's URL-error numbering and its description.

#include <string>

namespace orvil::platform {

// The HTTP client's own failure (no connection, time-out, cancelled, TLS, unsupported URL ...),
// with codes in the platform's URL-error numbering.
struct HttpError {
    enum Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        httpTooManyRedirects = -1007,
        notConnectedToInternet = -1009,
        cannotParseResponse = -1017,  // also used for a body the JSON reader rejects
        fileDoesNotExist = -1100,     // the body file of a request cannot be read
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
        cannotCreateFile = -3000,
        cannotWriteToFile = -3003,
    };
    int code = unknown;
    std::string localizedDescription;
    // What failed, in words, when the description alone does not say (a TLS failure: its cause
    // and the host); empty otherwise.
    std::string failureReason;

    // The description followed by the reason when there is one.
    std::string describe() const;

    // The error with the platform's description for the code ("The request timed out.").
    static HttpError withCode(int code);
};

}  // namespace orvil::platform

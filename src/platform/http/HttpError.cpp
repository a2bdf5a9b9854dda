/*
 * Maps a numeric error code to a fixed English text, and joins that text with a separately set
 * reason when the error is shown.
 */
#include "platform/http/HttpError.h"

#include <string>
#include <utility>

namespace orvil::platform {

HttpError HttpError::withCode(int code) {
    // The platform's own descriptions of its URL errors.
    static constexpr std::pair<int, const char*> kDescriptions[] = {
        {cancelled, "cancelled"},
        {badURL, "bad URL"},
        {timedOut, "The request timed out."},
        {unsupportedURL, "unsupported URL"},
        {cannotFindHost, "A server with the specified hostname could not be found."},
        {cannotConnectToHost, "Could not connect to the server."},
        {networkConnectionLost, "The network connection was lost."},
        {httpTooManyRedirects, "too many HTTP redirects"},
        {notConnectedToInternet, "The Internet connection appears to be offline."},
        {cannotParseResponse, "cannot parse response"},
        {fileDoesNotExist, "The file doesn't exist."},
        {dataLengthExceedsMaximum, "resource exceeds maximum size"},
        {secureConnectionFailed,
         "An SSL error has occurred and a secure connection to the server cannot be made."},
        {serverCertificateUntrusted, "The certificate for this server is invalid."},
        {cannotCreateFile, "cannot create file"},
        {cannotWriteToFile, "cannot write file"},
    };
    // Each code has one row, so row order does not matter; an enumerator added without a row still
    // compiles and gets the fallback text.
    for (const auto& [known, text] : kDescriptions) {
        if (known == code) return HttpError{code, text, {}};
    }
    // The code is kept even without a row: -1 and -1006 both read "unknown error" but stay
    // distinguishable by `code`.
    return HttpError{code, "unknown error", {}};
}

std::string HttpError::describe() const {
    if (failureReason.empty()) return localizedDescription;
    // The full stop is added here, so a reason is stored without one: "bad URL" with reason "no
    // host" gives "bad URL no host."
    return localizedDescription + " " + failureReason + ".";
}

}  // namespace orvil::platform

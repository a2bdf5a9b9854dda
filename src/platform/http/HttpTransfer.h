#pragma once
// One HTTP task on libcurl: its easy handle's set-up, the callbacks that fill it, the mapping of
// libcurl's results to HttpError, and the hand-over of its completion. Used by the session and
// its engine only.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HttpConnections.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTrust.h"

namespace orvil::platform::detail {

// Header names compare without regard to case.
bool equalsIgnoringCase(const std::string& a, const std::string& b);
bool hasHeader(const HttpHeaders& headers, const std::string& name);

// Loopback never goes through a proxy, whatever the environment's proxy settings say.
std::string noProxyList();

HttpError errorFromCurl(CURLcode rc);

// What one transfer trusts, taken when it is set up.
struct TlsTrust {
    std::shared_ptr<const TrustedAuthorities> additional;
    std::optional<std::string> systemBundle;  // set only by tests
};
TlsTrust currentTrust();
// Sets the easy handle up to trust `trust` (which must outlive the transfer).
void applyTrust(CURL* easy, const TlsTrust& trust);

// The HTTP client's error for a failed TLS exchange, its reason in words with the host: unknown
// CA, name mismatch, expired, not yet valid, or handshake failure. Other failures unchanged.
HttpError withTlsReason(HttpError error, CURL* easy, CURLcode rc, const char* curlMessage);

// One task from the moment it is handed to a session until its completion is posted. Owned by
// the caller until submitted, then only touched by the session's network thread.
struct Transfer {
    std::shared_ptr<HttpSession> session;  // keeps the owner alive while the task is in flight
    DispatchQueue* queue = nullptr;
    HttpRequest request;
    HttpHeaders headers;  // the request's own plus the session's additional ones
    std::vector<std::string> allowedSchemes;
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds resourceTimeout{0};
    std::int64_t maxBodyBytes = 0;

    HttpSession::DataCompletion dataCompletion;
    HttpSession::ProgressHandler uploadProgress;
    HttpSession::DownloadCompletion downloadCompletion;
    bool isDownload = false;

    CURL* easy = nullptr;
    // The engine's record of its connections (set before setUp), and this task's hold on one.
    IdleConnections* connections = nullptr;
    IdleConnections::Hold heldConnection;
    // Requests libcurl has readied a connection for: more than one beyond its redirects is a
    // resend of its own.
    long requestsReadied = 0;
    bool mayBeResent = false;  // GET and HEAD only
    bool resendRefused = false;
    CURLU* url = nullptr;  // the request's URL as parsed once, handed to libcurl as it is
    curl_slist* headerList = nullptr;
    std::size_t bodyOffset = 0;           // read position in request.bodyFile
    std::optional<std::string> bodyRead;  // a small body file, read whole at set-up
    FILE* downloadFile = nullptr;
    std::optional<std::filesystem::path> downloadPath;

    std::string body;  // received body of a data task
    std::int64_t received = 0;
    HttpHeaders responseHeaders;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastUploadReported = -1;
    curl_off_t lastDownloadSeen = 0;
    bool tooBig = false;
    bool writeFailed = false;
    TlsTrust trust;                       // what its HTTPS trusts, held while libcurl may use it
    char curlMessage[CURL_ERROR_SIZE]{};  // libcurl's own words for a failure

    ~Transfer();

    void touch() { lastActivity = std::chrono::steady_clock::now(); }
};

// Posts the completion of a finished transfer to its queue. The completion's closure holds the
// session, and the task stays counted in flight until the completion has returned.
void deliver(std::unique_ptr<Transfer> t, Expected<HttpResponse, HttpError> outcome);

// Sets the easy handle up; gives the error that ends the task at once when that is impossible.
Expected<void, HttpError> setUp(Transfer& t, const std::string& noProxy);

}  // namespace orvil::platform::detail

#pragma once
// The platform's HTTP client: sessions with their own configuration, data tasks (body in memory,
// optionally streamed from a file) and download tasks (body streamed to a temporary file).
// Built on libcurl: one network thread per session drives a multi handle. Every completion and
// progress report is delivered on the session's delegate queue, exactly once per task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/OnceFunction.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/InFlightWork.h"
#include "platform/http/HttpError.h"

namespace orvil::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long statusCode = 0;
    std::string url;  // after redirects
    HttpHeaders headers;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// A finished exchange.
struct HttpResult {
    HttpResponse response;
    std::string body;
};

// A finished download. The location is a temporary file (in the folder of platform/HttpTempFile.h)
// that is removed once the completion returns, unless the completion moved it away.
struct HttpDownload {
    HttpResponse response;
    std::filesystem::path location;
};

// libcurl keeps no cache, so both policies load from the network; the setting is kept so that a
// session says what it expects.
enum class CachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    HttpHeaders headers;
    std::string body;
    // When set, the body is read from this open file, from its start, instead of `body`: a small
    // file whole when the task is set up (it then leaves with the head in one write), a larger one
    // as it is sent. The file is read at offsets: its own position is left alone, and tasks may
    // share it.
    std::shared_ptr<const FileDescriptor> bodyFile;
    // When set, the task is set up at once but its request leaves no earlier than this. Meant for
    // a request due a moment after it is handed over (see platform::sleepUntilShortlyBefore): it
    // then goes out on time, with nothing left to do but send it.
    std::optional<std::chrono::steady_clock::time_point> notBefore;
    // Time-out of the request itself (the platform's timeoutInterval); none: the session's.
    std::optional<std::chrono::milliseconds> timeout;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
};

struct HttpSessionConfiguration {
    // Longest wait for data (connecting included) while a request is under way; 0: no limit.
    std::chrono::milliseconds requestTimeout{60'000};
    // Longest a whole transfer may take; 0: no limit.
    std::chrono::milliseconds resourceTimeout{7LL * 24 * 3600 * 1000};
    // Added to a request only when it carries no header of that name itself.
    HttpHeaders additionalHeaders;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    // Where completions and progress are delivered, in order (a serial queue; it must outlive the
    // session); nullptr: a serial queue of the session's own.
    DispatchQueue* delegateQueue = nullptr;
    // When set, `delegateQueue` is not used: completions and progress run on the session's network
    // thread itself, in order, as each arrives (a task the session refuses completes at once on
    // the calling thread). For a caller that only reads the answer and decides where it goes on,
    // or that nothing goes on: no other thread is woken for it. Such completions must not block.
    bool deliverOnNetworkThread = false;
    // URL schemes the session speaks; redirects (at most 10) may only lead to these too.
    std::vector<std::string> allowedSchemes{"http", "https"};
    // Connections the session opens to one host at most; further requests to it wait for one of
    // them to be free (the platform's httpMaximumConnectionsPerHost). 0: no limit.
    long maxConnectionsPerHost = 0;
    // Bodies larger than this fail with dataLengthExceedsMaximum, abandoned as soon as they pass
    // it.
    std::int64_t maxBodyBytes = 64LL * 1024 * 1024;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    // The response and the raw bytes of its body (whatever the status), or the transport error.
    using DataCompletion = OnceFunction<void(Expected<HttpResult, HttpError>)>;
    // Bytes sent and total bytes to send (total 0 when unknown).
    using ProgressHandler = std::function<void(std::int64_t done, std::int64_t total)>;
    // The response and the file holding its body, or the transport error.
    using DownloadCompletion = OnceFunction<void(Expected<HttpDownload, HttpError>)>;

    static std::shared_ptr<HttpSession> create(HttpSessionConfiguration configuration = {});
    // The client's ready-made session: default configuration (60 s request time-out), own queue.
    // Never destroyed.
    static std::shared_ptr<HttpSession> sharedSession();

    virtual ~HttpSession() = default;
    virtual const HttpSessionConfiguration& configuration() const = 0;

    // Starts at once. The completion runs once on the delegate queue; until it has returned the
    // task keeps the session alive and counts in inFlightHttpTasks().
    virtual void dataTask(HttpRequest request, DataCompletion completion,
                          ProgressHandler uploadProgress = {}) = 0;
    virtual void downloadTask(HttpRequest request, DownloadCompletion completion) = 0;

    // Lets running tasks finish, then releases the session's thread. Later tasks fail with
    // `cancelled`.
    virtual void finishTasksAndInvalidate() = 0;
    // Cancels running tasks (their completions get `cancelled`) and invalidates the session.
    virtual void invalidateAndCancel() = 0;
};

}  // namespace orvil::platform

#include "platform/http/HttpTransfer.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/InFlightWork.h"
#include "platform/http/HttpTempFile.h"

namespace orvil::platform::detail {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool hasHeader(const HttpHeaders& headers, const std::string& name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

// Loopback never goes through a proxy, whatever the environment's proxy settings say.
std::string noProxyList() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            list += ',';
            list += v;
            break;
        }
    }
    return list;
}

HttpError errorFromCurl(CURLcode rc) {
    static constexpr std::pair<CURLcode, HttpError::Code> kCodes[] = {
        {CURLE_OPERATION_TIMEDOUT, HttpError::timedOut},
        {CURLE_COULDNT_CONNECT, HttpError::cannotConnectToHost},
        {CURLE_COULDNT_RESOLVE_HOST, HttpError::cannotFindHost},
        {CURLE_COULDNT_RESOLVE_PROXY, HttpError::cannotFindHost},
        {CURLE_UNSUPPORTED_PROTOCOL, HttpError::unsupportedURL},
        {CURLE_URL_MALFORMAT, HttpError::badURL},
        {CURLE_TOO_MANY_REDIRECTS, HttpError::httpTooManyRedirects},
        {CURLE_FILESIZE_EXCEEDED, HttpError::dataLengthExceedsMaximum},
        {CURLE_SEND_ERROR, HttpError::networkConnectionLost},
        {CURLE_RECV_ERROR, HttpError::networkConnectionLost},
        {CURLE_GOT_NOTHING, HttpError::networkConnectionLost},
        {CURLE_PARTIAL_FILE, HttpError::networkConnectionLost},
        {CURLE_HTTP2, HttpError::networkConnectionLost},
        {CURLE_HTTP2_STREAM, HttpError::networkConnectionLost},
        {CURLE_WEIRD_SERVER_REPLY, HttpError::networkConnectionLost},
        {CURLE_PEER_FAILED_VERIFICATION, HttpError::serverCertificateUntrusted},
        {CURLE_SSL_CONNECT_ERROR, HttpError::secureConnectionFailed},
        {CURLE_SSL_CERTPROBLEM, HttpError::secureConnectionFailed},
        {CURLE_SSL_CIPHER, HttpError::secureConnectionFailed},
        {CURLE_SSL_CACERT_BADFILE, HttpError::secureConnectionFailed},
        {CURLE_SSL_ISSUER_ERROR, HttpError::secureConnectionFailed},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, HttpError::secureConnectionFailed},
        {CURLE_SSL_INVALIDCERTSTATUS, HttpError::secureConnectionFailed},
        {CURLE_USE_SSL_FAILED, HttpError::secureConnectionFailed},
        {CURLE_READ_ERROR, HttpError::fileDoesNotExist},
    };
    for (const auto& [curlCode, code] : kCodes) {
        if (curlCode == rc) return HttpError::withCode(code);
    }
    return HttpError::withCode(HttpError::unknown);
}

namespace {

// Easy handles of ended transfers, reset and kept for the next ones: resetting one costs a
// fraction of making a new one, and it keeps its buffers. Any session may take any of them.
class EasyHandles {
  public:
    CURL* take() {
        {
            MutexLock lock(mutex_);
            if (!kept_.empty()) {
                CURL* easy = kept_.back();
                kept_.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }
    void giveBack(CURL* easy) {
        curl_easy_reset(easy);
        {
            MutexLock lock(mutex_);
            if (kept_.size() < kMostKept) {
                kept_.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

  private:
    static constexpr std::size_t kMostKept = 8;  // more than the transfers a question overlaps
    Mutex mutex_;
    std::vector<CURL*> kept_ ORVIL_GUARDED_BY(mutex_);
};

EasyHandles& easyHandles() {
    static auto* handles = new EasyHandles();  // never destroyed: transfers may end until exit
    return *handles;
}

}  // namespace

Transfer::~Transfer() {
    if (easy != nullptr) easyHandles().giveBack(easy);
    if (url != nullptr) curl_url_cleanup(url);  // after the handle that used it
    if (headerList != nullptr) curl_slist_free_all(headerList);
    if (downloadFile != nullptr) std::fclose(downloadFile);
    if (downloadPath) {
        std::error_code ec;
        std::filesystem::remove(*downloadPath, ec);  // only reached when not delivered
    }
}

namespace {

long clampMillis(std::chrono::milliseconds ms) {
    return static_cast<long>(std::clamp<std::int64_t>(ms.count(), 0, LONG_MAX));
}

// --- libcurl callbacks (all run on the network thread)

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->touch();
    t->received += static_cast<std::int64_t>(length);
    if (t->maxBodyBytes > 0 && t->received > t->maxBodyBytes) {
        t->tooBig = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    if (t->isDownload) {
        if (std::fwrite(data, 1, length, t->downloadFile) != length) {
            t->writeFailed = true;
            return 0;
        }
    } else {
        t->body.append(data, length);
    }
    return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->touch();
    // Read in place: only the name and the value are copied out.
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        t->responseHeaders.clear();  // a new response (after a redirect or an interim 1xx)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        value = first == std::string_view::npos ? std::string_view() : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        t->responseHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return length;
}

// The largest body file read whole when its task is set up; a larger one is read as it is sent.
constexpr off_t kBodyFileReadWhole = 64 * 1024;

// Reads `size` bytes from the start of the file, or fewer when it has shrunk since.
std::optional<std::string> readWhole(int fd, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// Only a large body file is read through these; a body in memory, or a small file's read whole,
// is handed to libcurl at once.
size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->touch();
    ssize_t n = 0;
    do {
        n = ::pread(t->request.bodyFile->get(), buffer, size * count,
                    static_cast<off_t>(t->bodyOffset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return CURL_READFUNC_ABORT;
    t->bodyOffset += static_cast<size_t>(n);
    return static_cast<size_t>(n);
}

// Redirects that keep the method (307, 308) send the body again from the start.
int onSeekBody(void* user, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<Transfer*>(user)->bodyOffset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this when the connection is ready and nothing of the request has been sent,
// again for each redirect, and again when it sends the same request once more by itself: after a
// reused connection died before any byte of the answer came. The server may well have acted on
// that request, so only GET and HEAD, which change nothing, may go again; any other request fails
// as a lost connection does, and its caller's own rules decide whether it is sent again. (Bodies
// need not be rewound for that resend: libcurl sends a body given in memory, and an empty one,
// again as they are.)
//
// A request with a due time set going shortly before it is held here until then, asleep on an
// absolute deadline (the network thread runs without timer slack, so the wake-up is on time):
// only building and sending the request is left after it. The hold is at most the lead the
// engine launches with.
int onConnectionReady(void* user, char* peerIp, char* localIp, int peerPort, int localPort) {
    auto* t = static_cast<Transfer*>(user);
    long redirects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (++t->requestsReadied > redirects + 1 && !t->mayBeResent) {
        t->resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (t->connections != nullptr) {
        t->connections->take(t->heldConnection, peerIp, localIp, peerPort, localPort);
    }
    if (!t->request.notBefore) return CURL_PREREQFUNC_OK;
    const auto since = t->request.notBefore->time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    timespec due{};
    due.tv_sec = static_cast<time_t>(seconds.count());
    due.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
    // steady_clock is CLOCK_MONOTONIC; a deadline already past returns at once.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->lastDownloadSeen) {
        t->lastDownloadSeen = dlnow;
        t->touch();
    }
    if (ulnow != t->lastUploadReported && (ulnow > 0 || ultotal > 0)) {
        t->lastUploadReported = ulnow;
        t->touch();
        if (t->uploadProgress) {
            t->queue->async(
                [progress = t->uploadProgress, done = static_cast<std::int64_t>(ulnow),
                 total = static_cast<std::int64_t>(ultotal)] { progress(done, total); });
        }
    }
    return 0;
}

}  // namespace

// Posts the completion of a finished transfer to its queue. The completion's closure holds the
// session, and the task stays counted in flight until the completion has returned.
void deliver(std::unique_ptr<Transfer> t, Expected<HttpResponse, HttpError> outcome) {
    DispatchQueue* queue = t->queue;
    auto session = std::move(t->session);
    if (t->isDownload) {
        // A download that succeeded always has its file: setting up fails without one.
        std::optional<std::filesystem::path> location;
        if (outcome) location = std::exchange(t->downloadPath, std::nullopt);
        auto result = [&]() -> Expected<HttpDownload, HttpError> {
            if (!outcome) return Unexpected(std::move(outcome).error());
            if (!location) return Unexpected(HttpError::withCode(HttpError::cannotCreateFile));
            return HttpDownload{std::move(*outcome), *location};
        }();
        auto completion = std::move(t->downloadCompletion);
        t.reset();  // removes the file of a failed download, cleans the easy handle up here
        queue->async([session = std::move(session), completion = std::move(completion),
                      location = std::move(location), result = std::move(result)]() mutable {
            {
                auto keep = std::move(session);
                auto done = std::move(completion);
                if (done) std::move(done)(std::move(result));
                if (location) {
                    std::error_code ec;
                    std::filesystem::remove(*location, ec);  // unless the completion moved it
                }
            }
            endInFlight();
        });
    } else {
        auto result = [&]() -> Expected<HttpResult, HttpError> {
            if (!outcome) return Unexpected(std::move(outcome).error());
            return HttpResult{std::move(*outcome), std::move(t->body)};
        }();
        auto completion = std::move(t->dataCompletion);
        // The body file is let go of first: the completion may use it again. The rest of the task
        // (its handle reset and kept) is taken apart after the completion is on its way, and
        // counts in flight until then.
        t->request.bodyFile.reset();
        beginInFlight();
        queue->async([session = std::move(session), completion = std::move(completion),
                      result = std::move(result)]() mutable {
            {
                auto keep = std::move(session);
                auto done = std::move(completion);
                if (done) std::move(done)(std::move(result));
            }
            endInFlight();
        });
        t.reset();
        endInFlight();
    }
}

// Sets the easy handle up; gives the error that ends the task at once when that is impossible.
Expected<void, HttpError> setUp(Transfer& t, const std::string& noProxy) {
    const auto& request = t.request;

    // Refuse what the session does not speak before libcurl sees it.
    t.url = curl_url();
    if (t.url == nullptr) return Unexpected(HttpError::withCode(HttpError::unknown));
    const CURLUcode urc = curl_url_set(t.url, CURLUPART_URL, request.url.c_str(), 0);
    if (urc == CURLUE_UNSUPPORTED_SCHEME || urc == CURLUE_BAD_SCHEME) {
        return Unexpected(HttpError::withCode(HttpError::unsupportedURL));
    }
    if (urc != CURLUE_OK) return Unexpected(HttpError::withCode(HttpError::badURL));
    // Parsed without a default scheme, the text starts with its own and a colon (asking libcurl
    // for it would cost as much as the parse).
    const std::string schemeText = request.url.substr(0, request.url.find(':'));
    if (std::none_of(t.allowedSchemes.begin(), t.allowedSchemes.end(),
                     [&](const std::string& s) { return equalsIgnoringCase(s, schemeText); })) {
        return Unexpected(HttpError::withCode(HttpError::unsupportedURL));
    }
    std::string protocols;
    for (const auto& s : t.allowedSchemes) protocols += (protocols.empty() ? "" : ",") + s;

    for (const auto& [name, value] : t.headers) {
        // A line break would let a value smuggle in headers of its own.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return Unexpected(HttpError::withCode(HttpError::badURL));
        }
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    // libcurl would otherwise wait for a "100 Continue" before sending larger bodies.
    if (!hasHeader(t.headers, "Expect")) t.headerList = curl_slist_append(t.headerList, "Expect:");

    std::int64_t bodySize = static_cast<std::int64_t>(request.body.size());
    if (request.bodyFile) {
        struct stat st {};
        if (!*request.bodyFile || ::fstat(request.bodyFile->get(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            return Unexpected(HttpError::withCode(HttpError::fileDoesNotExist));
        }
        bodySize = static_cast<std::int64_t>(st.st_size);
        // A small file is read whole now, so that its bytes go out with the head in one write
        // (read as it is sent, libcurl writes the head first and the body after it).
        if (st.st_size <= kBodyFileReadWhole) {
            t.bodyRead = readWhole(request.bodyFile->get(), static_cast<std::size_t>(st.st_size));
            if (!t.bodyRead) return Unexpected(HttpError::withCode(HttpError::fileDoesNotExist));
            bodySize = static_cast<std::int64_t>(t.bodyRead->size());
        }
    }
    if (t.isDownload) {
        t.downloadPath = createPrivateTemporaryFile("download");
        if (t.downloadPath) t.downloadFile = std::fopen(t.downloadPath->c_str(), "wbe");
        if (t.downloadFile == nullptr)
            return Unexpected(HttpError::withCode(HttpError::cannotCreateFile));
    }

    t.easy = easyHandles().take();
    if (t.easy == nullptr) return Unexpected(HttpError::withCode(HttpError::unknown));
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CURLU, t.url);  // libcurl need not parse the text again
    // A scheme list libcurl refuses must not leave it speaking every protocol it knows.
    if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str()) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) != CURLE_OK) {
        return Unexpected(HttpError::withCode(HttpError::unsupportedURL));
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Orvil");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.curlMessage);
    t.trust = currentTrust();
    applyTrust(e, t.trust);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    // The idle time-out is watched by the network thread; libcurl bounds connecting and the
    // whole transfer.
    if (t.idleTimeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clampMillis(t.idleTimeout));
    }
    if (t.resourceTimeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clampMillis(t.resourceTimeout));
    }
    if (t.maxBodyBytes > 0) {
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBodyBytes));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnectionReady);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (t.connections != nullptr) t.connections->watch(e);
    // libcurl's own bound on reuse counts whole seconds of idleness and refuses more than the
    // value given: the engine's finer one (see IdleConnections) comes first, this one backs it.
    const auto reuseBelow = reuseIdleConnectionsBelow();
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     std::max(0L, static_cast<long>(
                                      std::chrono::ceil<std::chrono::seconds>(reuseBelow).count()) -
                                      1));

    const std::string& method = request.method;
    const bool hasBody = request.bodyFile || !request.body.empty();
    t.mayBeResent = method == "HEAD" || (method == "GET" && !hasBody);
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !hasBody) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
        if (t.bodyRead) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.bodyRead->data());
        } else if (request.bodyFile) {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, onReadBody);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeekBody);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        } else {
            // A body in memory goes out with the head in one write (the same bytes, one segment
            // instead of two); the transfer owns it until it is cleaned up.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        }
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return {};
}

}  // namespace orvil::platform::detail

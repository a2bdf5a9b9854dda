#include "platform/HttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/HttpTempFile.h"
#include "platform/Mutex.h"

namespace orvil::platform {

namespace {

using Clock = std::chrono::steady_clock;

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

// --- Tasks in flight, process-wide

struct InFlightCounter {
    Mutex mutex;
    ConditionVariable cv;
    std::size_t count ORVIL_GUARDED_BY(mutex) = 0;
    // Tasks ever handed over; tells whether one began between reads.
    std::uint64_t started ORVIL_GUARDED_BY(mutex) = 0;
};

InFlightCounter& inFlight() {
    static auto* counter = new InFlightCounter();  // never destroyed: completions may run at exit
    return *counter;
}

void beginInFlight() {
    MutexLock lock(inFlight().mutex);
    ++inFlight().count;
    ++inFlight().started;
}

// Nothing in flight and the pool idle, as one observation. The two counts live apart, and a pool
// task may hand over a request and end between reading one and the other; so the pool is read
// between two reads of the requests, and any request begun in between spoils the observation.
// Work only ever starts from a running task or request, so none can be left over.
bool idleNow(WorkerPool& pool) {
    std::uint64_t startedBefore = 0;
    {
        MutexLock lock(inFlight().mutex);
        if (inFlight().count != 0) return false;
        startedBefore = inFlight().started;
    }
    if (pool.pendingTasks() != 0) return false;
    MutexLock lock(inFlight().mutex);
    return inFlight().count == 0 && inFlight().started == startedBefore;
}

void endInFlight() {
    {
        MutexLock lock(inFlight().mutex);
        --inFlight().count;
    }
    inFlight().cv.notifyAll();
    mainQueue().notify();  // a drain running the main queue waits on this too
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

long clampMillis(std::chrono::milliseconds ms) {
    return static_cast<long>(std::clamp<std::int64_t>(ms.count(), 0, LONG_MAX));
}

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
    curl_slist* headerList = nullptr;
    FILE* bodyFile = nullptr;    // upload source when request.bodyFile is set
    std::size_t bodyOffset = 0;  // read position in request.body
    FILE* downloadFile = nullptr;
    std::optional<std::filesystem::path> downloadPath;

    std::string body;  // received body of a data task
    std::int64_t received = 0;
    HttpHeaders responseHeaders;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastUploadReported = -1;
    curl_off_t lastDownloadSeen = 0;
    bool tooBig = false;
    bool writeFailed = false;

    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headerList != nullptr) curl_slist_free_all(headerList);
        if (bodyFile != nullptr) std::fclose(bodyFile);
        if (downloadFile != nullptr) std::fclose(downloadFile);
        if (downloadPath) {
            std::error_code ec;
            std::filesystem::remove(*downloadPath, ec);  // only reached when not delivered
        }
    }

    void touch() { lastActivity = Clock::now(); }
};

// Posts the completion of a finished transfer to its queue. The completion's closure holds the
// session, and the task stays counted in flight until the completion has returned.
void deliver(std::unique_ptr<Transfer> t, std::optional<HttpResponse> response,
             std::optional<HttpError> error) {
    DispatchQueue* queue = t->queue;
    auto session = std::move(t->session);
    if (t->isDownload) {
        std::optional<std::filesystem::path> location;
        if (!error && t->downloadPath) location = std::exchange(t->downloadPath, std::nullopt);
        auto completion = std::move(t->downloadCompletion);
        t.reset();  // removes the file of a failed download, cleans the easy handle up here
        queue->async([session = std::move(session), completion = std::move(completion),
                      location = std::move(location), response = std::move(response),
                      error = std::move(error)]() mutable {
            {
                auto keep = std::move(session);
                auto done = std::move(completion);
                if (done) done(location, std::move(response), std::move(error));
                if (location) {
                    std::error_code ec;
                    std::filesystem::remove(*location, ec);  // unless the completion moved it
                }
            }
            endInFlight();
        });
    } else {
        std::string body = error ? std::string() : std::move(t->body);
        auto completion = std::move(t->dataCompletion);
        t.reset();
        queue->async([session = std::move(session), completion = std::move(completion),
                      body = std::move(body), response = std::move(response),
                      error = std::move(error)]() mutable {
            {
                auto keep = std::move(session);
                auto done = std::move(completion);
                if (done) done(std::move(body), std::move(response), std::move(error));
            }
            endInFlight();
        });
    }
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
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->responseHeaders.clear();  // a new response (after a redirect or an interim 1xx)
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        t->responseHeaders.emplace_back(line.substr(0, colon), std::move(value));
    }
    return length;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t capacity = size * count;
    t->touch();
    if (t->bodyFile != nullptr) {
        size_t n = std::fread(buffer, 1, capacity, t->bodyFile);
        if (n == 0 && std::ferror(t->bodyFile)) return CURL_READFUNC_ABORT;
        return n;
    }
    const auto& body = t->request.body;
    size_t n = std::min(capacity, body.size() - std::min(t->bodyOffset, body.size()));
    std::copy_n(body.data() + t->bodyOffset, n, buffer);
    t->bodyOffset += n;
    return n;
}

// Redirects that keep the method (307, 308) send the body again from the start.
int onSeekBody(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (t->bodyFile != nullptr) {
        return fseeko(t->bodyFile, static_cast<off_t>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK
                                                                              : CURL_SEEKFUNC_FAIL;
    }
    if (static_cast<std::uint64_t>(offset) > t->request.body.size()) return CURL_SEEKFUNC_FAIL;
    t->bodyOffset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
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

// Sets the easy handle up; gives the error that ends the task at once when that is impossible.
std::optional<HttpError> setUp(Transfer& t, const std::string& noProxy) {
    const auto& request = t.request;

    // Refuse what the session does not speak before libcurl sees it.
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return HttpError::withCode(HttpError::unknown);
    CURLUcode urc = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
    char* scheme = nullptr;
    if (urc == CURLUE_OK) urc = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    std::string schemeText = scheme != nullptr ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (urc == CURLUE_UNSUPPORTED_SCHEME || urc == CURLUE_BAD_SCHEME) {
        return HttpError::withCode(HttpError::unsupportedURL);
    }
    if (urc != CURLUE_OK) return HttpError::withCode(HttpError::badURL);
    if (std::none_of(t.allowedSchemes.begin(), t.allowedSchemes.end(),
                     [&](const std::string& s) { return equalsIgnoringCase(s, schemeText); })) {
        return HttpError::withCode(HttpError::unsupportedURL);
    }
    std::string protocols;
    for (const auto& s : t.allowedSchemes) protocols += (protocols.empty() ? "" : ",") + s;

    for (const auto& [name, value] : t.headers) {
        // A line break would let a value smuggle in headers of its own.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return HttpError::withCode(HttpError::badURL);
        }
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    // libcurl would otherwise wait for a "100 Continue" before sending larger bodies.
    if (!hasHeader(t.headers, "Expect")) t.headerList = curl_slist_append(t.headerList, "Expect:");

    std::int64_t bodySize = static_cast<std::int64_t>(request.body.size());
    if (request.bodyFile) {
        t.bodyFile = std::fopen(request.bodyFile->c_str(), "rbe");
        std::error_code ec;
        auto size = std::filesystem::file_size(*request.bodyFile, ec);
        if (t.bodyFile == nullptr || ec) return HttpError::withCode(HttpError::fileDoesNotExist);
        bodySize = static_cast<std::int64_t>(size);
    }
    if (t.isDownload) {
        t.downloadPath = createPrivateTemporaryFile("download");
        if (t.downloadPath) t.downloadFile = std::fopen(t.downloadPath->c_str(), "wbe");
        if (t.downloadFile == nullptr) return HttpError::withCode(HttpError::cannotCreateFile);
    }

    t.easy = curl_easy_init();
    if (t.easy == nullptr) return HttpError::withCode(HttpError::unknown);
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // A scheme list libcurl refuses must not leave it speaking every protocol it knows.
    if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str()) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) != CURLE_OK) {
        return HttpError::withCode(HttpError::unsupportedURL);
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Orvil");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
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

    const std::string& method = request.method;
    const bool hasBody = request.bodyFile.has_value() || !request.body.empty();
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !hasBody) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
        if (request.bodyFile) {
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
    return std::nullopt;
}

// The multi handle and everything the network thread touches. Shared by the session and its
// thread, so the thread never outlives what it uses.
class Engine {
  public:
    Engine() : multi_(curl_multi_init()) {
        if (multi_ == nullptr) {
            std::fputs("fatal: curl_multi_init failed\n", stderr);
            std::abort();
        }
    }
    ~Engine() { curl_multi_cleanup(multi_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Hands a task to the thread; gives it back when the session no longer takes tasks.
    std::unique_ptr<Transfer> submit(std::unique_ptr<Transfer> t) {
        {
            MutexLock lock(mutex_);
            if (invalidated_ || stopping_) return t;
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
        return nullptr;
    }

    void invalidate(bool cancel) {
        {
            MutexLock lock(mutex_);
            invalidated_ = true;
            cancelRequested_ = cancelRequested_ || cancel;
        }
        curl_multi_wakeup(multi_);
    }

    void stop() {
        {
            MutexLock lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
    }

    void run() {
        const std::string noProxy = noProxyList();
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            bool cancel = false;
            bool winding = false;
            {
                MutexLock lock(mutex_);
                fresh.swap(incoming_);
                cancel = std::exchange(cancelRequested_, false);
                winding = invalidated_ || stopping_;
            }
            for (auto& t : fresh) start(std::move(t), noProxy);
            if (cancel) {
                while (!active_.empty()) {
                    finish(active_.back().get(), HttpError::withCode(HttpError::cancelled));
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            collectFinished();
            int waitMs = expireIdle();
            if (winding && active_.empty()) {
                MutexLock lock(mutex_);
                if (incoming_.empty()) return;
                continue;
            }
            curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
        }
    }

  private:
    void start(std::unique_ptr<Transfer> t, const std::string& noProxy) {
        if (auto error = setUp(*t, noProxy)) {
            deliver(std::move(t), std::nullopt, std::move(error));
            return;
        }
        t->touch();
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            deliver(std::move(t), std::nullopt, HttpError::withCode(HttpError::unknown));
            return;
        }
        active_.push_back(std::move(t));
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode rc = message->data.result;
            if (t == nullptr) continue;
            if (rc == CURLE_OK) {
                finish(t, std::nullopt);
            } else if (rc == CURLE_WRITE_ERROR && t->tooBig) {
                finish(t, HttpError::withCode(HttpError::dataLengthExceedsMaximum));
            } else if (rc == CURLE_WRITE_ERROR && t->writeFailed) {
                finish(t, HttpError::withCode(HttpError::cannotWriteToFile));
            } else {
                finish(t, errorFromCurl(rc));
            }
        }
    }

    // Ends the tasks that waited for data longer than their time-out; gives how long the thread
    // may sleep before the next one could expire.
    int expireIdle() {
        auto wait = std::chrono::milliseconds(3'600'000);  // nothing to expire: sleep long
        const auto now = Clock::now();
        for (std::size_t i = 0; i < active_.size();) {
            Transfer* t = active_[i].get();
            if (t->idleTimeout.count() <= 0) {
                ++i;
                continue;
            }
            auto deadline = t->lastActivity + t->idleTimeout;
            if (deadline <= now) {
                finish(t, HttpError::withCode(HttpError::timedOut));  // removes active_[i]
                continue;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            wait = std::min(wait, left);
            ++i;
        }
        return static_cast<int>(wait.count());
    }

    void finish(Transfer* raw, std::optional<HttpError> error) {
        curl_multi_remove_handle(multi_, raw->easy);
        auto it = std::find_if(active_.begin(), active_.end(),
                               [raw](const auto& p) { return p.get() == raw; });
        if (it == active_.end()) return;
        std::unique_ptr<Transfer> t = std::move(*it);
        active_.erase(it);

        if (t->downloadFile != nullptr) {
            if (std::fclose(t->downloadFile) != 0 && !error) {
                error = HttpError::withCode(HttpError::cannotWriteToFile);
            }
            t->downloadFile = nullptr;
        }
        std::optional<HttpResponse> response;
        if (!error) {
            response.emplace();
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &response->statusCode);
            char* url = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
            response->url = url != nullptr ? url : t->request.url;
            response->headers = std::move(t->responseHeaders);
        }
        deliver(std::move(t), std::move(response), std::move(error));
    }

    CURLM* multi_;
    Mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_ ORVIL_GUARDED_BY(mutex_);
    bool cancelRequested_ ORVIL_GUARDED_BY(mutex_) = false;
    bool invalidated_ ORVIL_GUARDED_BY(mutex_) = false;
    bool stopping_ ORVIL_GUARDED_BY(mutex_) = false;
    std::vector<std::unique_ptr<Transfer>> active_;  // network thread only
};

class SessionImpl final : public HttpSession {
  public:
    explicit SessionImpl(HttpSessionConfiguration configuration)
        : configuration_(std::move(configuration)), engine_(std::make_shared<Engine>()) {
        if (configuration_.delegateQueue == nullptr) {
            ownQueue_ = std::make_shared<SerialQueue>("HttpSession.delegate");
            queue_ = ownQueue_.get();
        } else {
            queue_ = configuration_.delegateQueue;
        }
        thread_ = std::thread([engine = engine_] { engine->run(); });
    }

    ~SessionImpl() override {
        engine_->stop();
        // The last reference may go on the network thread itself (it holds the engine, so it
        // may simply run on to its end) or inside a completion on the session's own queue (a
        // queue cannot join itself, so a worker releases it).
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
        if (ownQueue_ && ownQueue_->isCurrent()) {
            WorkerPool::global().async([queue = std::move(ownQueue_)] {});
        }
    }

    const HttpSessionConfiguration& configuration() const override { return configuration_; }

    void dataTask(HttpRequest request, DataCompletion completion,
                  ProgressHandler uploadProgress) override {
        auto t = makeTransfer(std::move(request));
        t->dataCompletion = std::move(completion);
        t->uploadProgress = std::move(uploadProgress);
        submit(std::move(t));
    }

    void downloadTask(HttpRequest request, DownloadCompletion completion) override {
        auto t = makeTransfer(std::move(request));
        t->isDownload = true;
        t->downloadCompletion = std::move(completion);
        submit(std::move(t));
    }

    void finishTasksAndInvalidate() override { engine_->invalidate(false); }
    void invalidateAndCancel() override { engine_->invalidate(true); }

  private:
    std::unique_ptr<Transfer> makeTransfer(HttpRequest request) {
        beginInFlight();
        auto t = std::make_unique<Transfer>();
        t->session = shared_from_this();
        t->queue = queue_;
        t->headers = request.headers;
        for (const auto& header : configuration_.additionalHeaders) {
            if (!hasHeader(t->headers, header.first)) t->headers.push_back(header);
        }
        t->allowedSchemes = configuration_.allowedSchemes;
        t->idleTimeout = request.timeout.value_or(configuration_.requestTimeout);
        t->resourceTimeout = configuration_.resourceTimeout;
        t->maxBodyBytes = configuration_.maxBodyBytes;
        t->request = std::move(request);
        return t;
    }

    void submit(std::unique_ptr<Transfer> t) {
        if (auto refused = engine_->submit(std::move(t))) {
            deliver(std::move(refused), std::nullopt, HttpError::withCode(HttpError::cancelled));
        }
    }

    HttpSessionConfiguration configuration_;
    std::shared_ptr<SerialQueue> ownQueue_;
    DispatchQueue* queue_ = nullptr;
    std::shared_ptr<Engine> engine_;
    std::thread thread_;
};

}  // namespace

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
    for (const auto& [known, text] : kDescriptions) {
        if (known == code) return HttpError{code, text};
    }
    return HttpError{code, "unknown error"};
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::shared_ptr<HttpSession> HttpSession::create(HttpSessionConfiguration configuration) {
    initCurlOnce();
    return std::make_shared<SessionImpl>(std::move(configuration));
}

std::shared_ptr<HttpSession> HttpSession::sharedSession() {
    // Never destroyed: its thread may still be delivering while the process ends.
    static auto* session = new std::shared_ptr<HttpSession>(create());
    return *session;
}

std::size_t inFlightHttpTasks() {
    MutexLock lock(inFlight().mutex);
    return inFlight().count;
}

bool drainInFlightWork(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    auto& main = mainQueue();
    auto& pool = WorkerPool::global();
    const bool runMain = main.isCurrent() || !main.hasRunner();
    for (;;) {
        if (idleNow(pool)) return true;
        if (Clock::now() >= deadline) return false;
        if (inFlightHttpTasks() > 0) {
            if (runMain) {
                main.runUntil([] { return inFlightHttpTasks() == 0; }, deadline);
            } else {
                MutexLock lock(inFlight().mutex);
                inFlight().cv.waitUntil(lock, deadline, []() ORVIL_REQUIRES(inFlight().mutex) {
                    return inFlight().count == 0;
                });
            }
        } else if (runMain) {
            // The pool says nothing to the main queue when it goes idle: a helper waits for it.
            std::atomic<bool> idle{false};
            std::thread watcher([&] {
                pool.waitIdle(deadline);
                idle = true;
                main.notify();
            });
            main.runUntil([&] { return idle.load(); }, deadline);
            watcher.join();
        } else {
            pool.waitIdle(deadline);
        }
    }
}

}  // namespace orvil::platform

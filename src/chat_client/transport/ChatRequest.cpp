#include "chat_client/transport/ChatRequest.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

#include "chat_client/transport/ReplyReading.h"
#include "crypto/Codec.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugLog.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/InFlightWork.h"
#include "platform/http/HttpTempFile.h"
#include "platform/storage/Config.h"

namespace orvil::chat_client {

using platform::Expected;
using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpResult;
using platform::HttpSession;
using platform::Value;

namespace {

constexpr std::chrono::milliseconds kConfiguredTimeout{20'000};
constexpr std::chrono::milliseconds kDefaultSessionTimeout{60'000};
constexpr const char* kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";

// Runs a once-only callback unless none was given.
template <class Callback, class... Args>
void call(Callback& callback, Args&&... args) {
    if (callback) std::move(callback)(std::forward<Args>(args)...);
}

// The time-out of kChatRequestTimeoutEnv when it holds one, else `standard`.
std::chrono::milliseconds timeoutSetting(std::chrono::milliseconds standard) {
    return platform::config::millisecondsFromEnvironment(kChatRequestTimeoutEnv).value_or(standard);
}

std::string percentEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

HttpRequest formPost(const std::string& url, const ChatRequest::Parameters& parameters) {
    HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", kFormContentType);
    for (const auto& [key, value] : parameters) {
        if (!request.body.empty()) request.body += '&';
        request.body += percentEncode(key) + '=' + percentEncode(value);
    }
    return request;
}

// What the server answered, for the debug log: the HTTP status and the start of the body, on one
// line.
std::string describeAnswer(const HttpResult& result) {
    constexpr std::size_t kMostShown = 300;
    std::string text = "answered HTTP " + std::to_string(result.response.statusCode);
    if (result.body.empty()) return text + " with an empty body";
    std::string body = platform::sanitizeUtf8(result.body.substr(0, kMostShown));
    for (char& c : body)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    text += ": " + body;
    if (result.body.size() > kMostShown) text += "…";
    return text;
}

// Whether an answer the reading accepted still ends the exchange in a failure. The identifier's
// answer is judged by its caller.
bool isFailureAnswer(const Value::Dictionary&) {
    return false;
}
bool isFailureAnswer(const CodeReply& reply) {
    // 409 is "not ready yet"; code 0 without a text gives the poll nothing either.
    return reply.code == 0 ? !reply.data : reply.code != 409;
}
bool isFailureAnswer(const std::string& uploadOutcome) {
    return uploadOutcome == "300" || uploadOutcome == "400" || uploadOutcome == "410" ||
           uploadOutcome == "1001";
}

// A client error goes to the failure callback as it is; otherwise the body is read, its result
// handed to the success callback and a refusal to the failure callback. Every failed exchange
// leaves one line in the debug log.
template <class Result, class Success>
void deliver(const std::string& url, ReplyReading<Result> (*read)(std::string_view),
             const Expected<HttpResult, HttpError>& result, Success& success,
             ChatRequest::Failure& failure) {
    if (!result) {
        ChatRequest::logFailedExchange(url, result.error().describe() + " (error " +
                                                std::to_string(result.error().code) + ")");
        return call(failure, result.error());
    }
    auto reading = read(result->body);
    if (auto* refused = std::get_if<ReplyRefused>(&reading)) {
        ChatRequest::logFailedExchange(url, describeAnswer(*result));
        return call(failure, std::move(refused->error));
    }
    if (isFailureAnswer(std::get<Result>(reading)))
        ChatRequest::logFailedExchange(url, describeAnswer(*result));
    if constexpr (std::is_same_v<Result, CodeReply>) {
        auto& reply = std::get<CodeReply>(reading);
        call(success, std::move(reply.data), reply.code);
    } else {
        call(success, std::move(std::get<Result>(reading)));
    }
}

std::string randomBoundary() {
    std::array<unsigned char, 12> bytes{};
    if (!crypto::randomBytes(bytes.data(), bytes.size())) {
        for (auto& b : bytes) b = static_cast<unsigned char>(platform::randomInRange(0, 255));
    }
    std::string boundary = "Boundary+";
    char pair[3];
    for (auto b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        boundary += pair;
    }
    return boundary;
}

// The chat layout: the five parts in this order, each a name and its text, or no part at all
// when any of them is missing or not text.
std::string chatForm(const Value::Dictionary& parameters, std::string& boundary) {
    static constexpr std::array<const char*, 5> kParts{"sign", "decrypt", "content", "pkgName",
                                                       "uId"};
    std::array<const std::string*, kParts.size()> values{};
    bool complete = true;
    for (std::size_t i = 0; i < kParts.size(); ++i) {
        auto it = parameters.find(kParts[i]);
        values[i] = it == parameters.end() ? nullptr : it->second.asString();
        complete = complete && values[i] != nullptr;
    }
    for (;;) {
        boundary = randomBoundary();
        const std::string delimiter = "--" + boundary;
        std::string form;
        bool clash = false;
        for (std::size_t i = 0; complete && i < kParts.size(); ++i) {
            clash = clash || values[i]->find(delimiter) != std::string::npos;
            form += delimiter + "\r\nContent-Disposition: form-data; name=\"" + kParts[i] +
                    "\"\r\n\r\n" + *values[i] + "\r\n";
        }
        if (clash) continue;  // a value holding the boundary would cut its part short
        form += delimiter + "--\r\n";
        return form;
    }
}

// Staged forms live in files without a name in the private folder. A file whose upload has ended
// is emptied and kept for a later form, so that a question neither creates a file nor has the
// file system free one; a couple are kept for uploads that overlap.
class StagingFiles {
  public:
    // A file holding the form, emptied and given back when its last holder lets go; nothing when
    // no file can be had or the form cannot be written.
    std::shared_ptr<const platform::FileDescriptor> stage(const std::string& form) {
        platform::FileDescriptor file;
        {
            platform::MutexLock lock(mutex_);
            if (!spare_.empty()) {
                file = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!file) file = platform::openUnnamedPrivateTemporaryFile();
        if (!file) return nullptr;
        std::shared_ptr<platform::FileDescriptor> staged(
            new platform::FileDescriptor(std::move(file)),
            [this](platform::FileDescriptor* used) { giveBack(used); });
        std::size_t written = 0;  // from the start: the file's own position is left alone
        while (written < form.size()) {
            const ssize_t n = ::pwrite(staged->get(), form.data() + written, form.size() - written,
                                       static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;
            written += static_cast<std::size_t>(n);
        }
        return staged;
    }

  private:
    void giveBack(platform::FileDescriptor* used) {
        std::unique_ptr<platform::FileDescriptor> file(used);
        if (::ftruncate(file->get(), 0) != 0) return;  // closed: it is not kept with data in it
        platform::MutexLock lock(mutex_);
        if (spare_.size() < kMostKept) spare_.push_back(std::move(*file));
    }

    static constexpr std::size_t kMostKept = 2;
    platform::Mutex mutex_;
    std::vector<platform::FileDescriptor> spare_ ORVIL_GUARDED_BY(mutex_);
};

StagingFiles& stagingFiles() {
    static auto* files = new StagingFiles();  // never destroyed: uploads may end until exit
    return *files;
}

// The callback, to be run on the main queue from whichever thread calls it; none stays none. A
// call not yet run there counts as HTTP work in flight, so the exit drain waits for it.
template <class... Args>
platform::OnceFunction<void(Args...)> onMainQueue(platform::OnceFunction<void(Args...)> callback) {
    if (!callback) return {};
    return [callback = std::move(callback)](Args... args) mutable {
        platform::beginInFlight();
        platform::mainQueue().async(
            [callback = std::move(callback), ... args = std::move(args)]() mutable {
                std::move(callback)(std::move(args)...);
                platform::endInFlight();
            });
    };
}

// Each stage of a question records an event, and each of those uploads at once: a burst of
// requests to one server. They wait for one of a few kept connections rather than each opening
// its own (over HTTPS, a handshake each).
constexpr long kConnectionsPerHost = 2;

std::shared_ptr<HttpSession> makeConfiguredSession() {
    platform::HttpSessionConfiguration configuration;
    configuration.requestTimeout = timeoutSetting(kConfiguredTimeout);
    configuration.resourceTimeout = configuration.requestTimeout;
    configuration.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    configuration.additionalHeaders = {{"Content-Type", "applicaiton/json"}};
    // Answers are read where they arrive, and only a callback to run goes on to the main queue:
    // an analytics upload's answer, which nobody waits for, wakes no other thread.
    configuration.deliverOnNetworkThread = true;
    configuration.maxConnectionsPerHost = kConnectionsPerHost;
    return HttpSession::create(std::move(configuration));
}

std::shared_ptr<HttpSession> makeDefaultSession() {
    platform::HttpSessionConfiguration configuration;
    configuration.requestTimeout = timeoutSetting(kDefaultSessionTimeout);
    configuration.resourceTimeout = configuration.requestTimeout;
    configuration.delegateQueue = &platform::mainQueue();
    configuration.maxConnectionsPerHost = kConnectionsPerHost;
    return HttpSession::create(std::move(configuration));
}

}  // namespace

ChatRequest::ChatRequest()
    : sessionMgr(makeConfiguredSession()), defaultSession_(makeDefaultSession()) {}

std::chrono::milliseconds ChatRequest::defaultSessionTimeout() const {
    return defaultSession_->configuration().resourceTimeout;
}

void ChatRequest::logFailedExchange(const std::string& url, const std::string& what) {
    platform::debugLog("request failed: POST " + url + ": " + what);
}

ChatRequest& ChatRequest::shared() {
    static auto* instance = new ChatRequest();  // never destroyed: its sessions deliver until exit
    return *instance;
}

void ChatRequest::postForm(const std::string& url, const Parameters& parameters,
                           DictionarySuccess success, Failure failure) {
    sendPreparedRequest(formPost(url, parameters), std::move(success), std::move(failure));
}

void ChatRequest::sendPreparedRequest(std::optional<HttpRequest> request, DictionarySuccess success,
                                      Failure failure) {
    if (!request) return call(failure, std::nullopt);
    std::string url = request->url;
    sessionMgr->dataTask(std::move(*request), [url = std::move(url), success = std::move(success),
                                               failure = std::move(failure)](
                                                  Expected<HttpResult, HttpError> result) mutable {
        auto onMain = onMainQueue(std::move(success));
        auto failOnMain = onMainQueue(std::move(failure));
        deliver(url, readDictionaryReply, result, onMain, failOnMain);
    });
}

void ChatRequest::postFormWithCode(const std::string& url,
                                   const std::optional<Parameters>& parameters, CodeSuccess success,
                                   Failure failure,
                                   std::optional<std::chrono::steady_clock::time_point> notBefore) {
    HttpRequest request = formPost(url, parameters.value_or(Parameters{}));
    request.notBefore = notBefore;
    defaultSession_->dataTask(std::move(request),
                              [url, success = std::move(success), failure = std::move(failure)](
                                  Expected<HttpResult, HttpError> result) mutable {
                                  deliver(url, readCodeReply, result, success, failure);
                              });
}

void ChatRequest::uploadChatForm(const std::string& url, const Value::Dictionary& parameters,
                                 TextSuccess success, Progress progress, Failure failure) {
    std::string boundary;
    auto staged = stagingFiles().stage(chatForm(parameters, boundary));
    if (!staged) {
        platform::backgroundQueue().releaseStarts();
        platform::mainQueue().async([url, failure = std::move(failure)]() mutable {
            const auto error = HttpError::withCode(HttpError::cannotCreateFile);
            ChatRequest::logFailedExchange(
                url, "the form cannot be staged: " + error.localizedDescription);
            call(failure, error);
        });
        return;
    }
    HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.bodyFile = staged;

    HttpSession::ProgressHandler onProgress;
    if (progress) {
        onProgress = [progress = std::move(progress)](std::int64_t done, std::int64_t total) {
            if (total <= 0) return;
            char text[32];
            std::snprintf(text, sizeof text, "%.2f",
                          static_cast<double>(done) / static_cast<double>(total));
            progress(text);
        };
    }
    defaultSession_->dataTask(
        std::move(request),
        [url, staged = std::move(staged), success = std::move(success),
         failure = std::move(failure)](Expected<HttpResult, HttpError> result) mutable {
            deliver(url, readChatEnvelopeReply, result, success, failure);
            // The question's own upload is answered and its poll under way: the analytics
            // uploads held for it start in the poll's wait.
            platform::backgroundQueue().releaseStarts();
            // Emptied once the caller has the result: what the caller starts with it need not
            // wait for the file system.
            staged.reset();
        },
        std::move(onProgress));
}

}  // namespace orvil::chat_client

#include "platform/http/HttpSession.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <thread>

#include "platform/dispatch/InFlightWork.h"
#include "platform/http/HttpEngine.h"
#include "platform/http/HttpTransfer.h"

namespace orvil::platform {

namespace {

using detail::deliver;
using detail::Engine;
using detail::hasHeader;
using detail::Transfer;

// Runs each task at once, on the thread that posts it: for a session's completions, its network
// thread.
class NetworkThreadQueue final : public DispatchQueue {
  public:
    void async(Task task) override { std::move(task)(); }
    bool isCurrent() const override { return std::this_thread::get_id() == thread_; }
    void setThread(std::thread::id thread) { thread_ = thread; }

  private:
    std::thread::id thread_;
};

class SessionImpl final : public HttpSession {
  public:
    explicit SessionImpl(HttpSessionConfiguration configuration)
        : configuration_(std::move(configuration)), engine_(std::make_shared<Engine>()) {
        if (configuration_.deliverOnNetworkThread) {
            queue_ = &networkThreadQueue_;
        } else if (configuration_.delegateQueue == nullptr) {
            ownQueue_ = std::make_shared<SerialQueue>("HttpSession.delegate");
            queue_ = ownQueue_.get();
        } else {
            queue_ = configuration_.delegateQueue;
        }
        if (configuration_.maxConnectionsPerHost > 0)
            engine_->limitConnectionsPerHost(configuration_.maxConnectionsPerHost);
        thread_ = std::thread([engine = engine_] {
            (void)pthread_setname_np(pthread_self(), "orvil-network");
            // No timer slack: a request held until its due time, and the poll that sets it
            // going, wake when they are due rather than up to 50 µs later.
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            engine->run();
        });
        // Set before any task is handed over (the engine's lock orders it for the thread).
        networkThreadQueue_.setThread(thread_.get_id());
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
            deliver(std::move(refused), Unexpected(HttpError::withCode(HttpError::cancelled)));
        }
    }

    HttpSessionConfiguration configuration_;
    std::shared_ptr<SerialQueue> ownQueue_;
    NetworkThreadQueue networkThreadQueue_;
    DispatchQueue* queue_ = nullptr;
    std::shared_ptr<Engine> engine_;
    std::thread thread_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (detail::equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::shared_ptr<HttpSession> HttpSession::create(HttpSessionConfiguration configuration) {
    detail::initCurlOnce();
    return std::make_shared<SessionImpl>(std::move(configuration));
}

std::shared_ptr<HttpSession> HttpSession::sharedSession() {
    // Never destroyed: its thread may still be delivering while the process ends.
    static auto* session = new std::shared_ptr<HttpSession>(create());
    return *session;
}

}  // namespace orvil::platform

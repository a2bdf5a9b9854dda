#pragma once
// The backend's inside, shared by the files that make it up: the servers' state and the
// handlers' declarations. Each group of handlers lives in a file of its own (Responder,
// IdentifierTable, ReplyStore, *Endpoint(s)); Backend.cpp holds the routes and the lifecycle.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "AnswerEngine.h"
#include "Backend.h"
#include "FaultScript.h"
#include "InspectLog.h"
#include "RequestDecoders.h"
#include "RsaKeyPair.h"
#include "crypto/DesMgr.h"
#include "crypto/WebPush.h"
#include "platform/base/Mutex.h"

namespace orvil::backend {

using nlohmann::json;
using Clock = std::chrono::system_clock;

inline constexpr std::size_t kMaxParts = 64;
inline constexpr std::size_t kMaxUids = 100'000;
inline constexpr std::size_t kMaxReplies = 10'000;
inline constexpr const char* kJson = "application/json";
inline constexpr const char* kFaultHeader = "X-Orvil-Fault";

// `bytes` random bytes as lowercase hex: identifiers and reply identifiers.
std::string randomHex(std::size_t bytes);
// The body of every refusal: {"code", "msg"}.
json errorEnvelope(int code, const std::string& message);

class Backend::Impl {
  public:
    explicit Impl(Options opts)
        : options(std::move(opts)),
          preparedDesKey(crypto::DesMgr::encodeBase64(options.desKeyPhrase)),
          log(options.inspectLimit) {}

    Options options;
    std::string preparedDesKey;
    InspectLog log;
    FaultScript faults;
    std::optional<RsaKeyPair> keys;
    // The push sender's VAPID key, beside the RSA pair in dataDir.
    std::optional<crypto::webpush::KeyPair> vapidKey;
    static constexpr const char* kVapidKeyFile = "vapid_key.json";

    std::unique_ptr<httplib::Server> server;
    std::atomic<long> tlsHandshakes{0};  // completed by the HTTPS server, all starts together
    std::thread listener;
    std::string boundHost ORVIL_GUARDED_BY(mutex);
    int boundPort ORVIL_GUARDED_BY(mutex) = -1;

    mutable platform::Mutex mutex;
    // Wakes delays and the forwarding worker on stop().
    platform::ConditionVariable wake;
    bool stopping ORVIL_GUARDED_BY(mutex) = false;

    platform::Mutex clockMutex;
    std::function<Clock::time_point()> clock ORVIL_GUARDED_BY(clockMutex);

    std::unordered_map<std::string, Clock::time_point> uids ORVIL_GUARDED_BY(mutex);
    std::deque<std::string> uidOrder ORVIL_GUARDED_BY(mutex);

    struct Reply {
        enum class State { pending, ready, failed } state = State::ready;
        std::string resultText;
        std::string error;
        int pollsNeeded = 1;
        int polls = 0;
        bool delivered = false;
        // Fetches that have written all of the answer but its last byte and whose last byte has
        // not failed: delivered while there is one, since a fetch knows only its own last byte.
        int wholeFetches = 0;
        std::int64_t chatSeq = 0;
    };
    std::unordered_map<std::string, Reply> replies ORVIL_GUARDED_BY(mutex);
    std::deque<std::string> replyOrder ORVIL_GUARDED_BY(mutex);

    struct Job {
        std::string replyId;
        ChatContent content;
    };
    std::unique_ptr<ChatCompletionClient> completion;
    std::deque<Job> jobs ORVIL_GUARDED_BY(mutex);
    std::thread forwarder;

    Clock::time_point now();

    // ---- answering (Responder.cpp) ----

    void note(const std::string& endpoint, int code, const std::string& reason,
              std::optional<std::int64_t> entrySeq = std::nullopt);
    // Waits, waking early when the server stops; false when it stopped.
    bool pause(std::chrono::milliseconds delay);
    void dropConnection(const httplib::Request& req, httplib::Response& res);
    // Gives the ordinary answer unless a scripted fault changes it.
    void respond(const std::optional<Fault>& fault, const httplib::Request& req,
                 httplib::Response& res, const std::function<void(httplib::Response&)>& ordinary);
    // Every body goes out as given, with its length. cpp-httplib would otherwise compress any
    // JSON or text body for a client that accepts compression, with brotli at its slowest
    // setting: milliseconds for each small answer and seconds for a large scripted body.
    // `whole`, when given, is told `true` when all of the body but its last byte has been
    // written out, so that no client can have read it whole before, and `false` again should
    // that last byte then fail; it is not told anything for an answer cut short earlier.
    static void setBody(httplib::Response& res, std::string text, const std::string& type,
                        std::function<void(bool)> whole = {});
    static void sendJson(httplib::Response& res, const json& body,
                         std::function<void(bool)> whole = {});

    // ---- the identifier table (IdentifierTable.cpp) ----

    // Issues one and keeps the table in dataDir (kIdentifierFile, through a temporary file).
    std::string issueUid();
    // Reads the table kept in dataDir, leaving out what has expired by now; with
    // Options::forgetIdentifiers removes it instead.
    void loadIdentifiers();
    static constexpr const char* kIdentifierFile = "identifiers.json";
    // Keeps the table's writes in the order of their snapshots.
    platform::Mutex identifierFileMutex ORVIL_ACQUIRED_BEFORE(mutex);
    bool uidExpired(Clock::time_point issued, Clock::time_point at) const;
    // "valid", "unknown" or "expired".
    std::string uidState(const std::string& uId);

    // ---- the reply store (ReplyStore.cpp) ----

    std::string resultText(const std::string& answer, const char* engine);
    void createReply(const std::string& replyId, const ChatContent& content, int pollsNeeded,
                     std::int64_t chatSeq);
    void forwardLoop();

    // ---- v5/getUuid, v5/chatgpt, v5/downLoad/<id> (ChatEndpoints.cpp) ----

    void handleGetUuid(const httplib::Request& req, httplib::Response& res);
    void handleChat(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
    json chatEntry(const ChatJudgement& judgement);
    void handleDownload(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader);

    // ---- analytics and push (ReportEndpoints.cpp) ----

    // The analytics upload and the push report: a DES-encrypted JSON body behind "?osType=2".
    // `decode` judges the plain text and adds what it decoded to the entry.
    using ReportDecoder = std::function<std::optional<Rejection>(const std::string&, json&)>;

    void handleEncryptedReport(const httplib::Request& req, httplib::Response& res,
                               Endpoint endpoint, const char* kind, const ReportDecoder& decode);
    static std::optional<Rejection> decodeUpload(const std::string& plain, json& entry);
    static std::optional<Rejection> decodeReport(const std::string& plain, json& entry);

    // ---- media (MediaEndpoint.cpp) ----

    void handleMedia(const httplib::Request& req, httplib::Response& res);

    // ---- admin and inspect (AdminEndpoints.cpp) ----

    bool refuseRemote(const httplib::Request& req, httplib::Response& res);
    // The admin routes that act take only JSON bodies: a web page's simple POST (text/plain, a
    // form) cannot reach them then. True when it refused (415).
    bool refuseNonJson(const httplib::Request& req, httplib::Response& res);
    void handleAddFaults(const httplib::Request& req, httplib::Response& res);

    // ---- the push sender (PushEndpoints.cpp) ----

    // Loads the VAPID key from dataDir, or makes one there (0600).
    platform::Expected<void, std::string> loadVapidKey();
    void handlePush(const httplib::Request& req, httplib::Response& res);

    // ---- lifecycle (Backend.cpp) ----

    void installRoutes();
};

}  // namespace orvil::backend

#include "Backend.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <openssl/rand.h>

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <unordered_map>

#include "InspectLog.h"
#include "RequestDecoders.h"
#include "RsaKeyPair.h"
#include "crypto/DesMgr.h"
#include "platform/Mutex.h"

namespace orvil::backend {

using nlohmann::json;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxParts = 64;
constexpr std::size_t kMaxUids = 100'000;
constexpr std::size_t kMaxReplies = 10'000;
constexpr const char* kJson = "application/json";
constexpr const char* kFaultHeader = "X-Orvil-Fault";

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // Uniqueness is all that matters here; fall back to the standard generator.
        static thread_local std::mt19937_64 engine{std::random_device{}()};
        for (auto& b : raw) b = static_cast<unsigned char>(engine());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

struct SocketAddress {
    std::string ip;
    int port = -1;
    bool operator==(const SocketAddress&) const = default;
};

std::optional<SocketAddress> socketAddress(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0)
        return std::nullopt;
    if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6) return std::nullopt;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::nullopt;
    return SocketAddress{host, std::atoi(service)};
}

// Shuts down this process's connected TCP sockets that `match` picks, by their local and peer
// address. The HTTP library keeps its sockets to itself; this is how a handler hangs up without
// answering and how stop() ends idle kept-alive connections at once.
int shutdownSockets(const std::function<bool(const SocketAddress&, const SocketAddress&)>& match,
                    bool firstOnly) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        auto local = socketAddress(static_cast<int>(fd), false);
        if (!local) continue;
        auto peer = socketAddress(static_cast<int>(fd), true);
        if (!peer || !match(*local, *peer)) continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
        ++count;
        if (firstOnly) break;
    }
    ::closedir(dir);
    return count;
}

std::string contentTypeFor(const fs::path& file) {
    static const std::map<std::string, std::string> kTypes{
        {".png", "image/png"},   {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},   {".webp", "image/webp"},     {".heic", "image/heic"},
        {".mp4", "video/mp4"},   {".mov", "video/quicktime"}, {".m4v", "video/x-m4v"},
        {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"},       {".wav", "audio/wav"},
        {".aif", "audio/aiff"},  {".aiff", "audio/aiff"},     {".txt", "text/plain"},
        {".json", "application/json"}};
    std::string extension = file.extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = kTypes.find(extension);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

json errorEnvelope(int code, const std::string& message) {
    return {{"code", code}, {"msg", message}};
}

}  // namespace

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

    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    std::string boundHost ORVIL_GUARDED_BY(mutex);
    int boundPort ORVIL_GUARDED_BY(mutex) = -1;

    mutable platform::Mutex mutex;
    // Wakes delays and the forwarding worker on stop().
    platform::ConditionVariable wake;
    bool stopping ORVIL_GUARDED_BY(mutex) = false;
    std::string lastError ORVIL_GUARDED_BY(mutex);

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

    Clock::time_point now() {
        platform::MutexLock lock(clockMutex);
        return clock ? clock() : Clock::now();
    }

    // ---- answering ----

    void note(const std::string& endpoint, int code, const std::string& reason,
              std::optional<std::int64_t> entrySeq = std::nullopt) {
        json entry{{"endpoint", endpoint}, {"code", code}, {"reason", reason}};
        if (entrySeq) entry["entrySeq"] = *entrySeq;
        log.record("rejection", entry, now());
        if (options.logRejections)
            std::fprintf(stderr, "orvil-backend: %s refused (code %d): %s\n", endpoint.c_str(),
                         code, reason.c_str());
    }

    // Waits, waking early when the server stops; false when it stopped.
    bool pause(std::chrono::milliseconds delay) {
        platform::MutexLock lock(mutex);
        return !wake.waitFor(lock, delay, [this]() ORVIL_REQUIRES(mutex) { return stopping; });
    }

    void dropConnection(const httplib::Request& req, httplib::Response& res) {
        SocketAddress local{req.local_addr, req.local_port};
        SocketAddress remote{req.remote_addr, req.remote_port};
        int found = shutdownSockets(
            [&](const SocketAddress& l, const SocketAddress& p) { return l == local && p == remote; },
            true);
        if (found == 0) {
            // Could not find the socket: send the head and then hang up mid-body instead.
            res.set_content_provider(1, "text/plain",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        }
        res.set_header(kFaultHeader, "drop");
    }

    // Gives the ordinary answer unless a scripted fault changes it.
    void respond(const std::optional<Fault>& fault, const httplib::Request& req,
                 httplib::Response& res, const std::function<void(httplib::Response&)>& ordinary) {
        if (fault && (fault->delay.count() > 0 || fault->drop || fault->replacesAnswer())) {
            json entry = fault->describe();
            entry["path"] = req.path;
            log.record("fault", entry, now());
            if (fault->delay.count() > 0 && !pause(fault->delay)) {
                dropConnection(req, res);
                return;
            }
            if (fault->drop) {
                dropConnection(req, res);
                return;
            }
            if (fault->replacesAnswer()) {
                res.status = *fault->status;
                setBody(res, fault->body, fault->contentType);
                res.set_header(kFaultHeader, "scripted");
                return;
            }
        }
        ordinary(res);
    }

    // Every body goes out as given, with its length. cpp-httplib would otherwise compress any
    // JSON or text body for a client that accepts compression, with brotli at its slowest
    // setting: milliseconds for each small answer and seconds for a large scripted body.
    static void setBody(httplib::Response& res, std::string text, const std::string& type) {
        if (text.empty()) {  // nothing to compress; a provider of length 0 would never finish
            res.set_content(std::string(), type);
            return;
        }
        auto body = std::make_shared<const std::string>(std::move(text));
        res.set_content_provider(
            body->size(), type,
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(body->data() + offset, length);
            });
    }

    static void sendJson(httplib::Response& res, const json& body) {
        res.status = 200;
        setBody(res, toJsonText(body), kJson);
    }

    // ---- v5/getUuid ----

    void handleGetUuid(const httplib::Request& req, httplib::Response& res) {
        auto fault = faults.take(Endpoint::getUuid);
        json entry = json::object();
        json answer;
        auto form = parseUrlEncodedForm(req.body);
        Judged<UuidRequest> judged =
            form ? judgeUuidRequest(*form, options.productCode)
                 : Judged<UuidRequest>(Rejection{400, "body is not a url-encoded form"});
        if (auto* request = std::get_if<UuidRequest>(&judged)) {
            std::string uId = issueUid();
            entry = {{"appId", request->appId},   {"uuId", request->uuId},
                     {"country", request->country}, {"verdict", "accepted"},
                     {"uId", uId}};
            answer = {{"code", 0}, {"success", 1}, {"data", uId}};
            log.record("uuidRequest", entry, now());
        } else {
            const Rejection& rejection = std::get<Rejection>(judged);
            if (form) {
                for (const char* key : {"appId", "uuId", "country"}) {
                    auto it = form->find(key);
                    if (it != form->end()) entry[key] = it->second;
                }
            }
            entry["verdict"] = "rejected";
            entry["code"] = rejection.code;
            entry["reason"] = rejection.reason;
            auto seq = log.record("uuidRequest", entry, now());
            note("getUuid", rejection.code, rejection.reason, seq);
            answer = {{"code", rejection.code},
                      {"success", 0},
                      {"msg", rejection.code == 1 ? "unknown appId" : rejection.reason}};
        }
        respond(fault, req, res, [&](httplib::Response& r) { sendJson(r, answer); });
    }

    std::string issueUid() {
        auto issued = now();
        platform::MutexLock lock(mutex);
        // Forget identifiers that can no longer be valid, and bound the table.
        while (!uidOrder.empty()) {
            auto it = uids.find(uidOrder.front());
            if (it != uids.end() && !uidExpired(it->second, issued) && uids.size() < kMaxUids) break;
            if (it != uids.end()) uids.erase(it);
            uidOrder.pop_front();
        }
        std::string uId = randomHex(16);
        uids[uId] = issued;
        uidOrder.push_back(uId);
        return uId;
    }

    bool uidExpired(Clock::time_point issued, Clock::time_point at) const {
        auto minutes = std::chrono::duration_cast<std::chrono::minutes>(at - issued).count();
        return minutes > options.uIdValidMinutes;
    }

    // "valid", "unknown" or "expired".
    std::string uidState(const std::string& uId) {
        auto at = now();
        platform::MutexLock lock(mutex);
        auto it = uids.find(uId);
        if (it == uids.end()) return "unknown";
        return uidExpired(it->second, at) ? "expired" : "valid";
    }

    // ---- v5/chatgpt ----

    void handleChat(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
        auto fault = faults.take(Endpoint::chatgpt);
        FormFields parts;
        bool multipart = req.is_multipart_form_data();
        bool tooManyParts = false;
        bool read = false;
        if (multipart) {
            auto current = parts.end();
            read = reader(
                [&](const httplib::MultipartFormData& part) {
                    if (parts.size() >= kMaxParts) {
                        tooManyParts = true;
                        return false;
                    }
                    current = parts.emplace(part.name, std::string());
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    if (current != parts.end()) current->second.append(data, length);
                    return true;
                });
        } else {
            std::size_t ignored = 0;
            read = reader([&](const char*, std::size_t length) {
                ignored += length;
                return true;
            });
        }
        if (!read) {
            bool tooLarge = res.status == 413;
            std::string reason = tooLarge ? "request body is larger than " +
                                                std::to_string(options.maxBodyBytes) + " bytes"
                                 : tooManyParts ? "more than " + std::to_string(kMaxParts) + " parts"
                                                : "malformed multipart/form-data body";
            json entry{{"verdict", "rejected"}, {"code", 400}, {"reason", reason}};
            auto seq = log.record("chat", entry, now());
            note("chatgpt", 400, reason, seq);
            res.set_header("Connection", "close");
            respond(fault, req, res, [&](httplib::Response& r) {
                sendJson(r, errorEnvelope(400, reason));
                if (tooLarge) r.status = 413;
            });
            return;
        }

        ChatJudgement judgement = judgeChatForm(parts, [this](const std::string& base64) {
            return keys->decryptBase64(base64);
        });
        if (!multipart) {
            judgement.checks["multipart"] = false;
            judgement.failures.insert(judgement.failures.begin(),
                                      "not a multipart/form-data request");
        }
        int code = 0;
        std::string reason;
        if (auto rejection = judgement.rejection()) {
            code = 400;
            reason = rejection->reason;
        }
        if (parts.count("uId")) {
            std::string state = uidState(judgement.uId);
            judgement.checks["uIdValid"] = state == "valid";
            if (state != "valid" && code == 0) {
                code = 1001;
                reason = "uId " + state;
            }
        }
        if (judgement.content) {
            auto word = findFilterWord(judgement.content->question, options.filterWords);
            judgement.checks["filter"] = !word.has_value();
            if (word && code == 0) {
                code = 300;
                reason = "question contains the filtered word \"" + *word + "\"";
            }
        }

        json entry = chatEntry(judgement);
        entry["verdict"] = code == 0 ? "accepted" : "rejected";
        entry["code"] = code;
        if (code != 0) entry["reason"] = reason;
        json answer;
        if (code == 0) {
            std::string replyId = randomHex(16);
            int polls = fault && fault->pollsUntilReady ? *fault->pollsUntilReady : options.pollsUntilReady;
            entry["replyId"] = replyId;
            entry["pollsNeeded"] = polls;
            auto seq = log.record("chat", entry, now());
            createReply(replyId, *judgement.content, polls, seq);
            answer = {{"code", 0}, {"data", replyId}};
        } else {
            auto seq = log.record("chat", entry, now());
            note("chatgpt", code, reason, seq);
            answer = {{"code", code}};
            if (code == 400) answer["msg"] = reason;
        }
        respond(fault, req, res, [&](httplib::Response& r) { sendJson(r, answer); });
    }

    json chatEntry(const ChatJudgement& judgement) {
        json entry{{"uId", judgement.uId},       {"pkgName", judgement.pkgName},
                   {"sign", judgement.sign},     {"routing", judgement.routing},
                   {"checks", judgement.checks}, {"failures", judgement.failures}};
        if (!judgement.extraParts.empty()) entry["extraParts"] = judgement.extraParts;
        if (judgement.content) {
            entry["question"] = judgement.content->question;
            entry["system"] = judgement.content->system;
            json history = json::array();
            for (const auto& item : judgement.content->history)
                history.push_back({{"is_sent", item.isSent}, {"message", item.message}});
            entry["history"] = std::move(history);
        }
        if (judgement.routing.is_object() && judgement.routing.contains("appTime") &&
            judgement.checks.value("appTime", false)) {
            try {
                long long appTime = std::stoll(judgement.routing["appTime"].get<std::string>());
                long long serverTime = std::chrono::duration_cast<std::chrono::seconds>(
                                           now().time_since_epoch())
                                           .count();
                entry["appTimeSkewSeconds"] = appTime - serverTime;
            } catch (const std::exception&) {
                // Too many digits for a number of seconds; the text is in "routing".
            }
        }
        return entry;
    }

    std::string resultText(const std::string& answer, const char* engine) {
        bool refused = findFilterWord(answer, options.filterWords).has_value();
        return toJsonText({{"resultText", refused ? std::string("errorType=300") : answer},
                           {"engine", engine}});
    }

    void createReply(const std::string& replyId, const ChatContent& content, int pollsNeeded,
                     std::int64_t chatSeq) {
        Reply reply;
        reply.pollsNeeded = std::max(pollsNeeded, 1);
        reply.chatSeq = chatSeq;
        bool forward = options.openai.has_value();
        if (forward)
            reply.state = Reply::State::pending;
        else
            reply.resultText = resultText(echoReply(content), "echo");
        platform::MutexLock lock(mutex);
        replies[replyId] = std::move(reply);
        replyOrder.push_back(replyId);
        while (replyOrder.size() > kMaxReplies) {
            replies.erase(replyOrder.front());
            replyOrder.pop_front();
        }
        if (forward) {
            jobs.push_back({replyId, content});
            wake.notifyAll();
        }
    }

    void forwardLoop() {
        while (true) {
            Job job;
            {
                platform::MutexLock lock(mutex);
                wake.wait(lock,
                          [this]() ORVIL_REQUIRES(mutex) { return stopping || !jobs.empty(); });
                if (stopping) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            CompletionResult result = completion->complete(job.content);
            std::int64_t chatSeq = 0;
            {
                platform::MutexLock lock(mutex);
                auto it = replies.find(job.replyId);
                if (it == replies.end()) continue;
                chatSeq = it->second.chatSeq;
                if (result.ok) {
                    it->second.state = Reply::State::ready;
                    it->second.resultText = resultText(result.text, "openai");
                } else {
                    it->second.state = Reply::State::failed;
                    it->second.error = result.text;
                }
            }
            if (!result.ok) {
                log.update("chat", chatSeq, {{"engineError", result.text}}, "engineError", now());
                if (options.logRejections)
                    std::fprintf(stderr, "orvil-backend: answer for %s failed: %s\n",
                                 job.replyId.c_str(), result.text.c_str());
            }
        }
    }

    // ---- v5/downLoad/<id> ----

    void handleDownload(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
        auto fault = faults.take(Endpoint::downLoad);
        // The poll carries no form; a body is read and ignored, and a POST without any
        // Content-Length (curl -X POST) is still answered.
        if (!reader([](const char*, std::size_t) { return true; })) res.set_header("Connection", "close");
        std::string replyId = req.matches.size() > 1 ? req.matches[1].str() : std::string();
        json answer;
        std::optional<std::pair<std::int64_t, json>> delivery;
        {
            platform::MutexLock lock(mutex);
            auto it = replies.find(replyId);
            if (it == replies.end()) {
                answer = errorEnvelope(410, "unknown reply id");
            } else {
                Reply& reply = it->second;
                ++reply.polls;
                if (reply.polls < reply.pollsNeeded || reply.state == Reply::State::pending) {
                    answer = errorEnvelope(409, "the answer is not ready yet");
                } else if (reply.state == Reply::State::failed) {
                    answer = errorEnvelope(500, "the answer could not be made: " + reply.error);
                } else {
                    answer = {{"code", 0}, {"data", reply.resultText}};
                    if (!reply.delivered) {
                        reply.delivered = true;
                        delivery = std::make_pair(
                            reply.chatSeq,
                            json{{"replyId", replyId}, {"delivered", true}, {"polls", reply.polls},
                                 {"resultText", json::parse(reply.resultText)["resultText"]}});
                    }
                }
            }
        }
        if (answer["code"] == 410) note("downLoad", 410, "unknown reply id \"" + replyId + "\"");
        if (delivery) log.update("chat", delivery->first, delivery->second, "delivery", now());
        respond(fault, req, res, [&](httplib::Response& r) { sendJson(r, answer); });
    }

    // ---- analytics and push ----

    // The analytics upload and the push report: a DES-encrypted JSON body behind "?osType=2".
    // `decode` judges the plain text and adds what it decoded to the entry.
    using ReportDecoder = std::function<std::optional<Rejection>(const std::string&, json&)>;

    void handleEncryptedReport(const httplib::Request& req, httplib::Response& res,
                               Endpoint endpoint, const char* kind, const ReportDecoder& decode) {
        auto fault = faults.take(endpoint);
        json entry{{"bodyBytes", req.body.size()}, {"osType", req.get_param_value("osType")}};
        std::optional<Rejection> rejection;
        if (req.get_param_value("osType") != "2") {
            rejection = Rejection{400, "query \"osType\" is not 2"};
        } else {
            auto plain = decryptBody(req.body, preparedDesKey);
            if (auto* failure = std::get_if<Rejection>(&plain)) {
                rejection = *failure;
            } else {
                rejection = decode(std::get<std::string>(plain), entry);
                if (rejection) entry["plainText"] = std::get<std::string>(plain);
            }
        }
        entry["verdict"] = rejection ? "rejected" : "accepted";
        if (rejection) {
            entry["code"] = rejection->code;
            entry["reason"] = rejection->reason;
        }
        auto seq = log.record(kind, entry, now());
        if (rejection) note(endpointName(endpoint), rejection->code, rejection->reason, seq);
        json answer = rejection ? errorEnvelope(rejection->code, rejection->reason) : json{{"code", 0}};
        respond(fault, req, res, [&](httplib::Response& r) { sendJson(r, answer); });
    }

    static std::optional<Rejection> decodeUpload(const std::string& plain, json& entry) {
        auto upload = decodeEventReport(plain);
        if (auto* rejection = std::get_if<Rejection>(&upload)) return *rejection;
        entry["params"] = std::get<EventUpload>(upload).params;
        entry["records"] = std::get<EventUpload>(upload).records;
        return std::nullopt;
    }

    static std::optional<Rejection> decodeReport(const std::string& plain, json& entry) {
        auto report = decodePushReport(plain);
        if (auto* rejection = std::get_if<Rejection>(&report)) return *rejection;
        entry["report"] = std::get<json>(report);
        return std::nullopt;
    }

    // ---- media ----

    void handleMedia(const httplib::Request& req, httplib::Response& res) {
        auto fault = faults.take(Endpoint::media);
        std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
        std::optional<fs::path> file;
        std::string problem;
        if (!options.mediaDir) {
            problem = "no media folder is served";
        } else {
            // Symbolic links and ".." are resolved first, so nothing outside the folder is served.
            std::error_code rootError, fileError;
            fs::path root = fs::canonical(*options.mediaDir, rootError);
            fs::path candidate =
                fs::weakly_canonical(root / fs::path(name).relative_path(), fileError);
            auto [rootEnd, unused] = std::mismatch(root.begin(), root.end(), candidate.begin(),
                                                   candidate.end());
            if (rootError || fileError || name.empty() || name.find('\0') != std::string::npos ||
                rootEnd != root.end() || candidate == root)
                problem = "no such media file";
            else if (!fs::is_regular_file(candidate, fileError))
                problem = "no such media file";
            else
                file = candidate;
        }
        if (!file) note("media", 404, problem + ": \"" + name + "\"");
        respond(fault, req, res, [&](httplib::Response& r) {
            if (!file) {
                r.status = 404;
                setBody(r, toJsonText(errorEnvelope(404, problem)), kJson);
                return;
            }
            std::error_code error;
            auto size = fs::file_size(*file, error);
            auto stream = std::make_shared<std::ifstream>(*file, std::ios::binary);
            if (error || !*stream) {
                r.status = 404;
                setBody(r, toJsonText(errorEnvelope(404, "media file cannot be read")), kJson);
                return;
            }
            r.status = 200;
            r.set_content_provider(
                static_cast<std::size_t>(size), contentTypeFor(*file),
                [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
                    stream->seekg(static_cast<std::streamoff>(offset));
                    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    auto got = stream->gcount();
                    return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
                });
        });
    }

    // ---- admin and inspect ----

    bool refuseRemote(const httplib::Request& req, httplib::Response& res) {
        if (isLoopbackAddress(req.remote_addr)) return false;
        res.status = 403;
        setBody(res, toJsonText(errorEnvelope(403, "only loopback clients may use this")), kJson);
        if (options.logRejections)
            std::fprintf(stderr, "orvil-backend: refused %s %s from %s\n", req.method.c_str(),
                         req.path.c_str(), req.remote_addr.c_str());
        return true;
    }

    void handleAddFaults(const httplib::Request& req, httplib::Response& res) {
        if (refuseRemote(req, res)) return;
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
            res.status = 400;
            setBody(res, toJsonText(errorEnvelope(400, "body is not JSON")), kJson);
            return;
        }
        std::vector<Fault> parsed;
        json items = body.is_array() ? body : json::array({body});
        for (const auto& item : items) {
            auto fault = Fault::fromJson(item);
            if (auto* error = std::get_if<std::string>(&fault)) {
                res.status = 400;
                setBody(res, toJsonText(errorEnvelope(400, *error)), kJson);
                return;
            }
            parsed.push_back(std::get<Fault>(std::move(fault)));
        }
        for (auto& fault : parsed) faults.add(std::move(fault));
        sendJson(res, {{"code", 0}, {"queued", parsed.size()}, {"pending", faults.pending()}});
    }

    // ---- lifecycle ----

    void installRoutes() {
        httplib::Server& s = *server;
        s.Post("/v5/getUuid", [this](const auto& req, auto& res) { handleGetUuid(req, res); });
        s.Post("/v5/chatgpt",
               [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { handleChat(req, res, reader); });
        s.Post("/v5/downLoad/(.*)",
               [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { handleDownload(req, res, reader); });
        s.Post("/kelmoAnalytics/1\\.0\\.1/clientEvent/eventDataReport\\.html",
               [this](const auto& req, auto& res) {
                   handleEncryptedReport(req, res, Endpoint::analytics, "eventUpload", decodeUpload);
               });
        s.Post("/kelmoPush/1\\.0\\.1/pushClient/pushDataReport\\.html",
               [this](const auto& req, auto& res) {
                   handleEncryptedReport(req, res, Endpoint::push, "pushReport", decodeReport);
               });
        s.Get("/media/(.+)", [this](const auto& req, auto& res) { handleMedia(req, res); });
        s.Get("/inspect", [this](const httplib::Request& req, httplib::Response& res) {
            if (!refuseRemote(req, res)) sendJson(res, log.snapshot());
        });
        s.Delete("/inspect", [this](const httplib::Request& req, httplib::Response& res) {
            if (refuseRemote(req, res)) return;
            log.clear();
            sendJson(res, {{"code", 0}});
        });
        s.Get("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
            if (!refuseRemote(req, res)) sendJson(res, {{"code", 0}, {"pending", faults.pending()}});
        });
        s.Post("/admin/faults", [this](const auto& req, auto& res) { handleAddFaults(req, res); });
        s.Delete("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
            if (refuseRemote(req, res)) return;
            faults.clear();
            sendJson(res, {{"code", 0}});
        });

        s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (res.has_header(kFaultHeader) || res.content_length_ > 0) return;
            std::string message;
            if (res.status == 404)
                message = "no such endpoint: " + req.method + " " + req.path;
            else if (res.status == 413)
                message = "request body is larger than " + std::to_string(options.maxBodyBytes) + " bytes";
            else
                message = "malformed request";
            setBody(res, toJsonText(errorEnvelope(res.status, message)), kJson);
            note(req.path.empty() ? std::string("(no path)") : req.path, res.status, message);
        });
        s.set_exception_handler(
            [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
                std::string what = "unknown error";
                try {
                    if (error) std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                res.status = 500;
                setBody(res, toJsonText(errorEnvelope(500, "internal error")), kJson);
                note(req.path, 500, "internal error: " + what);
            });
    }
};

Backend::Backend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Backend::~Backend() { stop(); }

std::optional<std::string> Backend::loadKeys() {
    if (impl_->keys) return std::nullopt;
    auto loaded = RsaKeyPair::loadOrCreate(impl_->options.dataDir);
    if (auto* error = std::get_if<std::string>(&loaded)) return *error;
    impl_->keys = std::get<RsaKeyPair>(std::move(loaded));
    return std::nullopt;
}

int Backend::start(const std::string& host, int port) {
    Impl& d = *impl_;
    auto fail = [&d](const std::string& reason) {
        platform::MutexLock lock(d.mutex);
        d.lastError = reason;
        return -1;
    };
    if (d.server) return fail("already started");
    if (!d.options.allowRemote && host != "localhost" && !isLoopbackAddress(host))
        return fail("refusing to listen on " + host +
                    ", which is not a loopback address (allowRemote is off)");
    if (d.options.dataDir.empty()) return fail("no data folder given");
    if (auto error = loadKeys()) return fail(*error);
    if (d.options.logFile) {
        if (auto error = d.log.openLogFile(*d.options.logFile)) return fail(*error);
    }
    // Clients hanging up mid-answer, and dropped connections, must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    d.server = std::make_unique<httplib::Server>();
    d.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    d.server->set_payload_max_length(d.options.maxBodyBytes);
    d.server->set_keep_alive_timeout(std::max(d.options.keepAliveSeconds, 1));
    d.server->set_keep_alive_max_count(std::max<std::size_t>(d.options.keepAliveMaxRequests, 1));
    // Answer at once rather than waiting for the client's delayed ACK on kept-alive connections.
    d.server->set_tcp_nodelay(true);
    d.installRoutes();
    int bound = port == 0 ? d.server->bind_to_any_port(host)
                          : (d.server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        d.server.reset();
        return fail("cannot listen on " + host + ":" + std::to_string(port));
    }
    {
        platform::MutexLock lock(d.mutex);
        d.stopping = false;
        d.boundHost = host;
        d.boundPort = bound;
    }
    if (d.options.openai) {
        d.completion = std::make_unique<ChatCompletionClient>(*d.options.openai);
        d.forwarder = std::thread([&d] { d.forwardLoop(); });
    }
    httplib::Server* server = d.server.get();
    auto done = std::make_shared<std::atomic<bool>>(false);
    d.listener = std::thread([server, done] {
        server->listen_after_bind();
        *done = true;
    });
    // stop() only reaches a server that is already running.
    while (!server->is_running() && !*done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void Backend::stop() {
    Impl& d = *impl_;
    if (!d.server) return;
    int port = -1;
    {
        platform::MutexLock lock(d.mutex);
        d.stopping = true;
        port = d.boundPort;
    }
    d.wake.notifyAll();
    if (d.completion) d.completion->cancel();
    d.server->stop();
    // Idle kept-alive connections would otherwise hold stop() for the keep-alive time.
    shutdownSockets([port](const SocketAddress& local, const SocketAddress&) { return local.port == port; },
                    false);
    if (d.listener.joinable()) d.listener.join();
    if (d.forwarder.joinable()) d.forwarder.join();
    d.completion.reset();
    d.server.reset();
    platform::MutexLock lock(d.mutex);
    d.jobs.clear();
}

std::string Backend::lastError() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->lastError;
}

std::string Backend::baseUrl() const {
    platform::MutexLock lock(impl_->mutex);
    std::string host = impl_->boundHost.find(':') != std::string::npos ? "[" + impl_->boundHost + "]"
                                                                       : impl_->boundHost;
    return "http://" + host + ":" + std::to_string(impl_->boundPort) + "/";
}

std::string Backend::publicKeyBase64() const {
    return impl_->keys ? impl_->keys->publicKeyBase64() : std::string();
}

json Backend::inspect() const { return impl_->log.snapshot(); }

void Backend::clearInspect() { impl_->log.clear(); }

void Backend::scriptFault(Fault fault) { impl_->faults.add(std::move(fault)); }

void Backend::clearFaults() { impl_->faults.clear(); }

json Backend::pendingFaults() const { return impl_->faults.pending(); }

void Backend::setClock(std::function<Clock::time_point()> clock) {
    platform::MutexLock lock(impl_->clockMutex);
    impl_->clock = std::move(clock);
}

}  // namespace orvil::backend

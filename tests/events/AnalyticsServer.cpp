#include "AnalyticsServer.h"

#include "crypto/DesMgr.h"

namespace orvil::testing {

AnalyticsServer::AnalyticsServer() {
    // One request per connection: idle keep-alive connections would otherwise hold the
    // server's few worker threads while many uploads run at once.
    server_.set_keep_alive_max_count(1);
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        ReceivedUpload upload;
        upload.path = req.path;
        upload.bodyBytes = req.body.size();
        std::vector<std::uint8_t> cipher(req.body.begin(), req.body.end());
        auto plain =
            crypto::desDecrypt(cipher, crypto::DesMgr::encodeBase64(crypto::desKeyPhrase()));
        if (plain) {
            if (auto json = platform::fromJsonText(*plain); json && json->isDictionary()) {
                upload.params = *json->asDictionary();
                if (auto* data = json->find("eventData"); data && data->isString()) {
                    if (auto records = platform::fromJsonText(*data->asString());
                        records && records->isArray()) {
                        for (const auto& record : *records->asArray())
                            if (auto* id = record.find("eventId"); id && id->isString())
                                upload.eventIds.push_back(*id->asString());
                    }
                }
            }
        }
        std::string answer = "{}";
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
            upload.answer = answer;
            uploads_.push_back(std::move(upload));
        }
        cv_.notify_all();
        res.set_content(answer, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

AnalyticsServer::~AnalyticsServer() {
    server_.stop();
    thread_.join();
}

std::string AnalyticsServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void AnalyticsServer::scriptAnswers(std::vector<std::string> bodies) {
    std::lock_guard lock(mutex_);
    answers_.assign(bodies.begin(), bodies.end());
}

std::vector<ReceivedUpload> AnalyticsServer::uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
}

bool AnalyticsServer::waitForUploads(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return uploads_.size() >= count; });
}

}  // namespace orvil::testing

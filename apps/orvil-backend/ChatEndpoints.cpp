// v5/getUuid, v5/chatgpt and v5/downLoad/<id>: the chat backend's three endpoints.
#include <algorithm>
#include <exception>

#include "BackendImpl.h"

namespace orvil::backend {

void Backend::Impl::handleGetUuid(const httplib::Request& req, httplib::Response& res) {
    auto fault = faults.take(Endpoint::getUuid);
    json entry = json::object();
    json answer;
    auto form = parseUrlEncodedForm(req.body);
    Judged<UuidRequest> judged =
        form ? judgeUuidRequest(*form, options.productCode)
             : Judged<UuidRequest>(Rejection{400, "body is not a url-encoded form"});
    if (auto* request = std::get_if<UuidRequest>(&judged)) {
        std::string uId = issueUid();
        entry = {{"appId", request->appId},
                 {"uuId", request->uuId},
                 {"country", request->country},
                 {"verdict", "accepted"},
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

void Backend::Impl::handleChat(const httplib::Request& req, httplib::Response& res,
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
        // A body too large gets 413, and its envelope's code says the same.
        const int code = tooLarge ? 413 : 400;
        json entry{{"verdict", "rejected"}, {"code", code}, {"reason", reason}};
        auto seq = log.record("chat", entry, now());
        note("chatgpt", code, reason, seq);
        res.set_header("Connection", "close");
        respond(fault, req, res, [&](httplib::Response& r) {
            sendJson(r, errorEnvelope(code, reason));
            if (tooLarge) r.status = 413;
        });
        return;
    }

    ChatJudgement judgement = judgeChatForm(
        parts, [this](const std::string& base64) { return keys->decryptBase64(base64); });
    if (!multipart) {
        judgement.checks["multipart"] = false;
        judgement.failures.insert(judgement.failures.begin(), "not a multipart/form-data request");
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
        int polls =
            fault && fault->pollsUntilReady ? *fault->pollsUntilReady : options.pollsUntilReady;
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

json Backend::Impl::chatEntry(const ChatJudgement& judgement) {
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
            long long serverTime =
                std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
            entry["appTimeSkewSeconds"] = appTime - serverTime;
        } catch (const std::exception&) {
            // Too many digits for a number of seconds; the text is in "routing".
        }
    }
    return entry;
}

void Backend::Impl::handleDownload(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    auto fault = faults.take(Endpoint::downLoad);
    // The poll carries no form; a body is read and ignored, and a POST without any
    // Content-Length (curl -X POST) is still answered.
    if (!reader([](const char*, std::size_t) { return true; }))
        res.set_header("Connection", "close");
    std::string replyId = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    json answer;
    bool ready = false;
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
                ready = true;
            }
        }
    }
    if (answer["code"] == 410) note("downLoad", 410, "unknown reply id \"" + replyId + "\"");
    // The answer counts as delivered once it has been written out whole: a fetch whose answer
    // is cut short or lost has not delivered it, and a later fetch still may.
    auto whole = [this, replyId](bool written) {
        std::optional<std::pair<std::int64_t, json>> change;
        {
            platform::MutexLock lock(mutex);
            auto it = replies.find(replyId);
            if (it == replies.end()) return;
            Reply& reply = it->second;
            // A failed last byte takes back this fetch's own mark only: another fetch may have
            // written the answer whole meanwhile or before.
            reply.wholeFetches += written ? 1 : -1;
            if (reply.delivered == (reply.wholeFetches > 0)) return;
            reply.delivered = !reply.delivered;
            json fields{{"delivered", written}};
            if (written) {
                fields["polls"] = reply.polls;
                fields["resultText"] = json::parse(reply.resultText)["resultText"];
            }
            change = std::make_pair(reply.chatSeq, std::move(fields));
        }
        change->second["replyId"] = replyId;
        log.update("chat", change->first, change->second, "delivery", now());
    };
    respond(fault, req, res, [&](httplib::Response& r) {
        sendJson(r, answer, ready ? std::function<void(bool)>(whole) : std::function<void(bool)>());
    });
}

}  // namespace orvil::backend

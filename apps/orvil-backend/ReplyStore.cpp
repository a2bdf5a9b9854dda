// The answers waiting to be polled, made by the echo engine or forwarded to a model server.
#include <algorithm>
#include <cstdio>

#include "BackendImpl.h"

namespace orvil::backend {

std::string Backend::Impl::resultText(const std::string& answer, const char* engine) {
    bool refused = findFilterWord(answer, options.filterWords).has_value();
    return toJsonText(
        {{"resultText", refused ? std::string("errorType=300") : answer}, {"engine", engine}});
}

void Backend::Impl::createReply(const std::string& replyId, const ChatContent& content,
                                int pollsNeeded, std::int64_t chatSeq) {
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

void Backend::Impl::forwardLoop() {
    while (true) {
        Job job;
        {
            platform::MutexLock lock(mutex);
            wake.wait(lock, [this]() ORVIL_REQUIRES(mutex) { return stopping || !jobs.empty(); });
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

}  // namespace orvil::backend

#include "events/EventUploadQueue.h"

#include <cmath>

#include "chat_client/transport/ChatRequest.h"
#include "events/ChParam.h"
#include "events/OwnNetworkServiceEventManager.h"
#include "events/ServiceDataReportManager.h"
#include "intents/model/AppData.h"
#include "platform/AnalyticsLogger.h"
#include "platform/Clock.h"
#include "platform/Config.h"
#include "platform/DebugLog.h"
#include "platform/Dispatch.h"

namespace orvil::events {

EventRecord makeEventRecord(const std::string& eventId, const std::optional<EventParams>& params) {
    EventRecord record;
    record["eventId"] = eventId;
    auto millis = static_cast<std::int64_t>(std::floor(platform::nowSecondsSince1970() * 1000.0));
    record["time"] = std::to_string(millis);
    if (params) {
        long counter = 1;
        for (const auto& entry : *params) record["param" + std::to_string(counter++)] = entry.second;
    }
    return record;
}

namespace detail {

void uploadBatch(std::vector<EventRecord> batch,
                 std::function<void(std::vector<EventRecord>)> onFailure) {
    platform::Value::Array array;
    array.reserve(batch.size());
    for (const auto& record : batch) {
        platform::Value::Dictionary object;
        for (const auto& [key, value] : record) object.emplace(key, platform::Value(value));
        array.emplace_back(std::move(object));
    }
    auto eventData = platform::toJsonText(platform::Value(std::move(array)));
    if (!eventData) {
        platform::debugLog("JSON serialization error: the event batch holds text that is not valid UTF-8");
        return;
    }
    platform::debugLog(*eventData);

    platform::globalQueue().async([eventData = std::move(*eventData), batch = std::move(batch),
                                   onFailure = std::move(onFailure)]() mutable {
        ParamSet body{
            {"eventData", eventData},
            {"channelName", "App Store"},
            {"appVersion", intents::AppData::shared().stringValue("appVersion")},
        };
        std::string url = platform::config::baseUrl(platform::config::Server::analytics) +
                          "kelmoAnalytics/1.0.1/" + "clientEvent/eventDataReport.html?osType=2";
        // The long form: failed batches ride along with the next one, and a body that outgrew
        // the short form would go out empty and be lost.
        auto request = ChParam::encryptedPostRequest(url, body, ChParam::BodyLimit::longForm);
        chat_client::ChatRequest::shared().sendPreparedRequest(
            std::move(request), [](const platform::Value::Dictionary&) {},
            [batch = std::move(batch), onFailure = std::move(onFailure)](
                const std::optional<platform::HttpError>&) mutable { onFailure(std::move(batch)); });
    });
}

}  // namespace detail

template <class Traits>
void EventUploadQueue<Traits>::reportEvent(const std::string& eventId,
                                           const std::optional<EventParams>& params) {
    if constexpr (Traits::logsToAnalyticsLogger) platform::logAnalyticsEvent(eventId);
    shared()->addEvent(makeEventRecord(eventId, params));
}

template <class Traits>
void EventUploadQueue<Traits>::addEvent(EventRecord record) {
    std::vector<EventRecord> batch;
    {
        std::lock_guard guard(lock);
        dataArray.push_back(std::move(record));
        if (!reportFailDataArray.empty()) {
            dataArray.insert(dataArray.end(), std::make_move_iterator(reportFailDataArray.begin()),
                             std::make_move_iterator(reportFailDataArray.end()));
            reportFailDataArray.clear();
        }
        if (static_cast<std::int64_t>(dataArray.size()) >= Traits::uploadMinCount) batch.swap(dataArray);
    }
    if (!batch.empty()) uploadEvents(std::move(batch));
}

template <class Traits>
void EventUploadQueue<Traits>::uploadEvents(std::vector<EventRecord> batch) {
    if (batch.empty()) return;
    std::weak_ptr<EventUploadQueue> weak = this->weak_from_this();
    detail::uploadBatch(std::move(batch), [weak](std::vector<EventRecord> failed) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock);
        self->reportFailDataArray.insert(self->reportFailDataArray.end(),
                                         std::make_move_iterator(failed.begin()),
                                         std::make_move_iterator(failed.end()));
    });
}

template class EventUploadQueue<OwnNetworkServiceTraits>;
template class EventUploadQueue<ServiceDataReportTraits>;

}  // namespace orvil::events

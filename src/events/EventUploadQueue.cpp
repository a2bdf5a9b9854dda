#include "events/EventUploadQueue.h"

#include <cmath>

#include "chat_client/transport/ChatRequest.h"
#include "events/ChParam.h"
#include "intents/model/AppData.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/storage/Config.h"

namespace orvil::events {

EventRecord makeEventRecord(const std::string& eventId, const std::optional<EventParams>& params) {
    EventRecord record;
    record["eventId"] = eventId;
    auto millis = static_cast<std::int64_t>(std::floor(platform::nowSecondsSince1970() * 1000.0));
    record["time"] = std::to_string(millis);
    if (params) {
        long counter = 1;
        for (const auto& entry : *params)
            record["param" + std::to_string(counter++)] = entry.second;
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
        platform::debugLog(
            "JSON serialization error: the event batch holds text that is not valid UTF-8");
        return;
    }
    platform::debugLog(*eventData);

    // On the background pool: nobody waits for an analytics upload, while the question that
    // reported the event is usually still building and sending its own requests.
    platform::backgroundQueue().async([eventData = std::move(*eventData), batch = std::move(batch),
                                       onFailure = std::move(onFailure)]() mutable {
        // One read of the shared suite for the whole upload: its values and the common
        // parameters come from the same version, and readers on other workers are not held up.
        const auto settings = intents::AppData::shared().snapshot();
        ParamSet body{
            {"eventData", std::move(eventData)},
            {"channelName", "App Store"},
            {"appVersion", settings.stringValue("appVersion")},
        };
        std::string url = platform::config::baseUrl(platform::config::Server::analytics) +
                          "kelmoAnalytics/1.0.1/" + "clientEvent/eventDataReport.html?osType=2";
        // The long form: failed batches ride along with the next one, and a body that outgrew
        // the short form would go out empty and be lost.
        auto request =
            ChParam::encryptedPostRequest(settings, url, body, ChParam::BodyLimit::longForm);
        chat_client::ChatRequest::shared().sendPreparedRequest(
            // A delivered batch is forgotten: no success callback, so nothing runs for it.
            std::move(request), {},
            [batch = std::move(batch),
             onFailure = std::move(onFailure)](const std::optional<platform::HttpError>&) mutable {
                onFailure(std::move(batch));
            });
    });
}

}  // namespace detail

}  // namespace orvil::events

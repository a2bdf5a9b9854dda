#pragma once
// The in-memory event queue behind both uploaders. Records wait in `dataArray` until the
// threshold is reached, then go out as one batch; a batch whose upload fails waits in
// `reportFailDataArray` and goes out again, behind the new record, with the next addEvent.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvil::events {

// An event record: "eventId", "time" and, when parameters are given, "param1", "param2", ...
using EventRecord = std::map<std::string, std::string>;
using EventParams = std::map<std::string, std::string>;

// Builds the record for an event recorded now.
EventRecord makeEventRecord(const std::string& eventId, const std::optional<EventParams>& params);

// The upload itself, shared by every queue: JSON, body, request, send.
namespace detail {
void uploadBatch(std::vector<EventRecord> batch,
                 std::function<void(std::vector<EventRecord>)> onFailure);
}

template <class Traits>
class EventUploadQueue : public std::enable_shared_from_this<EventUploadQueue<Traits>> {
public:
    // The process-wide instance: created on first use, never destroyed.
    static const std::shared_ptr<EventUploadQueue>& shared() {
        static auto* instance = new std::shared_ptr<EventUploadQueue>(new EventUploadQueue());
        return *instance;
    }

    // Records an event on the process-wide instance; never blocks on the network.
    static void reportEvent(const std::string& eventId,
                            const std::optional<EventParams>& params = std::nullopt);

    void addEvent(EventRecord record);
    void uploadEvents(std::vector<EventRecord> batch);

    std::mutex lock;
    std::vector<EventRecord> dataArray;
    std::vector<EventRecord> reportFailDataArray;

    EventUploadQueue() = default;
};

}  // namespace orvil::events

#pragma once
// Events of the intents and the chat session: uploaded at every record.

#include "events/EventUploadQueue.h"

namespace orvil::events {

struct ServiceDataReportTraits {
    static constexpr std::int64_t uploadMinCount = 1;
    static constexpr bool logsToAnalyticsLogger = false;
};

using ServiceDataReportManager = EventUploadQueue<ServiceDataReportTraits>;

}  // namespace orvil::events

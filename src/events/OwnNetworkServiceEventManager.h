#pragma once
// Events of the chat request: collected and uploaded five or more at a time; each event name is
// also handed to the analytics event logger.

#include "events/EventUploadQueue.h"

namespace orvil::events {

struct OwnNetworkServiceTraits {
    static constexpr std::int64_t uploadMinCount = 5;
    static constexpr bool logsToAnalyticsLogger = true;
};

using OwnNetworkServiceEventManager = EventUploadQueue<OwnNetworkServiceTraits>;

}  // namespace orvil::events

// The cost of recording an event on a queue below its upload threshold: what every caller pays.
#include <benchmark/benchmark.h>

#include <limits>

#include "events/EventUploadQueue.h"

namespace {

struct NeverUploads {
    static constexpr std::int64_t uploadMinCount = std::numeric_limits<std::int64_t>::max();
    static constexpr bool logsToAnalyticsLogger = false;
};
using Queue = orvil::events::EventUploadQueue<NeverUploads>;

void BM_ReportEventBelowThreshold(benchmark::State& state) {
    static auto queue = std::make_shared<Queue>();
    for (auto _ : state) {
        queue->addEvent(orvil::events::makeEventRecord("Orvil_siri_app接收成功", std::nullopt));
    }
    if (state.thread_index() == 0) {
        std::lock_guard guard(queue->lock);
        queue->dataArray.clear();
        queue->dataArray.shrink_to_fit();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportEventBelowThreshold)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

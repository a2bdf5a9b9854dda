// One hand-off between two threads through the platform's semaphore, there and back, timed from
// the sender's side: back to back, after both threads have been idle for 20 ms (as a question's
// threads are between its steps), and the same with both threads kept on one processor. Real time
// is half the round trip (one hand-off); "cpu_us" is the process's CPU time for it, both threads
// together (in the label too).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/dispatch/Dispatch.h"

namespace {

using orvil::platform::Semaphore;

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool pinToProcessorOf(pthread_t thread, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// range(0): idle milliseconds before each round trip; range(1): 1 to keep both threads on the
// processor the benchmark starts on.
void BM_HandOff(benchmark::State& state) {
    const auto idle = std::chrono::milliseconds(state.range(0));
    const bool together = state.range(1) != 0;
    Semaphore there;
    Semaphore back;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            there.wait();
            if (stop.load()) return;
            back.signal();
        }
    });
    cpu_set_t original;
    pthread_getaffinity_np(pthread_self(), sizeof original, &original);
    if (together) {
        const int cpu = sched_getcpu();
        if (!pinToProcessorOf(pthread_self(), cpu) || !pinToProcessorOf(peer.native_handle(), cpu))
            state.SkipWithError("cannot set the threads' processor");
    }
    double cpu = 0;
    for (auto _ : state) {
        if (idle.count() > 0) std::this_thread::sleep_for(idle);
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        there.signal();
        back.wait();
        const auto end = std::chrono::steady_clock::now();
        cpu += processCpuSeconds() - cpuBefore;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count() / 2);
    }
    stop = true;
    there.signal();
    peer.join();
    pthread_setaffinity_np(pthread_self(), sizeof original, &original);
    const double cpuPerHandOff = cpu * 1e6 / 2 / static_cast<double>(state.iterations());
    state.counters["cpu_us"] = cpuPerHandOff;
    char text[96];
    std::snprintf(text, sizeof text, "%s%s; process CPU %.1f µs a hand-off",
                  idle.count() > 0 ? "after 20 ms idle" : "back to back",
                  together ? ", one processor" : "", cpuPerHandOff);
    state.SetLabel(text);
}
BENCHMARK(BM_HandOff)->Args({0, 0})->Args({20, 0})->Args({20, 1})->UseManualTime()->Iterations(150);

}  // namespace

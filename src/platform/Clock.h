#pragma once
// Wall clock, waits and random numbers, all replaceable so tests never wait through real seconds.

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvil::platform {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime now();
// Seconds since 1970-01-01 00:00 UTC, with fraction.
double nowSecondsSince1970();
void sleepFor(std::chrono::nanoseconds duration);
// A uniformly drawn integer in [low, high].
std::int64_t randomInRange(std::int64_t low, std::int64_t high);

// nullptr restores the real source.
void setClockForTesting(std::function<SystemTime()> clock);
void setSleepForTesting(std::function<void(std::chrono::nanoseconds)> sleeper);
void setRandomForTesting(std::function<std::int64_t(std::int64_t, std::int64_t)> random);

}  // namespace orvil::platform

#pragma once
// The platform's debug log: one line per call on stderr, written only when ORVIL_DEBUG_LOG is on.
// The system's fixed log texts are written exactly as they stand.

#include <functional>
#include <string>
#include <string_view>

namespace orvil::platform {

void debugLog(std::string_view line);
// printf-style convenience for the fixed lines that carry a value ("... Error Code: %d").
void debugLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Names the program at the start of every line written on stderr ("OrvilIntentsExtension: ..."),
// since the lines of several programs may meet in one log. Call once, before any thread starts.
void setDebugLogProgramName(std::string_view program);

// Whether the default sink writes: the programs set it from the checked ORVIL_DEBUG_LOG (which
// the configuration file may set too). Until then the environment variable alone decides.
void setDebugLogEnabled(bool enabled);

// Tests capture the lines here; nullptr restores the default sink. The sink sees every line,
// whether or not ORVIL_DEBUG_LOG is set.
void setDebugLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace orvil::platform

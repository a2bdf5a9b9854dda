#pragma once
// `orvil-host config set|unset|list|path`: keeps the configuration file the programs read
// (orvil.conf, NAME=VALUE lines), changing only the lines of the setting named.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/Expected.h"

namespace orvil::host {

// Sets (value given) or removes (value nullopt) settings in the file in one write: the first line
// of each name is replaced in place (or, for a new name, a line is added at the end), its other
// lines removed; every other line, comments included, stays as it was. Written through a
// temporary file in the same folder and a rename, mode 0600; the folder is made (0700) when
// missing. Each value is checked first; nothing is written when one is refused. The reason on
// failure; `refused` tells a refused name or value (bad usage) from a failed write.
struct ConfigChange {
    std::string name;
    std::optional<std::string> value;
};
platform::Expected<void, std::string> changeConfigFile(const std::vector<ConfigChange>& changes,
                                                       bool& refused);

// Runs the command on the arguments after "config". Returns the exit status: 0; 1 when the file
// cannot be written; 2 for bad arguments (an unknown name, a refused value); 3 for `list` when
// the file or a setting is bad.
int runConfig(const std::vector<std::string>& arguments);

extern const char* const kConfigUsage;

}  // namespace orvil::host

#pragma once
// What the four programs' command lines say when something is wrong, said the same way by each:
// a mistyped command named with its nearest neighbour, unexpected arguments in the order given,
// ranges in plain words, and output that could not be written.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvil::programs {

// Parses the command line into `app`. Nothing when the program is to go on; otherwise the status
// to exit with: 0 after --help or --version were printed (1 when they could not be), `usageStatus`
// after a usage error, which is said on standard error.
[[nodiscard]] std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv,
                                                  int usageStatus = 2);

// The name among `candidates` that `word` most likely misspells (at most a third of its letters
// off), if any.
std::optional<std::string> nearestName(const std::string& word,
                                       const std::vector<std::string>& candidates);

// Checks of an option's value that name what is allowed in plain words, as
// `--port: must be a whole number from 0 to 65535 (is "abc")`.
CLI::Validator wholeNumberFrom(long long lowest, long long highest);
// Seconds, with a fraction if need be: from 0 (or more than 0) up to `longest`.
CLI::Validator secondsUpTo(double longest, bool zeroAllowed);

// Flushes standard output. `status`, or 1 with a word on standard error when what the program
// printed could not be written (a full disk, /dev/full): output that was lost is no success. A
// reader that went away gets 141, as a broken pipe would, and no word.
[[nodiscard]] int finishOutput(const std::string& program, int status);

}  // namespace orvil::programs

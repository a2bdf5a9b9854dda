#pragma once
// --version for the four programs: the project's version and the commit the build came from.

#include <CLI/CLI.hpp>
#include <string>

namespace orvil::programs {

// "<program> 1.0.0 (git 0123456789ab)"; without the commit part when the build had no git
// checkout; "-dirty" marks a build from changed sources.
std::string versionText(const std::string& program);

// Adds --version to the program's command line; it prints versionText() and exits 0.
void addVersionFlag(CLI::App& app, const std::string& program);

}  // namespace orvil::programs

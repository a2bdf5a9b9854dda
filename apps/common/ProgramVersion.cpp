#include "common/ProgramVersion.h"

#include "OrvilProgramVersion.h"

namespace orvil::programs {

std::string versionText(const std::string& program) {
    std::string text = program + " " + ORVIL_PROGRAM_VERSION;
    if (*ORVIL_PROGRAM_COMMIT) text += std::string(" (git ") + ORVIL_PROGRAM_COMMIT + ")";
    return text;
}

void addVersionFlag(CLI::App& app, const std::string& program) {
    app.set_version_flag("--version", versionText(program), "Print the program's version and exit");
}

}  // namespace orvil::programs

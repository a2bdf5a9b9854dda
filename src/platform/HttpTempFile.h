#pragma once
// Private temporary files of the HTTP client. Download bodies and staged uploads live in one
// folder of the process, "orvil-XXXXXX" under the system's temporary folder ($TMPDIR, else /tmp),
// made with mode 0700 on first use so no other user can read or swap them; each file is 0600.

#include <filesystem>
#include <optional>
#include <string>

namespace orvil::platform {

// The folder, made on first use (and again if it has been removed); nothing when it cannot be made.
std::optional<std::filesystem::path> privateTemporaryFolder();

// A new empty file (mode 0600) in that folder, its name starting with `stem`; nothing on failure.
std::optional<std::filesystem::path> createPrivateTemporaryFile(const std::string& stem);

// The same, left open for writing: `descriptor` (close-on-exec) is the caller's to close. Writing
// through it spares opening the new file a second time.
struct OpenTemporaryFile {
    std::filesystem::path path;
    int descriptor = -1;
};
std::optional<OpenTemporaryFile> openPrivateTemporaryFile(const std::string& stem);

}  // namespace orvil::platform

#pragma once
// Private temporary files of the HTTP client. Download bodies and staged uploads live in one
// folder of the process, "orvil-XXXXXX" under the system's temporary folder ($TMPDIR, else /tmp),
// made with mode 0700 on first use so no other user can read or swap them; each file is 0600.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/FileDescriptor.h"

namespace orvil::platform {

// The folder, made on first use (and again if it has been removed); nothing when it cannot be made.
std::optional<std::filesystem::path> privateTemporaryFolder();

// Removes the folder with whatever is left in it (a download cut short), if it was made. For the
// last steps of a program that ends without its exit handlers (a signal, a drain that ran out of
// time): the handler that removes an empty folder at a normal exit does not run then. Files still
// open stay readable; new ones make a new folder.
void removePrivateTemporaryFolder();

// A new empty file (mode 0600) in that folder, its name starting with `stem`; nothing on failure.
std::optional<std::filesystem::path> createPrivateTemporaryFile(const std::string& stem);

// A new file in that folder that has no name (mode 0600): no other process can open it, and it
// is gone once its last descriptor closes, even when the process dies. Where the file system
// cannot make such a file, a named one is made and its name removed at once. An invalid
// descriptor on failure.
FileDescriptor openUnnamedPrivateTemporaryFile();

}  // namespace orvil::platform

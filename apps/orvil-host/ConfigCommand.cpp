#include "ConfigCommand.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "platform/storage/Config.h"

namespace orvil::host {

namespace config = platform::config;
namespace fs = std::filesystem;
using platform::Expected;
using platform::Unexpected;

const char* const kConfigUsage =
    "Usage:\n"
    "  orvil-host config set NAME VALUE   set a setting in the file\n"
    "  orvil-host config unset NAME       remove it from the file\n"
    "  orvil-host config list             every setting, its value and where it comes from\n"
    "  orvil-host config path             the file's place\n"
    "The file is $XDG_CONFIG_HOME/orvil/orvil.conf (else ~/.config/orvil/orvil.conf). A value "
    "comes from the environment when its variable is set, else from the file, else it is the "
    "built-in default.";

namespace {

// The file's lines, each without its newline; none when there is no file. Read as the programs
// read it, so that a FIFO or /dev/zero in its place neither hangs nor fills the memory.
Expected<std::vector<std::string>, std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    auto text = config::readFileText(path);
    if (!text) return Unexpected(text.error());
    if (!*text) return lines;
    std::istringstream in(**text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Expected<void, std::string> writeFile(const fs::path& path, const std::string& text) {
    std::error_code ec;
    const fs::path folder = path.parent_path();
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) return Unexpected("cannot make " + folder.string() + ": " + ec.message());
        ::chmod(folder.c_str(), 0700);
    }
    std::string temp = (folder / ".orvil.conf.XXXXXX").string();
    const int fd = ::mkstemp(temp.data());  // 0600, a name no one else holds
    if (fd < 0)
        return Unexpected("cannot write in " + folder.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return Unexpected("cannot write " + path.string() + ": " + std::strerror(error));
    }
    return {};
}

int list() {
    if (auto settings = config::validateSettings(); !settings) {
        std::cerr << "orvil-host: bad settings: " << settings.error() << "\n";
        return 3;
    }
    std::cout << "# " << config::filePath().string() << "\n";
    for (const auto name : config::names()) {
        const auto from = config::origin(name);
        // The home's built-in default is worked out from XDG_DATA_HOME or the home folder.
        const std::string value = name == config::kHome ? config::homeText() : config::value(name);
        std::cout << config::formatLine(name, value) << "  (" << config::sourceName(from.source);
        if (from.source == config::Source::file) std::cout << ", line " << from.line;
        std::cout << ")\n";
    }
    return 0;
}

}  // namespace

Expected<void, std::string> changeConfigFile(const std::vector<ConfigChange>& changes,
                                             bool& refused) {
    refused = true;
    for (const auto& change : changes) {
        if (!config::isSetting(change.name)) return Unexpected(change.name + " is not a setting");
        if (!change.value) continue;
        if (change.value->find_first_of("\n\r") != std::string::npos)
            return Unexpected(change.name + "'s value cannot hold a line break");
        if (auto why = config::refusal(change.name, *change.value)) return Unexpected(*why);
    }
    refused = false;
    const fs::path path = config::filePath();
    if (path.empty()) return Unexpected("there is no home folder for the file: set HOME");
    // One change at a time: two at once would each write back what it read, losing the other's.
    std::error_code ec;
    if (!fs::exists(path.parent_path(), ec)) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return Unexpected("cannot make " + path.parent_path().string() + ": " + ec.message());
        ::chmod(path.parent_path().c_str(), 0700);
    }
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::flock(folder, LOCK_EX) != 0) {
        const int error = errno;
        if (folder >= 0) ::close(folder);
        return Unexpected("cannot lock " + path.parent_path().string() + ": " +
                          std::strerror(error));
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{folder};
    auto lines = readLines(path);
    if (!lines) return Unexpected(lines.error());
    std::vector<std::string> out;
    std::set<std::string> placed;
    for (const auto& text : *lines) {
        const auto line = config::parseLine(text);
        const ConfigChange* change = nullptr;
        if (line.kind == config::Line::Kind::setting)
            for (const auto& c : changes)
                if (c.name == line.name) change = &c;
        if (!change) {
            out.push_back(text);
            continue;
        }
        if (change->value && placed.insert(change->name).second)
            out.push_back(config::formatLine(change->name, *change->value));
    }
    for (const auto& change : changes)
        if (change.value && placed.insert(change.name).second)
            out.push_back(config::formatLine(change.name, *change.value));
    std::string text;
    for (const auto& line : out) text += line + "\n";
    // A linked file (kept with the user's other dotfiles) is changed where it lies: the link stays.
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        if (auto real = fs::canonical(path, ec); !ec) target = real;
    }
    return writeFile(target, text);
}

int runConfig(const std::vector<std::string>& arguments) {
    const auto usage = [](const std::string& why) {
        std::cerr << "orvil-host: " << why << "\n" << kConfigUsage << "\n";
        return 2;
    };
    if (arguments.empty()) return usage("config needs set, unset, list or path");
    const std::string& verb = arguments[0];
    if (verb == "list" && arguments.size() == 1) return list();
    if (verb == "path" && arguments.size() == 1) {
        std::cout << config::filePath().string() << "\n";
        return 0;
    }
    std::vector<ConfigChange> changes;
    if (verb == "set" && arguments.size() == 3) {
        changes.push_back({arguments[1], arguments[2]});
    } else if (verb == "unset" && arguments.size() == 2) {
        changes.push_back({arguments[1], std::nullopt});
    } else {
        return usage("unknown or incomplete config command");
    }
    bool refused = false;
    if (auto changed = changeConfigFile(changes, refused); !changed) {
        if (refused) return usage(changed.error());
        std::cerr << "orvil-host: error: " << changed.error() << "\n";
        return 1;
    }
    const auto& change = changes.front();
    std::cout << config::filePath().string() << ": "
              << (change.value ? config::formatLine(change.name, *change.value)
                               : change.name + " removed")
              << "\n";
    // The environment hides the file's value from a program started from this shell.
    if (std::getenv(change.name.c_str()))
        std::cerr << "orvil-host: note: " << change.name
                  << " is set in this environment, which wins over the file\n";
    return 0;
}

}  // namespace orvil::host

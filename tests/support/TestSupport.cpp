#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/http/HttpTempFile.h"

namespace orvil::testing {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvil-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* old = std::getenv("ORVIL_HOME")) previous_ = old;
    setenv("ORVIL_HOME", path_.c_str(), 1);
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) previousConfig_ = old;
    setenv("XDG_CONFIG_HOME", (path_ / "no-configuration-here").c_str(), 1);
}

TempHome::~TempHome() {
    if (previous_)
        setenv("ORVIL_HOME", previous_->c_str(), 1);
    else
        unsetenv("ORVIL_HOME");
    if (previousConfig_)
        setenv("XDG_CONFIG_HOME", previousConfig_->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::vector<std::string> unnamedPrivateTemporaryFilesWithData() {
    std::vector<std::string> files;
    const auto folder = platform::privateTemporaryFolder();
    if (!folder) return files;
    struct stat st {};
    if (stat(folder->c_str(), &st) != 0) return files;
    const auto folderMode = st.st_mode & 0777;
    // A file made without a name shows as "<folder>/#<inode> (deleted)".
    const std::string prefix = folder->string() + "/#";
    const std::string deleted = " (deleted)";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind(prefix, 0) != 0 || target.size() < deleted.size() ||
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) != 0 ||
            stat(entry.path().c_str(), &st) != 0 || st.st_size == 0) {
            continue;
        }
        char description[64];
        std::snprintf(description, sizeof description, "%o/%o %lld",
                      static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(folderMode),
                      static_cast<long long>(st.st_size));
        files.push_back(description);
    }
    return files;
}

}  // namespace orvil::testing

#include "TestSupport.h"

#include <cstdlib>
#include <stdexcept>

namespace orvil::testing {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvil-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* old = std::getenv("ORVIL_HOME")) previous_ = old;
    setenv("ORVIL_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (previous_)
        setenv("ORVIL_HOME", previous_->c_str(), 1);
    else
        unsetenv("ORVIL_HOME");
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

}  // namespace orvil::testing

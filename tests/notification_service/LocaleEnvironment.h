#pragma once
// Sets the four variables the platform reads the user's language preferences from, and leaves
// every one not given unset.

#include <optional>
#include <string>

#include "TestSupport.h"

namespace orvil::testing {

struct LocaleSetting {
    std::optional<std::string> language = std::nullopt;    // LANGUAGE
    std::optional<std::string> lcAll = std::nullopt;       // LC_ALL
    std::optional<std::string> lcMessages = std::nullopt;  // LC_MESSAGES
    std::optional<std::string> lang = std::nullopt;        // LANG
};

class LocaleEnvironment {
  public:
    explicit LocaleEnvironment(const LocaleSetting& s)
        : language_("LANGUAGE", s.language),
          lcAll_("LC_ALL", s.lcAll),
          lcMessages_("LC_MESSAGES", s.lcMessages),
          lang_("LANG", s.lang) {}

  private:
    ScopedEnv language_, lcAll_, lcMessages_, lang_;
};

}  // namespace orvil::testing

#pragma once
// The ready-made shortcuts the platform offers for the two intents.

#include <optional>
#include <string>
#include <vector>

#include "intents/IntentDeclarations.h"

namespace orvil::intents {

struct AppShortcut {
    const IntentDeclaration* intent;
    std::vector<std::string> phrases;            // localised at run time, in order
    std::optional<std::string> shortTitle;       // none: the platform's default
    std::optional<std::string> systemImageName;  // none
};

class OrvilShortcutsProvider {
  public:
    // Start chat first, then continue chat; the phrases in the current language.
    static std::vector<AppShortcut> appShortcuts();
};

}  // namespace orvil::intents

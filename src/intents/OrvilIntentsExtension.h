#pragma once
// The intents extension's entry type. It declares nothing of its own: the extension runs with the
// platform's default configuration, and the platform finds the intents and the shortcuts provider
// through the types below.

#include "intents/OrvilIntents.h"
#include "intents/OrvilShortcutsProvider.h"

namespace orvil::intents {

struct OrvilIntentsExtension {
    using StartChat = OrvilIntentStartChat;
    using ContinueChat = OrvilIntentContinueChat;
    using ShortcutsProvider = OrvilShortcutsProvider;
};

}  // namespace orvil::intents

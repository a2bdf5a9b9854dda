#pragma once
// Text values of the settings suite shared with the host application ("group.OrvilIntents").

#include <string>

#include "intents/model/SettingsKeys.h"

namespace orvil::intents {

class AppData {
  public:
    static AppData& shared();

    // Opens the suite afresh on every read, so a value the host application changes is seen by
    // the next read. The empty text for a missing suite, a missing key or a value not text.
    std::string stringValue(const std::string& key) const;

  private:
    AppData() = default;
};

}  // namespace orvil::intents

#include "intents/model/AppData.h"

#include "platform/Defaults.h"

namespace orvil::intents {

AppData& AppData::shared() {
    static auto* instance = new AppData();  // never destroyed
    return *instance;
}

std::string AppData::stringValue(const std::string& key) const {
    auto suite = platform::Defaults::suite(platform::kAppGroupSuiteName);
    if (!suite) return {};
    return suite->stringForKey(key).value_or(std::string());
}

}  // namespace orvil::intents

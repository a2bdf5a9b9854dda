#include "chat_client/transport/JsonHelper.h"

namespace orvil::chat_client {

platform::Value::Dictionary JsonHelper::dictionaryFromJSONText(const std::string& text) {
    auto value = platform::fromJsonText(platform::sanitizeUtf8(text), /*allowFragments=*/false);
    if (value) {
        if (auto* dict = value->asDictionary()) return std::move(*dict);
    }
    return {};
}

}  // namespace orvil::chat_client

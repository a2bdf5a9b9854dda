#include "device/ChatKeychain.h"

#include "platform/Keychain.h"
#include "platform/KeyedArchive.h"

namespace orvil::device {

std::optional<std::string> ChatKeychain::storedUUID(bool isOrder) {
    const char* store = isOrder ? kOrderStoreName : kLocalStoreName;
    const char* key = isOrder ? kOrderStoreKey : kLocalStoreKey;

    platform::KeychainQuery query;
    query.itemClass = platform::KeychainItemClass::genericPassword;
    query.service = store;
    query.account = store;
    query.accessible = platform::KeychainAccessibility::afterFirstUnlock;
    query.returnData = true;
    auto found = platform::Keychain::copyMatching(query);
    if (found.status != platform::errSecSuccess || !found.data) return std::nullopt;

    std::string_view bytes(reinterpret_cast<const char*>(found.data->data()), found.data->size());
    auto root = platform::KeyedArchive::unarchiveDictionaryOrString(bytes);
    if (!root || !root->isDictionary()) return std::nullopt;
    const platform::Value* identifier = root->find(key);
    if (identifier == nullptr || !identifier->isString()) return std::nullopt;
    return *identifier->asString();
}

}  // namespace orvil::device

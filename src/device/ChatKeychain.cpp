#include "device/ChatKeychain.h"

#include <map>
#include <mutex>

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

    // Every analytics upload asks; the archive is decoded again only when its bytes changed.
    struct Decoded {
        platform::Data archive;
        std::optional<std::string> identifier;
    };
    static auto* mutex = new std::mutex();
    static auto* decoded = new std::map<std::string, Decoded>();
    {
        std::lock_guard lock(*mutex);
        auto it = decoded->find(key);
        if (it != decoded->end() && it->second.archive == *found.data) return it->second.identifier;
    }
    std::string_view bytes(reinterpret_cast<const char*>(found.data->data()), found.data->size());
    std::optional<std::string> identifier;
    auto root = platform::KeyedArchive::unarchiveDictionaryOrString(bytes);
    if (root && root->isDictionary()) {
        const platform::Value* value = root->find(key);
        if (value != nullptr && value->isString()) identifier = *value->asString();
    }
    std::lock_guard lock(*mutex);
    (*decoded)[key] = Decoded{*found.data, identifier};
    return identifier;
}

}  // namespace orvil::device

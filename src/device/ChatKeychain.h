#pragma once
// The device identifier that the host application keeps in the keychain: a generic-password item
// whose value is a keyed archive of a dictionary holding the identifier as text.

#include <optional>
#include <string>

namespace orvil::device {

class ChatKeychain {
  public:
    // Service and account of the local store (read by every caller) and the key of the stored
    // dictionary that holds the identifier.
    static constexpr const char* kLocalStoreName = "Orvil_Local_Store_Flag";
    static constexpr const char* kLocalStoreKey = "Orvil_Local_Store_UUID";
    static constexpr const char* kOrderStoreName = "Orvil_Order_Store_Flag";
    static constexpr const char* kOrderStoreKey = "Orvil_Order_Store_UUID";

    // The identifier of the order store (isOrder) or the local store, exactly as stored; nothing
    // on any failure. Reads the keychain on every call; safe from any thread.
    static std::optional<std::string> storedUUID(bool isOrder);
};

}  // namespace orvil::device

#include "crypto/DESEncryption.h"

#include "crypto/DesMgr.h"

namespace orvil::crypto {

namespace {
using Encryptor = std::optional<std::string> (*)(const std::string&);

std::optional<std::vector<std::uint8_t>> jsonCipher(const platform::Value& value,
                                                    Encryptor encrypt) {
    // Sorted keys, no whitespace: equal maps give equal bodies. Text JSON cannot carry gives
    // nothing, without a log line.
    const auto json = platform::toJsonText(value, platform::JsonStyle::compact);
    if (!json || !platform::isValidUtf8(*json)) return std::nullopt;
    const auto base64 = encrypt(*json);
    if (!base64) return std::nullopt;
    return DesMgr::decodeStr(*base64);
}
}  // namespace

std::optional<std::vector<std::uint8_t>> DESEncryption::encrypt(const platform::Value& value) {
    return jsonCipher(value, &DesMgr::encryptUseDES);
}

std::optional<std::vector<std::uint8_t>> DESEncryption::longEncrypt(const platform::Value& value) {
    return jsonCipher(value, &DesMgr::longEncryptUseDES);
}

}  // namespace orvil::crypto

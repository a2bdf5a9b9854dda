#include "crypto/DESEncryption.h"

#include "crypto/DesMgr.h"

namespace orvil::crypto {

namespace {
using Encryptor = std::optional<std::vector<std::uint8_t>> (*)(const std::string&);

std::optional<std::vector<std::uint8_t>> jsonCipher(const platform::Value& value,
                                                    Encryptor encrypt) {
    // Sorted keys, no whitespace: equal maps give equal bodies. Text JSON cannot carry (invalid
    // UTF-8 among it) gives nothing from the writer, without a log line.
    const auto json = platform::toJsonText(value, platform::JsonStyle::compact);
    if (!json) return std::nullopt;
    return encrypt(*json);
}
}  // namespace

std::optional<std::vector<std::uint8_t>> DESEncryption::encrypt(const platform::Value& value) {
    return jsonCipher(value, &DesMgr::encryptBytesUseDES);
}

std::optional<std::vector<std::uint8_t>> DESEncryption::longEncrypt(const platform::Value& value) {
    return jsonCipher(value, &DesMgr::longEncryptBytesUseDES);
}

}  // namespace orvil::crypto

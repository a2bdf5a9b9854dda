#pragma once
// DES helpers for the bodies sent to the analytics and push-report servers: single DES, ECB,
// PKCS#7 padding, key = the first 8 bytes of the prepared key phrase.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/Codec.h"  // base64Encode, base64Decode, md5Hex

namespace orvil::crypto {

class DesMgr {
  public:
    // Output bounds of the two forms, in ciphertext bytes.
    static constexpr std::size_t kShortCapacity = 1024;
    static constexpr std::size_t kLongCapacity = 204800;

    // The prepared key: standard Base64 of the text's UTF-8 bytes, lengthened with "X" to 24.
    static std::string encodeBase64(const std::string& text);
    // Base64 text of the ciphertext under the key phrase setting; nothing on failure (logged as
    // "DES加密失败", as is a ciphertext longer than the form's capacity).
    static std::optional<std::string> encryptUseDES(const std::string& plainText);
    static std::optional<std::string> longEncryptUseDES(const std::string& plainText);
    // The same ciphertexts as bytes, for callers that would decode the Base64 text again.
    static std::optional<std::vector<std::uint8_t>> encryptBytesUseDES(
        const std::string& plainText);
    static std::optional<std::vector<std::uint8_t>> longEncryptBytesUseDES(
        const std::string& plainText);
    // The decoded bytes; empty for text that does not decode.
    static std::vector<std::uint8_t> decodeStr(const std::string& base64);
};

// The key phrase setting ORVIL_DES_KEY_PHRASE.
std::string desKeyPhrase();

// The notification extension's form of the recipe: the caller passes the prepared key, and the
// output is sized to the input so every length fits. Base64 text, or nothing on failure (also
// for a prepared key shorter than the 8 key bytes).
std::optional<std::string> desStringFromText(const std::string& text,
                                             const std::string& preparedKey);

// DES-ECB-PKCS#7 decryption with a prepared key (what the servers do); nothing for a body that
// is empty, not a whole number of blocks or badly padded.
std::optional<std::string> desDecrypt(const std::vector<std::uint8_t>& cipher,
                                      const std::string& preparedKey);

}  // namespace orvil::crypto

#pragma once
// RSA helper: encrypts texts block by block (PKCS#1 v1.5) with a key given as Base64 key text,
// with or without PEM markers, and the matching private-key operations.

#include <optional>
#include <string>

#include "crypto/RsaKeyRef.h"

namespace orvil::crypto {

class KelmoEncryptTool {
  public:
    static std::optional<Bytes> stripPublicKeyHeader(const std::optional<Bytes>& der);
    static std::optional<Bytes> stripPrivateKeyHeader(const std::optional<Bytes>& der);
    static KeyRef addPublicKey(const std::string& keyText);
    static KeyRef addPrivateKey(const std::string& keyText);
    // Consumes the key. isSign: the private-key transform (block type 1) instead of encryption.
    static std::optional<Bytes> encryptDataWithKeyRefIsSign(const Bytes& data, KeyRef key,
                                                            bool isSign);
    static std::string encryptStringPrivateKey(const std::string& text,
                                               const std::string& privateKey);
    static std::optional<Bytes> encryptDataPrivateKey(const std::optional<Bytes>& data,
                                                      const std::string& privateKey);
    // Consumes the key.
    static std::optional<Bytes> decryptDataWithKeyRef(const Bytes& data, KeyRef key);
    static std::optional<std::string> decryptStringPrivateKey(const std::string& base64,
                                                              const std::string& privateKey);
    static std::optional<Bytes> decryptDataPrivateKey(const std::optional<Bytes>& data,
                                                      const std::string& privateKey);
    static std::string encryptStringPublicKey(const std::string& text,
                                              const std::string& publicKey);
    static std::optional<Bytes> encryptDataPublicKey(const std::optional<Bytes>& data,
                                                     const std::string& publicKey);
    static std::optional<std::string> decryptStringPublicKey(const std::string& base64,
                                                             const std::string& publicKey);
    static std::optional<Bytes> decryptDataPublicKey(const std::optional<Bytes>& data,
                                                     const std::string& publicKey);
};

}  // namespace orvil::crypto

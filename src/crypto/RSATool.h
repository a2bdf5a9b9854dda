#pragma once
// The second RSA helper class: the same operations with the same results as KelmoEncryptTool,
// both served by one implementation (crypto/RsaHelper.h).

#include <optional>
#include <string>

#include "crypto/RsaKeyRef.h"

namespace orvil::crypto {

class RSATool {
  public:
    static std::optional<Bytes> stripPublicKeyHeader(const std::optional<Bytes>& der);
    static std::optional<Bytes> stripPrivateKeyHeader(const std::optional<Bytes>& der);
    static KeyRef addPublicKey(const std::string& keyText);
    static KeyRef addPrivateKey(const std::string& keyText);
    static std::optional<Bytes> encryptDataWithKeyRefIsSign(const Bytes& data, KeyRef key,
                                                            bool isSign);
    static std::string encryptStringPrivateKey(const std::string& text,
                                               const std::string& privateKey);
    static std::optional<Bytes> encryptDataPrivateKey(const std::optional<Bytes>& data,
                                                      const std::string& privateKey);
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

#pragma once
// The one implementation behind KelmoEncryptTool and RSATool (internal to this library): both
// classes forward every operation here, so their results cannot drift apart.

#include <optional>
#include <string>

#include "crypto/RsaKeyRef.h"

namespace orvil::crypto::rsa {

// Status logged when an RSA primitive fails ("SecKeyEncrypt fail. Error Code: %d").
inline constexpr int kPrimitiveFailureStatus = -50;

std::optional<Bytes> stripPublicKeyHeader(const std::optional<Bytes>& der);
std::optional<Bytes> stripPrivateKeyHeader(const std::optional<Bytes>& der);
KeyRef addPublicKey(const std::string& keyText);
KeyRef addPrivateKey(const std::string& keyText);
std::optional<Bytes> encryptDataWithKeyRefIsSign(const Bytes& data, KeyRef key, bool isSign);
std::optional<Bytes> decryptDataWithKeyRef(const Bytes& data, KeyRef key);
std::optional<Bytes> encryptDataPublicKey(const std::optional<Bytes>& data,
                                          const std::string& publicKey);
std::optional<Bytes> encryptDataPrivateKey(const std::optional<Bytes>& data,
                                           const std::string& privateKey);
std::optional<Bytes> decryptDataPublicKey(const std::optional<Bytes>& data,
                                          const std::string& publicKey);
std::optional<Bytes> decryptDataPrivateKey(const std::optional<Bytes>& data,
                                           const std::string& privateKey);
std::string encryptStringPublicKey(const std::string& text, const std::string& publicKey);
std::string encryptStringPrivateKey(const std::string& text, const std::string& privateKey);
std::optional<std::string> decryptStringPublicKey(const std::string& base64,
                                                  const std::string& publicKey);
std::optional<std::string> decryptStringPrivateKey(const std::string& base64,
                                                   const std::string& privateKey);

}  // namespace orvil::crypto::rsa

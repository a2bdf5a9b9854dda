#include "crypto/RSATool.h"

#include "crypto/RsaHelper.h"

namespace orvil::crypto {

std::optional<Bytes> RSATool::stripPublicKeyHeader(const std::optional<Bytes>& der) {
    return rsa::stripPublicKeyHeader(der);
}
std::optional<Bytes> RSATool::stripPrivateKeyHeader(const std::optional<Bytes>& der) {
    return rsa::stripPrivateKeyHeader(der);
}
KeyRef RSATool::addPublicKey(const std::string& keyText) {
    return rsa::addPublicKey(keyText);
}
KeyRef RSATool::addPrivateKey(const std::string& keyText) {
    return rsa::addPrivateKey(keyText);
}
std::optional<Bytes> RSATool::encryptDataWithKeyRefIsSign(const Bytes& data, KeyRef key,
                                                          bool isSign) {
    return rsa::encryptDataWithKeyRefIsSign(data, std::move(key), isSign);
}
std::string RSATool::encryptStringPrivateKey(const std::string& text,
                                             const std::string& privateKey) {
    return rsa::encryptStringPrivateKey(text, privateKey);
}
std::optional<Bytes> RSATool::encryptDataPrivateKey(const std::optional<Bytes>& data,
                                                    const std::string& privateKey) {
    return rsa::encryptDataPrivateKey(data, privateKey);
}
std::optional<Bytes> RSATool::decryptDataWithKeyRef(const Bytes& data, KeyRef key) {
    return rsa::decryptDataWithKeyRef(data, std::move(key));
}
std::optional<std::string> RSATool::decryptStringPrivateKey(const std::string& base64,
                                                            const std::string& privateKey) {
    return rsa::decryptStringPrivateKey(base64, privateKey);
}
std::optional<Bytes> RSATool::decryptDataPrivateKey(const std::optional<Bytes>& data,
                                                    const std::string& privateKey) {
    return rsa::decryptDataPrivateKey(data, privateKey);
}
std::string RSATool::encryptStringPublicKey(const std::string& text, const std::string& publicKey) {
    return rsa::encryptStringPublicKey(text, publicKey);
}
std::optional<Bytes> RSATool::encryptDataPublicKey(const std::optional<Bytes>& data,
                                                   const std::string& publicKey) {
    return rsa::encryptDataPublicKey(data, publicKey);
}
std::optional<std::string> RSATool::decryptStringPublicKey(const std::string& base64,
                                                           const std::string& publicKey) {
    return rsa::decryptStringPublicKey(base64, publicKey);
}
std::optional<Bytes> RSATool::decryptDataPublicKey(const std::optional<Bytes>& data,
                                                   const std::string& publicKey) {
    return rsa::decryptDataPublicKey(data, publicKey);
}

}  // namespace orvil::crypto

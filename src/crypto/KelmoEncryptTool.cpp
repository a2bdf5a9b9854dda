#include "crypto/KelmoEncryptTool.h"

#include "crypto/RsaHelper.h"

namespace orvil::crypto {

std::optional<Bytes> KelmoEncryptTool::stripPublicKeyHeader(const std::optional<Bytes>& der) {
    return rsa::stripPublicKeyHeader(der);
}
std::optional<Bytes> KelmoEncryptTool::stripPrivateKeyHeader(const std::optional<Bytes>& der) {
    return rsa::stripPrivateKeyHeader(der);
}
KeyRef KelmoEncryptTool::addPublicKey(const std::string& keyText) {
    return rsa::addPublicKey(keyText);
}
KeyRef KelmoEncryptTool::addPrivateKey(const std::string& keyText) {
    return rsa::addPrivateKey(keyText);
}
std::optional<Bytes> KelmoEncryptTool::encryptDataWithKeyRefIsSign(const Bytes& data, KeyRef key,
                                                                   bool isSign) {
    return rsa::encryptDataWithKeyRefIsSign(data, std::move(key), isSign);
}
std::string KelmoEncryptTool::encryptStringPrivateKey(const std::string& text,
                                                      const std::string& privateKey) {
    return rsa::encryptStringPrivateKey(text, privateKey);
}
std::optional<Bytes> KelmoEncryptTool::encryptDataPrivateKey(const std::optional<Bytes>& data,
                                                             const std::string& privateKey) {
    return rsa::encryptDataPrivateKey(data, privateKey);
}
std::optional<Bytes> KelmoEncryptTool::decryptDataWithKeyRef(const Bytes& data, KeyRef key) {
    return rsa::decryptDataWithKeyRef(data, std::move(key));
}
std::optional<std::string> KelmoEncryptTool::decryptStringPrivateKey(
    const std::string& base64, const std::string& privateKey) {
    return rsa::decryptStringPrivateKey(base64, privateKey);
}
std::optional<Bytes> KelmoEncryptTool::decryptDataPrivateKey(const std::optional<Bytes>& data,
                                                             const std::string& privateKey) {
    return rsa::decryptDataPrivateKey(data, privateKey);
}
std::string KelmoEncryptTool::encryptStringPublicKey(const std::string& text,
                                                     const std::string& publicKey) {
    return rsa::encryptStringPublicKey(text, publicKey);
}
std::optional<Bytes> KelmoEncryptTool::encryptDataPublicKey(const std::optional<Bytes>& data,
                                                            const std::string& publicKey) {
    return rsa::encryptDataPublicKey(data, publicKey);
}
std::optional<std::string> KelmoEncryptTool::decryptStringPublicKey(const std::string& base64,
                                                                    const std::string& publicKey) {
    return rsa::decryptStringPublicKey(base64, publicKey);
}
std::optional<Bytes> KelmoEncryptTool::decryptDataPublicKey(const std::optional<Bytes>& data,
                                                            const std::string& publicKey) {
    return rsa::decryptDataPublicKey(data, publicKey);
}

}  // namespace orvil::crypto

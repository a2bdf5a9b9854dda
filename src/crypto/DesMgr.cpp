#include "crypto/DesMgr.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/Library.h"
#include "crypto/OpenSslErrorScope.h"
#include "platform/Config.h"
#include "platform/DebugLog.h"

namespace orvil::crypto {

namespace {

constexpr std::size_t kPreparedKeyLength = 24;
constexpr std::size_t kDesKeyLength = 8;
constexpr std::size_t kDesBlock = 8;

// DES-ECB comes from the legacy provider of our library context, fetched once at the start check.
const EVP_CIPHER* desEcb() {
    return library::library().desEcb;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One-shot DES-ECB with PKCS#7 padding; nothing when the key is short, the cipher fails or the
// output would exceed the capacity.
std::optional<std::vector<std::uint8_t>> runDes(bool encrypt, const std::uint8_t* input,
                                                std::size_t size, const std::string& preparedKey,
                                                std::size_t capacity) {
    OpenSslErrorScope errors;
    const EVP_CIPHER* cipher = desEcb();
    if (cipher == nullptr || preparedKey.size() < kDesKeyLength) return std::nullopt;
    if (encrypt && (size / kDesBlock + 1) * kDesBlock > capacity) return std::nullopt;
    if (!encrypt && (size == 0 || size % kDesBlock != 0 || size > capacity)) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    const auto* key = reinterpret_cast<const unsigned char*>(preparedKey.data());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(size + kDesBlock);
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input, static_cast<int>(size)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

std::optional<std::vector<std::uint8_t>> encryptToBytes(const std::string& text,
                                                        const std::string& preparedKey,
                                                        std::size_t capacity) {
    auto cipher = runDes(true, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                         preparedKey, capacity);
    if (!cipher) platform::debugLog("DES加密失败");
    return cipher;
}

std::optional<std::string> encryptToBase64(const std::string& text, const std::string& preparedKey,
                                           std::size_t capacity) {
    const auto cipher = encryptToBytes(text, preparedKey, capacity);
    if (!cipher) return std::nullopt;
    return base64Encode(*cipher);
}

}  // namespace

platform::Expected<void, std::string> desUsable() {
    const auto& des = library::library();
    if (des.desEcb != nullptr) return {};
    return platform::Unexpected(des.problem);
}

std::string DesMgr::encodeBase64(const std::string& text) {
    std::string prepared = base64Encode(text);
    if (prepared.size() < kPreparedKeyLength) prepared.resize(kPreparedKeyLength, 'X');
    return prepared;
}

std::optional<std::string> DesMgr::encryptUseDES(const std::string& plainText) {
    return encryptToBase64(plainText, encodeBase64(desKeyPhrase()), kShortCapacity);
}

std::optional<std::string> DesMgr::longEncryptUseDES(const std::string& plainText) {
    return encryptToBase64(plainText, encodeBase64(desKeyPhrase()), kLongCapacity);
}

std::optional<std::vector<std::uint8_t>> DesMgr::encryptBytesUseDES(const std::string& plainText) {
    return encryptToBytes(plainText, encodeBase64(desKeyPhrase()), kShortCapacity);
}

std::optional<std::vector<std::uint8_t>> DesMgr::longEncryptBytesUseDES(
    const std::string& plainText) {
    return encryptToBytes(plainText, encodeBase64(desKeyPhrase()), kLongCapacity);
}

std::vector<std::uint8_t> DesMgr::decodeStr(const std::string& base64) {
    return base64Decode(base64).value_or(std::vector<std::uint8_t>{});
}

std::string desKeyPhrase() {
    return platform::config::value(platform::config::kDesKeyPhrase);
}

std::optional<std::string> desStringFromText(const std::string& text,
                                             const std::string& preparedKey) {
    return encryptToBase64(text, preparedKey, text.size() / kDesBlock * kDesBlock + kDesBlock);
}

std::optional<std::string> desDecrypt(const std::vector<std::uint8_t>& cipher,
                                      const std::string& preparedKey) {
    const auto plain = runDes(false, cipher.data(), cipher.size(), preparedKey, cipher.size());
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

}  // namespace orvil::crypto

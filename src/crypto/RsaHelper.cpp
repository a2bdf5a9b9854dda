#include "crypto/RsaHelper.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <list>
#include <memory>
#include <string_view>

#include "crypto/Codec.h"
#include "crypto/KeyCheck.h"
#include "crypto/Library.h"
#include "crypto/OpenSslErrorScope.h"
#include "platform/base/DebugLog.h"
#include "platform/base/Mutex.h"
#include "platform/value/Value.h"

namespace orvil::crypto {

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

enum class Operation { encrypt, sign, decrypt, verifyRecover };
constexpr std::size_t kOperations = 4;

// The imported key and whether its private half is present (which decides the raw operation).
class RsaKeyRef {
  public:
    RsaKeyRef(EVP_PKEY* key, bool isPrivate) : key_(key), isPrivate_(isPrivate) {}
    ~RsaKeyRef() { EVP_PKEY_free(key_); }
    RsaKeyRef(const RsaKeyRef&) = delete;
    RsaKeyRef& operator=(const RsaKeyRef&) = delete;

    EVP_PKEY* key() const { return key_; }
    bool isPrivate() const { return isPrivate_; }
    std::size_t blockSize() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_)); }

    // A context set up for `operation` by an earlier call, if one is spare. Setting one up makes
    // OpenSSL look its implementation up and prepare it, which costs more than encrypting the
    // chat envelope itself.
    PkeyCtx takeSpare(Operation operation) const {
        platform::MutexLock lock(mutex_);
        return std::move(spare_[static_cast<std::size_t>(operation)]);
    }
    // Keeps a context that has done its work for the next call, unless one is kept already.
    void keepSpare(Operation operation, PkeyCtx ctx) const {
        platform::MutexLock lock(mutex_);
        auto& slot = spare_[static_cast<std::size_t>(operation)];
        if (!slot) slot = std::move(ctx);
    }

  private:
    EVP_PKEY* key_;
    bool isPrivate_;
    mutable platform::Mutex mutex_;
    mutable std::array<PkeyCtx, kOperations> spare_ ORVIL_GUARDED_BY(mutex_);
};

void RsaKeyRefDeleter::operator()(RsaKeyRef* key) const {
    delete key;
}

std::size_t keyBlockSize(const KeyRef& key) {
    return key ? key->blockSize() : 0;
}

namespace rsa {

namespace {

constexpr std::string_view kPublicBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPublicEnd = "-----END PUBLIC KEY-----";
constexpr std::string_view kRsaPrivateBegin = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kRsaPrivateEnd = "-----END RSA PRIVATE KEY-----";
constexpr std::string_view kPrivateBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPrivateEnd = "-----END PRIVATE KEY-----";

// AlgorithmIdentifier rsaEncryption (1.2.840.113549.1.1.1) with NULL parameters.
constexpr std::array<std::uint8_t, 15> kRsaAlgorithmId = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// Where the private key's OCTET STRING starts in a PKCS#8 RSA key whose outer SEQUENCE has a
// two-byte length.
constexpr std::size_t kPrivateKeyOctetStringOffset = 22;

void logPrimitiveFailure() {
    platform::debugLogf("SecKeyEncrypt fail. Error Code: %d", kPrimitiveFailureStatus);
}

// The text between the begin marker and the first end marker after it; the whole text when
// either is missing.
std::string pemBody(const std::string& text, std::string_view begin, std::string_view end) {
    const auto b = text.find(begin);
    if (b == std::string::npos) return text;
    const auto start = b + begin.size();
    const auto e = text.find(end, start);
    if (e == std::string::npos) return text;
    return text.substr(start, e - start);
}

std::optional<Bytes> decodeKeyText(const std::string& body) {
    std::string compact;
    compact.reserve(body.size());
    for (const char c : body) {
        if (c != '\r' && c != '\n' && c != '\t' && c != ' ') compact += c;
    }
    return base64Decode(compact);
}

// Imports a raw PKCS#1 key; the bytes must hold exactly one key.
KeyRef importRawKey(const Bytes& raw, bool isPrivate) {
    if (raw.empty() || raw.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    OpenSslErrorScope errors;
    EVP_PKEY* key = nullptr;
    const unsigned char* data = raw.data();
    std::size_t remaining = raw.size();
    if (isPrivate) {
        // The decoder, told the structure, takes PKCS#1 and nothing else.
        OSSL_DECODER_CTX* decoder =
            OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR,
                                          library::withDefaultProvider(), nullptr);
        if (decoder == nullptr) return nullptr;
        OSSL_DECODER_from_data(decoder, &data, &remaining);
        OSSL_DECODER_CTX_free(decoder);
    } else {
        // A public key is PKCS#1 RSAPublicKey only; d2i is many times faster than a decoder
        // context. OpenSSL exports it into our library context at its first use there and keeps
        // that copy (and its Montgomery set-up) with the key.
        key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &data, static_cast<long>(raw.size()));
        remaining = raw.size() - static_cast<std::size_t>(data - raw.data());
    }
    if (key == nullptr || remaining != 0 || EVP_PKEY_get_size(key) <= 0) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    // A key from d2i is exported into our context when an operation is first set up there, and
    // the export is stored in the key. Doing that now, before the key can be shared, leaves later
    // users (several threads at once) only reading that copy.
    if (!isPrivate) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(library::withDefaultProvider(), key, nullptr));
        if (ctx) EVP_PKEY_encrypt_init(ctx.get());
    }
    return KeyRef(new RsaKeyRef(key, isPrivate));
}

// Payload of a raw-decrypted block: the bytes between the first zero byte and the next one.
// The block arrives without its leading zero byte, so the first zero is the padding separator.
void appendPayload(const std::uint8_t* block, std::size_t size, Bytes& out) {
    const std::uint8_t* end = block + size;
    const std::uint8_t* first = std::find(block, end, 0);
    const std::uint8_t* start = first == end ? block : first + 1;
    out.insert(out.end(), start, std::find(start, end, 0));
}

bool initOperation(EVP_PKEY_CTX* ctx, Operation operation) {
    switch (operation) {
        case Operation::encrypt:
            return EVP_PKEY_encrypt_init(ctx) == 1;
        case Operation::sign:
            return EVP_PKEY_sign_init(ctx) == 1;
        case Operation::decrypt:
            return EVP_PKEY_decrypt_init(ctx) == 1;
        case Operation::verifyRecover:
            return EVP_PKEY_verify_recover_init(ctx) == 1;
    }
    return false;
}

bool runOperation(EVP_PKEY_CTX* ctx, Operation operation, std::uint8_t* out, std::size_t* written,
                  const std::uint8_t* in, std::size_t size) {
    switch (operation) {
        case Operation::encrypt:
            return EVP_PKEY_encrypt(ctx, out, written, in, size) == 1;
        case Operation::sign:
            return EVP_PKEY_sign(ctx, out, written, in, size) == 1;
        case Operation::decrypt:
            return EVP_PKEY_decrypt(ctx, out, written, in, size) == 1;
        case Operation::verifyRecover:
            return EVP_PKEY_verify_recover(ctx, out, written, in, size) == 1;
    }
    return false;
}

using CollectBlock = void (*)(const std::uint8_t* block, std::size_t size, Bytes& out);

// Runs the primitive over the data piece by piece (B - 11 bytes with PKCS#1 padding, B bytes
// raw) and collects each output block. A failing primitive is logged and discards everything.
std::optional<Bytes> runBlocks(const Bytes& data, const RsaKeyRef& key, Operation operation,
                               CollectBlock collect) {
    Bytes out;
    if (data.empty()) return out;
    OpenSslErrorScope errors;
    const bool padded = operation == Operation::encrypt || operation == Operation::sign;
    const std::size_t overhead = padded ? 11 : 0;
    const std::size_t blockSize = key.blockSize();
    PkeyCtx ctx = key.takeSpare(operation);
    if (!ctx) {
        ctx.reset(EVP_PKEY_CTX_new_from_pkey(library::withDefaultProvider(), key.key(), nullptr));
        if (!ctx || !initOperation(ctx.get(), operation) ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padded ? RSA_PKCS1_PADDING : RSA_NO_PADDING) !=
                1) {
            logPrimitiveFailure();
            return std::nullopt;
        }
    }
    if (blockSize <= overhead) {
        logPrimitiveFailure();
        return std::nullopt;
    }
    const std::size_t pieceSize = blockSize - overhead;
    Bytes block(blockSize);
    for (std::size_t offset = 0; offset < data.size(); offset += pieceSize) {
        const std::size_t length = std::min(data.size() - offset, pieceSize);
        std::size_t written = block.size();
        if (!runOperation(ctx.get(), operation, block.data(), &written, data.data() + offset,
                          length) ||
            written > block.size()) {
            logPrimitiveFailure();
            return std::nullopt;
        }
        collect(block.data(), written, out);
    }
    key.keepSpare(operation, std::move(ctx));  // only one that did its work
    return out;
}

}  // namespace

std::optional<Bytes> stripPublicKeyHeader(const std::optional<Bytes>& der) {
    if (!der || der->empty()) return std::nullopt;
    const Bytes& d = *der;
    const std::size_t n = d.size();
    if (d[0] != 0x30 || n < 2) return std::nullopt;
    std::size_t i = d[1] > 0x80 ? 2 + (d[1] - 0x80) : 2;
    if (n < i + kRsaAlgorithmId.size() ||
        !std::equal(kRsaAlgorithmId.begin(), kRsaAlgorithmId.end(), d.begin() + i)) {
        return std::nullopt;
    }
    i += kRsaAlgorithmId.size();
    if (i >= n || d[i] != 0x03) return std::nullopt;
    ++i;
    if (i >= n) return std::nullopt;
    i += d[i] > 0x80 ? 1 + (d[i] - 0x80) : 1;
    if (i >= n || d[i] != 0x00) return std::nullopt;
    ++i;
    return Bytes(d.begin() + i, d.end());
}

std::optional<Bytes> stripPrivateKeyHeader(const std::optional<Bytes>& der) {
    if (!der || der->empty()) return std::nullopt;
    const Bytes& d = *der;
    const std::size_t n = d.size();
    constexpr std::size_t tag = kPrivateKeyOctetStringOffset;
    if (n < tag + 2 || d[tag] != 0x04) return std::nullopt;
    const std::uint8_t lengthByte = d[tag + 1];
    std::size_t start = tag + 2;
    std::size_t length = lengthByte;
    if (lengthByte & 0x80) {
        const std::size_t count = lengthByte & 0x7F;
        if (n < start + count) return std::nullopt;
        if (count == 0) return Bytes();
        std::uint32_t value = 0;  // 32 bits: longer length fields wrap, as the walk defines
        for (std::size_t k = 0; k < count; ++k) value = (value << 8) | d[start + k];
        start += count;
        length = value;
    }
    if (length > n - start) return std::nullopt;
    return Bytes(d.begin() + start, d.begin() + start + length);
}

KeyRef addPublicKey(const std::string& keyText) {
    const auto der = decodeKeyText(pemBody(keyText, kPublicBegin, kPublicEnd));
    const auto raw = stripPublicKeyHeader(der);
    return raw ? importRawKey(*raw, false) : nullptr;
}

}  // namespace rsa

std::optional<std::string> publicKeyProblem(const std::string& keyText) {
    using namespace rsa;
    if (keyText.find_first_not_of(" \t\r\n") == std::string::npos) return "is empty";
    const auto der = decodeKeyText(pemBody(keyText, kPublicBegin, kPublicEnd));
    if (!der || der->empty()) return "is not a public key: not Base64";
    const auto raw = stripPublicKeyHeader(der);
    if (!raw) return "is not a public key: not a DER SubjectPublicKeyInfo of an RSA key";
    if (!importRawKey(*raw, false)) return "is not a public key: the RSA key in it cannot be read";
    return std::nullopt;
}

namespace rsa {

KeyRef addPrivateKey(const std::string& keyText) {
    const bool pkcs1 = keyText.find(kRsaPrivateBegin) != std::string::npos;
    const auto body = pkcs1 ? pemBody(keyText, kRsaPrivateBegin, kRsaPrivateEnd)
                            : pemBody(keyText, kPrivateBegin, kPrivateEnd);
    const auto raw = stripPrivateKeyHeader(decodeKeyText(body));
    return raw ? importRawKey(*raw, true) : nullptr;
}

namespace {
void appendBlock(const std::uint8_t* block, std::size_t size, Bytes& out) {
    out.insert(out.end(), block, block + size);
}

void appendDecryptedPayload(const std::uint8_t* block, std::size_t size, Bytes& out) {
    // OpenSSL gives the whole block with its leading zero byte; the payload rule expects the
    // block to begin with the block-type byte.
    const std::size_t skip = size > 0 && block[0] == 0 ? 1 : 0;
    appendPayload(block + skip, size - skip, out);
}

std::optional<Bytes> encryptOrSign(const Bytes& data, const RsaKeyRef& key, bool isSign) {
    return runBlocks(data, key, isSign ? Operation::sign : Operation::encrypt, &appendBlock);
}

std::optional<Bytes> decryptRaw(const Bytes& data, const RsaKeyRef& key) {
    // Raw RSA: the private operation with a private key, else the public one (verify-recover).
    return runBlocks(data, key, key.isPrivate() ? Operation::decrypt : Operation::verifyRecover,
                     &appendDecryptedPayload);
}

// The keys imported from text, most recently used first, so that a request does not import
// and set up its key afresh. Keyed on the whole text and its kind: a changed key setting is a
// different entry. Shared by every thread; a key in use stays alive while an entry is dropped.
class KeyCache {
  public:
    using Key = std::shared_ptr<const RsaKeyRef>;

    Key get(const std::string& keyText, bool isPrivate) {
        {
            platform::MutexLock lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->isPrivate == isPrivate && it->text == keyText) {
                    entries_.splice(entries_.begin(), entries_, it);
                    return it->key;
                }
            }
        }
        // Imported outside the lock; a text that does not import is not kept.
        Key key(isPrivate ? addPrivateKey(keyText) : addPublicKey(keyText));
        if (!key) return nullptr;
        platform::MutexLock lock(mutex_);
        entries_.push_front(Entry{keyText, isPrivate, key});
        if (entries_.size() > kCapacity) entries_.pop_back();
        return key;
    }

  private:
    static constexpr std::size_t kCapacity = 4;
    struct Entry {
        std::string text;
        bool isPrivate;
        Key key;
    };
    platform::Mutex mutex_;
    std::list<Entry> entries_ ORVIL_GUARDED_BY(mutex_);
};

KeyCache& keyCache() {
    // Never destroyed: OpenSSL releases its own state at exit, and the keys must not outlive it.
    static KeyCache* const cache = new KeyCache();
    return *cache;
}

using KeyRun = std::optional<Bytes> (*)(const Bytes&, const RsaKeyRef&);

// No data or no key gives no result.
std::optional<Bytes> withKey(const std::optional<Bytes>& data, const std::string& keyText,
                             bool isPrivate, KeyRun run) {
    if (!data) return std::nullopt;
    const auto key = keyCache().get(keyText, isPrivate);
    if (!key) return std::nullopt;
    return run(*data, *key);
}

std::optional<Bytes> encryptWithKey(const Bytes& data, const RsaKeyRef& key) {
    return encryptOrSign(data, key, false);
}
std::optional<Bytes> signWithKey(const Bytes& data, const RsaKeyRef& key) {
    return encryptOrSign(data, key, true);
}
}  // namespace

std::optional<Bytes> encryptDataWithKeyRefIsSign(const Bytes& data, KeyRef key, bool isSign) {
    if (!key) return std::nullopt;
    return encryptOrSign(data, *key, isSign);
}

std::optional<Bytes> decryptDataWithKeyRef(const Bytes& data, KeyRef key) {
    if (!key) return std::nullopt;
    return decryptRaw(data, *key);
}

std::optional<Bytes> encryptDataPublicKey(const std::optional<Bytes>& data,
                                          const std::string& publicKey) {
    return withKey(data, publicKey, false, &encryptWithKey);
}

std::optional<Bytes> encryptDataPrivateKey(const std::optional<Bytes>& data,
                                           const std::string& privateKey) {
    return withKey(data, privateKey, true, &signWithKey);
}

std::optional<Bytes> decryptDataPublicKey(const std::optional<Bytes>& data,
                                          const std::string& publicKey) {
    return withKey(data, publicKey, false, &decryptRaw);
}

std::optional<Bytes> decryptDataPrivateKey(const std::optional<Bytes>& data,
                                           const std::string& privateKey) {
    return withKey(data, privateKey, true, &decryptRaw);
}

namespace {
Bytes utf8Bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string base64OrEmpty(const std::optional<Bytes>& data) {
    return data ? base64Encode(*data) : std::string();
}

std::optional<std::string> utf8Text(const std::optional<Bytes>& data) {
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    if (!platform::isValidUtf8(text)) return std::nullopt;
    return text;
}
}  // namespace

std::string encryptStringPublicKey(const std::string& text, const std::string& publicKey) {
    return base64OrEmpty(encryptDataPublicKey(utf8Bytes(text), publicKey));
}

std::string encryptStringPrivateKey(const std::string& text, const std::string& privateKey) {
    return base64OrEmpty(encryptDataPrivateKey(utf8Bytes(text), privateKey));
}

std::optional<std::string> decryptStringPublicKey(const std::string& base64,
                                                  const std::string& publicKey) {
    return utf8Text(decryptDataPublicKey(base64Decode(base64), publicKey));
}

std::optional<std::string> decryptStringPrivateKey(const std::string& base64,
                                                   const std::string& privateKey) {
    return utf8Text(decryptDataPrivateKey(base64Decode(base64), privateKey));
}

}  // namespace rsa
}  // namespace orvil::crypto

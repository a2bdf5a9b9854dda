/*
 * Encrypts and decrypts Web Push messages (aes128gcm) and makes and checks the VAPID header that
 * identifies the sender. Both message directions import raw P-256 keys, run ECDH, derive a content
 * key and nonce with HKDF, and pass a single record through AES-128-GCM; they agree only if both
 * feed the same bytes into the derivation in the same order. The VAPID half signs a JWT with ES256
 * and converts signatures between OpenSSL's DER and the fixed-width form of JWS. Keys travel as
 * raw bytes and become OpenSSL objects only within a call. Failures come back as values: an error,
 * an empty optional, a null key or empty bytes.
 */
#include "crypto/WebPush.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crypto/Codec.h"
#include "crypto/Library.h"
#include "crypto/OpenSslErrorScope.h"
#include "crypto/OpenSslFree.h"
#include "platform/value/Value.h"

namespace orvil::crypto::webpush {

namespace {

using platform::Unexpected;

using Pkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, OpenSslFree<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM, OSSL_PARAM_free>>;
using BigNum = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG, ECDSA_SIG_free>>;

// OpenSSL's name for the curve P-256.
constexpr char kCurve[] = "prime256v1";
// GCM's default IV length, which is why gcm() never sets one.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kCekSize = 16;
// Ends the text of a last record; RFC 8188 marks earlier records with 0x01 instead. With one
// record per message, 0x02 is the only delimiter written or accepted here.
constexpr std::uint8_t kLastRecordDelimiter = 0x02;

// Keys, fetches and signature setups below all take their library context from here, so that they
// find their algorithms in the same providers.
OSSL_LIB_CTX* context() {
    return library::withDefaultProvider();
}

// 0x04 marks an uncompressed point, x and y in full; the shorter compressed forms are refused. The
// size is tested first, so an empty key is never indexed.
bool looksLikePoint(const Bytes& key) {
    return key.size() == kPublicKeySize && key[0] == 0x04;
}

// A key from its raw halves: the public point alone, or with the private scalar. A point off
// the curve is refused here, so that no ECDH runs on it. Whether the halves of a pair belong
// together is checked only when asked (isValidKeyPair): it costs a scalar multiplication, and
// the pairs used here were checked when they were made or read from their store.
Pkey importKey(const Bytes& publicKey, const Bytes* privateKey, bool checkPair = false) {
    if (!looksLikePoint(publicKey)) return nullptr;
    if (privateKey != nullptr && privateKey->size() != kPrivateKeySize) return nullptr;
    ParamBld builder(OSSL_PARAM_BLD_new());
    if (!builder) return nullptr;
    // Declared outside the branch below because the builder only refers to the pushed number until
    // OSSL_PARAM_BLD_to_param copies it; freed earlier, it would leave a dangling pointer.
    BigNum scalar;
    if (!OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                          publicKey.size())) {
        return nullptr;
    }
    if (privateKey != nullptr) {
        scalar.reset(BN_bin2bn(privateKey->data(), static_cast<int>(privateKey->size()), nullptr));
        if (!scalar ||
            !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get())) {
            return nullptr;
        }
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(context(), "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* raw = nullptr;
    const int selection = privateKey != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) return nullptr;
    Pkey key(raw);
    // A pair leaves here unless the check was asked for. A lone public key, such as the other
    // side's, always goes on to the public check.
    if (privateKey != nullptr && !checkPair) return key;
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(context(), key.get(), nullptr));
    if (!check) return nullptr;
    const int valid = privateKey != nullptr ? EVP_PKEY_pairwise_check(check.get())
                                            : EVP_PKEY_public_check(check.get());
    return valid > 0 ? std::move(key) : nullptr;
}

// The reverse of importKey: reads both halves back as raw bytes in the form that importKey
// accepts.
std::optional<KeyPair> exportKeyPair(EVP_PKEY* key) {
    KeyPair keys;
    keys.publicKey.resize(kPublicKeySize);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        keys.publicKey.data(), keys.publicKey.size(),
                                        &length) <= 0 ||
        length != kPublicKeySize) {
        return std::nullopt;
    }
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0) return std::nullopt;
    BigNum scalar(raw);
    keys.privateKey.resize(kPrivateKeySize);
    // Pads on the left with zeros, so a scalar whose top byte happens to be zero still fills its
    // fixed size.
    if (BN_bn2binpad(scalar.get(), keys.privateKey.data(), kPrivateKeySize) !=
        static_cast<int>(kPrivateKeySize)) {
        return std::nullopt;
    }
    return keys;
}

// Our private key with their public key. The sender and the receiver call it with opposite halves
// and reach the same secret, which is what lets the receiver rebuild the content key. `ours` must
// therefore hold a private scalar.
std::optional<Bytes> ecdh(EVP_PKEY* ours, EVP_PKEY* theirs) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(context(), ours, nullptr));
    std::size_t length = 0;
    // The derive call with a null buffer only reports the size needed; the second one, below,
    // writes the secret and sets the length used.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), theirs) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0) {
        return std::nullopt;
    }
    Bytes secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0) return std::nullopt;
    secret.resize(length);
    return secret;
}

// HKDF-SHA256, extract and expand in one call, giving `length` bytes. Swapping `salt` and `key`
// would still succeed, but with a different result.
std::optional<Bytes> hkdf(const Bytes& salt, const Bytes& key, const Bytes& info,
                          std::size_t length) {
    static EVP_KDF* const kdf = EVP_KDF_fetch(context(), "HKDF", nullptr);  // never released
    if (kdf == nullptr) return std::nullopt;
    KdfCtx ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return std::nullopt;
    // OSSL_PARAM takes non-const pointers even for inputs, hence this writable array and the casts
    // below. A size of 0 makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                          key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) return std::nullopt;
    return out;
}

// A string_view of a literal leaves out its terminating zero. The HKDF info strings include that
// byte, so it is added here on request.
Bytes bytesOf(std::string_view text, bool withNul) {
    Bytes out(text.begin(), text.end());
    if (withNul) out.push_back(0);
    return out;
}

struct ContentKeys {
    Bytes cek;
    Bytes nonce;
};

// The content key and nonce from the ECDH secret, the auth secret, both public keys and the salt.
std::optional<ContentKeys> contentKeys(const Bytes& ecdhSecret, const Bytes& authSecret,
                                       const Bytes& receiverPublic, const Bytes& senderPublic,
                                       const Bytes& salt) {
    // The receiver's key goes first whichever side is calling. In the other order the derivation
    // would still run, but the keys would not match those of the peer.
    Bytes keyInfo = bytesOf("WebPush: info", true);
    keyInfo.insert(keyInfo.end(), receiverPublic.begin(), receiverPublic.end());
    keyInfo.insert(keyInfo.end(), senderPublic.begin(), senderPublic.end());
    // The first stage mixes the auth secret, as salt, into the ECDH secret, so knowing the public
    // keys and one private key is not enough without it.
    auto ikm = hkdf(authSecret, ecdhSecret, keyInfo, 32);
    if (!ikm) return std::nullopt;
    // The second stage uses the message's own salt. The two info strings keep the content key and
    // the nonce distinct although both come from the same input.
    auto cek = hkdf(salt, *ikm, bytesOf("Content-Encoding: aes128gcm", true), kCekSize);
    // RFC 8188 combines this value with the record's sequence number by XOR. The only record has
    // number 0, so the nonce is used as derived.
    auto nonce = hkdf(salt, *ikm, bytesOf("Content-Encoding: nonce", true), kNonceSize);
    if (!cek || !nonce) return std::nullopt;
    return ContentKeys{std::move(*cek), std::move(*nonce)};
}

// Fetched on the first call and then shared, as the cipher object is only read.
const EVP_CIPHER* aes128Gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(context(), "AES-128-GCM", nullptr);
    return cipher;
}

// AES-128-GCM over one record; `sealing` false opens it (the tag is the record's last 16 bytes).
std::optional<Bytes> gcm(bool sealing, const ContentKeys& keys, const std::uint8_t* in,
                         std::size_t size) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes128Gcm();
    if (!ctx || cipher == nullptr) return std::nullopt;
    const int init =
        sealing
            ? EVP_EncryptInit_ex2(ctx.get(), cipher, keys.cek.data(), keys.nonce.data(), nullptr)
            : EVP_DecryptInit_ex2(ctx.get(), cipher, keys.cek.data(), keys.nonce.data(), nullptr);
    if (init <= 0) return std::nullopt;
    // Sealing 20 bytes makes a 36-byte output, 20 of ciphertext and 16 of tag; opening those 36
    // gives 20 back. Opening needs at least kTagSize bytes, or this subtraction would wrap around;
    // decrypt checks the body's length before it calls.
    const std::size_t textSize = sealing ? size : size - kTagSize;
    Bytes out(textSize + (sealing ? kTagSize : 0));
    int length = 0;
    const int step =
        sealing ? EVP_EncryptUpdate(ctx.get(), out.data(), &length, in, static_cast<int>(textSize))
                : EVP_DecryptUpdate(ctx.get(), out.data(), &length, in, static_cast<int>(textSize));
    if (step <= 0) return std::nullopt;
    int tail = 0;
    if (sealing) {
        // The tag exists only after the final step, so the order of these two calls is fixed. GCM
        // holds back no bytes, so the final step adds none, and the tag goes straight after the
        // ciphertext.
        if (EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &tail) <= 0 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + textSize) <=
                0) {
            return std::nullopt;
        }
    } else {
        std::array<std::uint8_t, kTagSize> tag;
        std::copy(in + textSize, in + size, tag.begin());
        // The expected tag has to be set before the final step, which does the comparison. By then
        // `out` already holds decrypted but unverified text, so on failure it is dropped and not
        // returned.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) <= 0 ||
            EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &tail) <= 0) {
            return std::nullopt;
        }
    }
    return out;
}

// Big-endian, as encryptWith writes it: 00 00 10 00 gives 4096. Each byte is widened before the
// shift, since a high first byte shifted by 24 would not fit a signed int. The caller provides
// four readable bytes.
std::uint32_t readUint32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The position is the 6-bit value; sextet() is the inverse, so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 'b' gives 27. Anything outside the alphabet gives -1, '=' included, which is why the decoder
// strips padding first.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// ECDSA's DER signature as JWS wants it: r and s, 32 bytes each.
std::optional<Bytes> derToRaw(const Bytes& der) {
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return std::nullopt;
    Bytes raw(64);
    // Left-padded with zeros: DER drops leading zeros, so an r of 31 significant bytes gets one
    // back. The get0 calls lend numbers that `sig` still owns.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return raw;
}

// The inverse of derToRaw, for checking a JWS signature with OpenSSL, which expects DER. Any
// length but 64 is refused before the halves are read.
std::optional<Bytes> rawToDer(const Bytes& raw) {
    if (raw.size() != 64) return std::nullopt;
    EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so in this branch they still belong
    // to us. BN_free ignores a null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // With a null pointer i2d_ECDSA_SIG allocates the buffer itself; it is copied and then
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) return std::nullopt;
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

// Emits no '=' padding. The byte 0x66 gives 011001 = 25, 'Z', and its last two bits, filled up
// with zeros to 100000 = 32, give 'g': "Zg".
std::string base64UrlEncode(std::string_view bytes) {
    std::string out;
    // The output length rounded up: 1 byte needs (4 + 2) / 3 = 2 characters, 3 bytes need 14 / 3 =
    // 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // The cast stops a negative char from setting the higher bits. Bits already written drift
        // upward out of the buffer, and the mask ignores them.
        buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
    return out;
}

std::string base64UrlEncode(const Bytes& bytes) {
    return base64UrlEncode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Accepts text with or without trailing '='. Empty text decodes to empty bytes, not to nullopt, so
// callers needing a certain size must check it themselves.
std::optional<Bytes> base64UrlDecode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One character beyond a multiple of four carries 6 bits, too few for a byte, so no encoder
    // produces that length.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = sextet(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // "Zg" gathers 25 * 64 + 32 = 1632 in 12 bits; shifted right by 4 it gives 102, 0x66. The
        // bits left over at the end are only filler and are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    return out;
}

platform::Expected<KeyPair, std::string> generateKeyPair() {
    OpenSslErrorScope errors;
    Pkey key(EVP_PKEY_Q_keygen(context(), nullptr, "EC", kCurve));
    if (!key) return Unexpected(std::string("cannot make a P-256 key"));
    auto keys = exportKeyPair(key.get());
    if (!keys) return Unexpected(std::string("cannot read the P-256 key"));
    return std::move(*keys);
}

// The one caller that asks importKey for the pairwise check, so halves that are each well formed
// but do not belong together give false.
bool isValidKeyPair(const KeyPair& keys) {
    OpenSslErrorScope errors;
    return importKey(keys.publicKey, &keys.privateKey, true) != nullptr;
}

// The switch has no default, so a compiler can warn about an enumerator left out; the last return
// serves values outside the enumeration. The size in the first text is a literal and has to follow
// kMaxBodySize.
std::string_view describe(DecryptError error) {
    switch (error) {
        case DecryptError::tooLarge:
            return "longer than 4096 bytes";
        case DecryptError::truncated:
            return "truncated";
        case DecryptError::badHeader:
            return "bad aes128gcm header";
        case DecryptError::badKey:
            return "unusable key";
        case DecryptError::notAuthentic:
            return "does not decrypt (wrong key or altered)";
        case DecryptError::noDelimiter:
            return "no 0x02 padding delimiter";
    }
    return "does not decrypt";
}

// The body is the salt, a 4-byte record size, a 1-byte key length, the sender's public key, then
// ciphertext and tag. The stages run from cheap to costly: sizes, header, keys, derivation,
// decryption, padding.
platform::Expected<Bytes, DecryptError> decrypt(const Bytes& body, const KeyPair& receiver,
                                                const Bytes& authSecret) {
    if (body.size() > kMaxBodySize) return Unexpected(DecryptError::tooLarge);
    // Everything below slices the header at fixed offsets, and gcm() needs a whole tag, so a
    // shorter body must stop here.
    if (body.size() < kHeaderSize + kTagSize) return Unexpected(DecryptError::truncated);
    const Bytes salt(body.begin(), body.begin() + kSaltSize);
    const std::uint32_t recordSize = readUint32(body.data() + kSaltSize);
    const std::size_t idLength = body[kSaltSize + 4];
    // Cut at the fixed size before the stated length is known to agree; the check below compares
    // the two.
    const Bytes senderPublic(body.begin() + kSaltSize + 5, body.begin() + kHeaderSize);
    const std::size_t recordLength = body.size() - kHeaderSize;
    // A record size below 18 is invalid (RFC 8188 section 2.1); one record only: a record size
    // that cannot hold what follows the header means more.
    if (idLength != kPublicKeySize || !looksLikePoint(senderPublic) ||
        recordSize < kMinRecordSize || recordLength > recordSize) {
        return Unexpected(DecryptError::badHeader);
    }
    OpenSslErrorScope errors;
    Pkey ours = importKey(receiver.publicKey, &receiver.privateKey);
    Pkey theirs = importKey(senderPublic, nullptr);
    if (!ours || !theirs || authSecret.size() != kAuthSecretSize) {
        return Unexpected(DecryptError::badKey);
    }
    auto secret = ecdh(ours.get(), theirs.get());
    if (!secret) return Unexpected(DecryptError::badKey);
    // The receiver's public key is not in the message, so it comes from our own pair.
    auto keys = contentKeys(*secret, authSecret, receiver.publicKey, senderPublic, salt);
    if (!keys) return Unexpected(DecryptError::badKey);
    auto plain = gcm(false, *keys, body.data() + kHeaderSize, recordLength);
    if (!plain) return Unexpected(DecryptError::notAuthentic);
    // Padding is zeros after the delimiter.
    while (!plain->empty() && plain->back() == 0) plain->pop_back();
    // For 68 69 02 00 00 the loop drops the zeros, 02 is found and removed, and 68 69 remains.
    // Zeros belonging to the message survive, since the delimiter stops the loop: 68 00 02 gives
    // 68 00.
    if (plain->empty() || plain->back() != kLastRecordDelimiter) {
        return Unexpected(DecryptError::noDelimiter);
    }
    plain->pop_back();
    return std::move(*plain);
}

// The sender pair and the salt come from the caller, so equal inputs give an equal body. They fix
// both content key and nonce, so a combination must not be used for two different messages: GCM
// fails when a nonce repeats under one key. With a record size of 100, 82 bytes are accepted, as
// 82 + 1 + 16 stays below 100, and 83 are not.
platform::Expected<Bytes, std::string> encryptWith(const Bytes& plaintext,
                                                   const Bytes& receiverPublicKey,
                                                   const Bytes& authSecret, const KeyPair& sender,
                                                   const Bytes& salt, std::uint32_t recordSize) {
    if (authSecret.size() != kAuthSecretSize) return Unexpected(std::string("bad auth secret"));
    if (salt.size() != kSaltSize) return Unexpected(std::string("bad salt"));
    // The one record must be shorter than the record size (RFC 8291 section 4).
    if (recordSize < kMinRecordSize || plaintext.size() + 1 + kTagSize >= recordSize ||
        kHeaderSize + plaintext.size() + 1 + kTagSize > kMaxBodySize) {
        return Unexpected(std::string("payload too long for one record"));
    }
    OpenSslErrorScope errors;
    Pkey theirs = importKey(receiverPublicKey, nullptr);
    if (!theirs) return Unexpected(std::string("bad p256dh key"));
    Pkey ours = importKey(sender.publicKey, &sender.privateKey);
    if (!ours) return Unexpected(std::string("bad sender key"));
    auto secret = ecdh(ours.get(), theirs.get());
    if (!secret) return Unexpected(std::string("ECDH failed"));
    auto keys = contentKeys(*secret, authSecret, receiverPublicKey, sender.publicKey, salt);
    if (!keys) return Unexpected(std::string("key derivation failed"));
    // No padding is added after the delimiter: 10 bytes of text make an 11-byte record and, with
    // the tag, 27 sealed bytes.
    Bytes record = plaintext;
    record.push_back(kLastRecordDelimiter);
    auto sealed = gcm(true, *keys, record.data(), record.size());
    if (!sealed) return Unexpected(std::string("encryption failed"));
    // Writes the header that decrypt takes apart, with the record size's highest byte first. The
    // sender's public key goes along because the receiver needs it for ECDH.
    Bytes body = salt;
    for (const int shift : {24, 16, 8, 0}) {
        body.push_back(static_cast<std::uint8_t>(recordSize >> shift));
    }
    body.push_back(static_cast<std::uint8_t>(kPublicKeySize));
    body.insert(body.end(), sender.publicKey.begin(), sender.publicKey.end());
    body.insert(body.end(), sealed->begin(), sealed->end());
    return body;
}

// Uses a new key pair and a new salt for each message, which meets encryptWith's rule against
// repeating them. The private half is discarded on return; the body carries the public one.
platform::Expected<Bytes, std::string> encrypt(const Bytes& plaintext,
                                               const Bytes& receiverPublicKey,
                                               const Bytes& authSecret) {
    auto sender = generateKeyPair();
    if (!sender) return Unexpected(std::move(sender).error());
    Bytes salt(kSaltSize);
    if (!randomBytes(salt.data(), salt.size())) return Unexpected(std::string("no random salt"));
    return encryptWith(plaintext, receiverPublicKey, authSecret, *sender, salt);
}

// Builds a JWT of three base64url parts joined by dots. `expiresAt` goes into "exp" unchanged, and
// JWT counts that in seconds since 1970.
platform::Expected<std::string, std::string> vapidToken(const KeyPair& signer,
                                                        const std::string& audience,
                                                        std::int64_t expiresAt,
                                                        const std::string& subject) {
    const auto header = platform::toJsonText(
        platform::Value(platform::Value::Dictionary{{"alg", "ES256"}, {"typ", "JWT"}}));
    const auto claims = platform::toJsonText(platform::Value(
        platform::Value::Dictionary{{"aud", audience}, {"exp", expiresAt}, {"sub", subject}}));
    if (!header || !claims) return Unexpected(std::string("claims are not valid UTF-8"));
    const std::string signingInput = base64UrlEncode(*header) + "." + base64UrlEncode(*claims);
    OpenSslErrorScope errors;
    Pkey key = importKey(signer.publicKey, &signer.privateKey);
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    // With a null buffer, EVP_DigestSign reports only the largest possible signature size. The
    // second call signs and sets the real length, often smaller because DER varies, so the buffer
    // is trimmed afterwards.
    if (!key || !ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", context(), nullptr, key.get(),
                              nullptr) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) <= 0) {
        return Unexpected(std::string("cannot sign with the VAPID key"));
    }
    Bytes der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length,
                       reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) <= 0) {
        return Unexpected(std::string("cannot sign with the VAPID key"));
    }
    der.resize(length);
    auto raw = derToRaw(der);
    if (!raw) return Unexpected(std::string("cannot read the ES256 signature"));
    return signingInput + "." + base64UrlEncode(*raw);
}

// Writes the two parameters that verifyVapidAuthorization looks for.
std::string vapidAuthorization(const std::string& token, const Bytes& publicKey) {
    return "vapid t=" + token + ", k=" + base64UrlEncode(publicKey);
}

// Checks that the token was signed with the key sent beside it in k=. The audience and expiry are
// returned as found, not compared with anything, and the key is returned too, so that it can be
// matched against a known sender.
platform::Expected<VapidClaims, std::string> verifyVapidAuthorization(std::string_view header) {
    constexpr std::string_view kScheme = "vapid ";
    // The match is exact, including case and the space. substr shortens itself to fit, so a header
    // shorter than the scheme simply fails to match.
    if (header.substr(0, kScheme.size()) != kScheme) {
        return Unexpected(std::string("not a vapid authorization"));
    }
    header.remove_prefix(kScheme.size());
    std::string_view token;
    std::string_view key;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        std::string_view part = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        // The parts may come in any order, unknown ones are skipped, and a repeated one replaces
        // the earlier. Both views point into the caller's text, without a copy.
        if (part.substr(0, 2) == "t=") token = part.substr(2);
        if (part.substr(0, 2) == "k=") key = part.substr(2);
    }
    VapidClaims claims;
    auto publicKey = base64UrlDecode(key);
    if (token.empty() || !publicKey) return Unexpected(std::string("t= or k= missing"));
    const std::size_t firstDot = token.find('.');
    const std::size_t lastDot = token.rfind('.');
    // Equal positions mean a single dot, as in "a.b". A fourth part is caught later: in "a.b.c.d"
    // the middle piece is "b.c", and the decoder refuses the dot.
    if (firstDot == std::string_view::npos || firstDot == lastDot) {
        return Unexpected(std::string("the token is not a JWS"));
    }
    // The signature covers the encoded text as received. Encoding the parsed JSON again could
    // order or space it differently and break a valid signature.
    const std::string_view signingInput = token.substr(0, lastDot);
    auto headerJson = base64UrlDecode(token.substr(0, firstDot));
    auto claimsJson = base64UrlDecode(token.substr(firstDot + 1, lastDot - firstDot - 1));
    auto signature = base64UrlDecode(token.substr(lastDot + 1));
    if (!headerJson || !claimsJson || !signature) return Unexpected(std::string("bad base64url"));
    const auto headerValue = platform::fromJsonText(
        std::string_view(reinterpret_cast<const char*>(headerJson->data()), headerJson->size()));
    const auto claimsValue = platform::fromJsonText(
        std::string_view(reinterpret_cast<const char*>(claimsJson->data()), claimsJson->size()));
    const platform::Value* alg = headerValue ? headerValue->find("alg") : nullptr;
    // The algorithm is only compared, never used to select one, so a token cannot ask for a
    // different check.
    if (alg == nullptr || alg->asString() == nullptr || *alg->asString() != "ES256" ||
        !claimsValue) {
        return Unexpected(std::string("not an ES256 JWT"));
    }
    auto der = rawToDer(*signature);
    OpenSslErrorScope errors;
    Pkey pkey = importKey(*publicKey, nullptr);
    MdCtx ctx(EVP_MD_CTX_new());
    // A signature that was not 64 bytes shows up here as a missing `der`. EVP_DigestVerify returns
    // 0 for a mismatch and may return a negative value for an error, so only 1 counts.
    if (!der || !pkey || !ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", context(), nullptr, pkey.get(),
                                nullptr) <= 0 ||
        EVP_DigestVerify(ctx.get(), der->data(), der->size(),
                         reinterpret_cast<const unsigned char*>(signingInput.data()),
                         signingInput.size()) != 1) {
        return Unexpected(std::string("bad signature"));
    }
    // Claims are copied only once the signature has held. One that is absent or of another type is
    // no error; its field keeps its initial value.
    if (const auto* aud = claimsValue->find("aud"); aud && aud->asString()) {
        claims.audience = *aud->asString();
    }
    if (const auto* exp = claimsValue->find("exp"); exp && exp->asInteger()) {
        claims.expiresAt = *exp->asInteger();
    }
    if (const auto* sub = claimsValue->find("sub"); sub && sub->asString()) {
        claims.subject = *sub->asString();
    }
    claims.publicKey = std::move(*publicKey);
    return claims;
}

// Returns empty bytes on failure, which cannot be confused with a digest, as that has 32 bytes
// even for empty input.
Bytes sha256(std::string_view bytes) {
    OpenSslErrorScope errors;
    Bytes digest(32);
    unsigned int size = 0;
    EVP_MD* md = EVP_MD_fetch(context(), "SHA256", nullptr);
    const bool done = md != nullptr && EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size,
                                                  md, nullptr) == 1;
    EVP_MD_free(md);
    if (!done || size != digest.size()) return {};
    return digest;
}

}  // namespace orvil::crypto::webpush

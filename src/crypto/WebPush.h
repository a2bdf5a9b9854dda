#pragma once
// Web Push message encryption ("aes128gcm", one record: ECDH P-256, HKDF-SHA-256, AES-128-GCM),
// P-256 keys in their raw forms, base64url and the VAPID token that names the sender to a push
// service (ES256). OpenSSL 3's EVP interfaces underneath; every function is safe to call from
// any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Expected.h"

namespace orvil::crypto::webpush {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPrivateKeySize = 32;
inline constexpr std::size_t kPublicKeySize = 65;  // uncompressed point: 0x04, x, y
inline constexpr std::size_t kAuthSecretSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kHeaderSize = kSaltSize + 4 + 1 + kPublicKeySize;
inline constexpr std::size_t kTagSize = 16;
// What a push service must carry; a receiver takes nothing longer.
inline constexpr std::size_t kMaxBodySize = 4096;
inline constexpr std::uint32_t kRecordSize = 4096;
// The smallest record size a header may give: below it no record can hold a delimiter and a tag.
inline constexpr std::uint32_t kMinRecordSize = 18;

// base64url without padding (RFC 4648 section 5); decoding accepts trailing "=" and refuses any
// other character outside the alphabet.
std::string base64UrlEncode(const Bytes& bytes);
std::string base64UrlEncode(std::string_view bytes);
std::optional<Bytes> base64UrlDecode(std::string_view text);

struct KeyPair {
    Bytes privateKey;  // the scalar, 32 bytes big-endian
    Bytes publicKey;   // the uncompressed point, 65 bytes
};

platform::Expected<KeyPair, std::string> generateKeyPair();
// Whether the two halves are a P-256 key pair of the sizes above.
bool isValidKeyPair(const KeyPair& keys);

enum class DecryptError {
    tooLarge,      // over kMaxBodySize
    truncated,     // shorter than a header and a tag
    badHeader,     // key id not a P-256 point, or a record size that cannot hold the record
    badKey,        // the sender's key or ours is unusable
    notAuthentic,  // the tag does not match: wrong key, wrong secret, altered bytes
    noDelimiter,   // the plaintext lacks the last-record delimiter 0x02
};
std::string_view describe(DecryptError error);

// The receiver's side: the plaintext of a body encrypted for `receiver` and `authSecret`.
platform::Expected<Bytes, DecryptError> decrypt(const Bytes& body, const KeyPair& receiver,
                                                const Bytes& authSecret);

// The sender's side, with a fresh sender key and salt.
platform::Expected<Bytes, std::string> encrypt(const Bytes& plaintext,
                                               const Bytes& receiverPublicKey,
                                               const Bytes& authSecret);
// The same with the sender key and salt given, so that known answers can be checked.
platform::Expected<Bytes, std::string> encryptWith(const Bytes& plaintext,
                                                   const Bytes& receiverPublicKey,
                                                   const Bytes& authSecret, const KeyPair& sender,
                                                   const Bytes& salt,
                                                   std::uint32_t recordSize = kRecordSize);

// The SHA-256 digest of `bytes` (empty when the library fails).
Bytes sha256(std::string_view bytes);

// A VAPID token: a JWT ({"typ":"JWT","alg":"ES256"}; claims "aud", "exp", "sub") signed with
// `signer`, and the Authorization header value that carries it with the signer's public key.
platform::Expected<std::string, std::string> vapidToken(const KeyPair& signer,
                                                        const std::string& audience,
                                                        std::int64_t expiresAt,
                                                        const std::string& subject);
std::string vapidAuthorization(const std::string& token, const Bytes& publicKey);

struct VapidClaims {
    std::string audience;
    std::int64_t expiresAt = 0;
    std::string subject;
    Bytes publicKey;
};
// Reads an Authorization header value "vapid t=…, k=…" and checks the token's signature against
// the key it names; what a push service does before it takes a message.
platform::Expected<VapidClaims, std::string> verifyVapidAuthorization(std::string_view header);

}  // namespace orvil::crypto::webpush

#pragma once
// Whether a key text is one the chat client can encrypt with: said once at start, instead of
// every question failing without a word about the key.

#include <optional>
#include <string>

namespace orvil::crypto {

// Why `keyText` (one Base64 line of DER SubjectPublicKeyInfo, as ORVIL_CHAT_PUBLIC_KEY holds it)
// is not an RSA public key ("is empty", "is not a public key: not Base64", ...); nothing when it
// is one.
std::optional<std::string> publicKeyProblem(const std::string& keyText);

}  // namespace orvil::crypto

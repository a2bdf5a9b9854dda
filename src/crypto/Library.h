#pragma once
// The OpenSSL library context all of our own cryptography runs in (internal to this library).
//
// One context holds both providers we use: "legacy" for DES, loaded at the start check, and
// "default" for MD5, RSA and the random generator, loaded at the first use of any of them. So
// OpenSSL builds its table of algorithm names once, for this context, instead of once for a
// DES context and again for its default context; and a program that only needs DES never
// builds the default provider's algorithms. OpenSSL's default context is left to libcurl's TLS,
// which must never see the legacy algorithms.

#include <openssl/evp.h>

#include <string>

namespace orvil::crypto::library {

struct Library {
    OSSL_LIB_CTX* context = nullptr;  // null only when OpenSSL cannot make one
    const EVP_CIPHER* desEcb = nullptr;
    std::string problem;  // why DES cannot run (desEcb is null)
};

// Made, with the legacy provider and DES-ECB, once per process on first use; never released.
const Library& library();

// The context with the default provider loaded (once); null falls back to OpenSSL's default
// context. Every use of MD5, RSA or random bytes goes through here.
OSSL_LIB_CTX* withDefaultProvider();

// MD5 of our context, fetched once; null when it cannot be had.
const EVP_MD* md5();

}  // namespace orvil::crypto::library

#include "crypto/Library.h"

#include <openssl/provider.h>
#include <openssl/rand.h>

#include "crypto/OpenSslErrorScope.h"

namespace orvil::crypto::library {

const Library& library() {
    // Never destroyed: workers may still encrypt while the process ends. The context is held
    // also when DES could not be had, so that a program stopping on that failure reports no leak.
    static const Library* const instance = [] {
        OpenSslErrorScope errors;
        auto* result = new Library();
        OSSL_LIB_CTX* context = result->context = OSSL_LIB_CTX_new();
        if (context == nullptr) {
            result->problem = "OpenSSL cannot make a library context for DES";
        } else if (OSSL_PROVIDER_load(context, "legacy") == nullptr) {
            result->problem = "OpenSSL's \"legacy\" provider (for DES) cannot be loaded";
        } else if ((result->desEcb = EVP_CIPHER_fetch(context, "DES-ECB", nullptr)) == nullptr) {
            result->problem = "OpenSSL's \"legacy\" provider offers no DES-ECB";
        }
        return result;
    }();
    return *instance;
}

OSSL_LIB_CTX* withDefaultProvider() {
    // Loading a provider explicitly (the legacy one) turns off the automatic loading of the
    // default one, so it is loaded here. Should that fail, the fetches fail and say so.
    //
    // The context's random generator is the hash DRBG over SHA-256 rather than OpenSSL's usual
    // AES-256 counter DRBG: both are approved generators, and this one needs only the digests,
    // which MD5 has already made OpenSSL build here, where the counter DRBG's cipher fetch would
    // build every cipher of the default provider at the first RSA padding.
    static OSSL_LIB_CTX* const context = [] {
        OpenSslErrorScope errors;
        OSSL_LIB_CTX* ours = library().context;
        if (ours != nullptr) {
            OSSL_PROVIDER_load(ours, "default");
            RAND_set_DRBG_type(ours, "HASH-DRBG", nullptr, nullptr, "SHA256");
        }
        return ours;
    }();
    return context;
}

const EVP_MD* md5() {
    static const EVP_MD* const digest = [] {
        OpenSslErrorScope errors;
        return EVP_MD_fetch(withDefaultProvider(), "MD5", nullptr);
    }();
    return digest;
}

}  // namespace orvil::crypto::library

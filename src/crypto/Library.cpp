#include "crypto/Library.h"

#include <openssl/provider.h>
#include <openssl/rand.h>

#include "crypto/OpenSslErrorScope.h"

namespace orvil::crypto::library {

OSSL_LIB_CTX* withDefaultProvider() {
    // Never destroyed: workers may still encrypt while the process ends.
    //
    // The context's random generator is the hash DRBG over SHA-256 rather than OpenSSL's usual
    // AES-256 counter DRBG: both are approved generators, and this one needs only the digests,
    // which MD5 has already made OpenSSL build here, where the counter DRBG's cipher fetch would
    // build every cipher of the default provider at the first RSA padding.
    static OSSL_LIB_CTX* const context = [] {
        OpenSslErrorScope errors;
        OSSL_LIB_CTX* ours = OSSL_LIB_CTX_new();
        if (ours != nullptr) {
            // Should loading fail, the fetches fail and say so.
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

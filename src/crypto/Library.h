#pragma once
// The OpenSSL library context our MD5, RSA and random bytes run in (internal to this library).
//
// A context of our own, so that the random generator setting below stays away from OpenSSL's
// default context, which libcurl's TLS uses. DES needs no context: it runs on libcrypto's own
// block functions (DesMgr.cpp).

#include <openssl/evp.h>

namespace orvil::crypto::library {

// The context, made with the default provider loaded once per process and never released; null
// (OpenSSL cannot make one) falls back to OpenSSL's default context.
OSSL_LIB_CTX* withDefaultProvider();

// MD5 of our context, fetched once; null when it cannot be had.
const EVP_MD* md5();

}  // namespace orvil::crypto::library

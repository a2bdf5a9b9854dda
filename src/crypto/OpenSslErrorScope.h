#pragma once
// Internal to this library.

#include <openssl/err.h>

namespace orvil::crypto {

// Errors our OpenSSL calls leave on the per-thread error queue must not reach the next user of
// the thread (libcurl reads that queue after a TLS failure): they are dropped at scope end.
class OpenSslErrorScope {
  public:
    OpenSslErrorScope() { ERR_set_mark(); }
    ~OpenSslErrorScope() { ERR_pop_to_mark(); }
    OpenSslErrorScope(const OpenSslErrorScope&) = delete;
    OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

}  // namespace orvil::crypto

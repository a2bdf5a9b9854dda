#pragma once
// What HTTPS trusts beside the system store (the PEM file of ORVIL_CA_FILE), and the words for a
// TLS exchange that failed.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/Expected.h"
#include "platform/http/HttpError.h"

namespace orvil::platform {

// The CA certificates of one PEM file, parsed once.
class TrustedAuthorities;

// Reads a PEM file of one or more CA certificates; fails, saying why, when it cannot be read or
// holds no certificate.
Expected<std::shared_ptr<const TrustedAuthorities>, std::string> loadTrustedAuthorities(
    const std::string& pemFile);

// From now on every HTTPS request trusts these authorities in addition to the system store
// (nullptr: the system store only). Requests already set up keep what they had.
void trustAdditionally(std::shared_ptr<const TrustedAuthorities> authorities);

// Checks the PEM file and trusts it beside the system store; an empty path trusts the system
// store only. The reason, naming the file, when it cannot be used.
Expected<void, std::string> trustCaFile(const std::string& pemFile);

// The authorities trusted beside the system store now (nullptr: none).
std::shared_ptr<const TrustedAuthorities> additionalTrust();
// Adds them to an OpenSSL store, for a client other than this one (the stand-in's own requests).
void addTrustedAuthorities(const TrustedAuthorities& authorities, X509_STORE* store);

// Tests put a bundle of their own in the place of the system store (nullopt: the real one again).
void setSystemTrustForTesting(std::optional<std::string> caBundle);

namespace detail {

// What one transfer trusts, taken when it is set up.
struct TlsTrust {
    std::shared_ptr<const TrustedAuthorities> additional;
    std::optional<std::string> systemBundle;  // set only by tests
};
TlsTrust currentTrust();
// Sets the easy handle up to trust `trust` (which must outlive the transfer).
void applyTrust(CURL* easy, const TlsTrust& trust);

// The HTTP client's error for a failed TLS exchange, its reason in words with the host: unknown
// CA, name mismatch, expired, not yet valid, or handshake failure. Other failures unchanged.
HttpError withTlsReason(HttpError error, CURL* easy, CURLcode rc, const char* curlMessage);

}  // namespace detail

}  // namespace orvil::platform

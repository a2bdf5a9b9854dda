#pragma once
// What HTTPS trusts beside the system store: the CA certificates of a PEM file (ORVIL_CA_FILE).

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/Expected.h"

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

}  // namespace orvil::platform

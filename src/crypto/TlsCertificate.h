#pragma once
// Keys and X.509 certificates for serving HTTPS: a self-signed certificate for a local server,
// or a small authority and the certificates it signs.

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/Expected.h"

namespace orvil::crypto {

// A certificate and its private key, both PEM.
struct PemCertificate {
    std::string certificate;
    std::string privateKey;
};

struct CertificateRequest {
    std::string commonName;
    // Subject alternative names: each an IP address (v4 or v6) or a DNS name.
    std::vector<std::string> names;
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
    // An authority signs certificates; a server certificate does not.
    bool authority = false;
};

// A fresh P-256 key and a certificate for it, signed by `issuer` or, without one, by the key
// itself.
platform::Expected<PemCertificate, std::string> issueCertificate(
    const CertificateRequest& request, const PemCertificate* issuer = nullptr);

}  // namespace orvil::crypto

/*
 * Makes X.509 certificates with OpenSSL: each call generates a new P-256 key, builds a version 3
 * certificate around it, signs it and returns both as PEM text. An issuer's PEM pair, when given,
 * is parsed first and supplies the signing key, the issuer name and the authority key identifier;
 * otherwise the new certificate and key fill those roles themselves. The order of steps matters,
 * because later fields are computed from earlier ones and the signature covers them all.
 */
#include "crypto/TlsCertificate.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "crypto/OpenSslErrorScope.h"
#include "crypto/OpenSslFree.h"

namespace orvil::crypto {

namespace {

using Key = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out here, before the
// BIO is freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Chooses between the IP: and DNS: prefixes below. The buffer's 16 bytes fit an IPv6 address, the
// larger of the two results; only the success of the parse is used.
bool isIpAddress(const std::string& name) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// The context hands OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from them.
bool addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return false;
    // X509_add_ext stores its own copy, appended at the end for -1, so the extension is freed here
    // whether or not it was added.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

long secondsFromNow(std::chrono::system_clock::time_point at) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(at - std::chrono::system_clock::now())
            .count());
}

}  // namespace

platform::Expected<PemCertificate, std::string> issueCertificate(const CertificateRequest& request,
                                                                 const PemCertificate* issuer) {
    OpenSslErrorScope errors;
    auto fail = [](const char* what) {
        return platform::Unexpected(std::string("cannot make the certificate: ") + what);
    };
    Key key(EVP_EC_gen("P-256"));
    if (!key) return fail("no P-256 key");

    Key issuerKey;
    Certificate issuerCertificate;
    if (issuer) {
        Bio keyBio(BIO_new_mem_buf(issuer->privateKey.data(),
                                   static_cast<int>(issuer->privateKey.size())));
        Bio certificateBio(BIO_new_mem_buf(issuer->certificate.data(),
                                           static_cast<int>(issuer->certificate.size())));
        if (keyBio)
            issuerKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        if (certificateBio)
            issuerCertificate.reset(
                PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
        if (!issuerKey || !issuerCertificate) return fail("the issuer is not a PEM pair");
    }

    Certificate certificate(X509_new());
    if (!certificate) return fail("out of memory");
    X509* c = certificate.get();
    // The encoded version counts from zero: 2 means v3, which extensions require.
    X509_set_version(c, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return fail("no random serial");
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // The number is written into the serial object the certificate already owns. BN_free accepts
    // null, so one branch serves both failures.
    if (number == nullptr || BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c)) == nullptr) {
        BN_free(number);
        return fail("no serial");
    }
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(c), secondsFromNow(request.notBefore));
    X509_gmtime_adj(X509_getm_notAfter(c), secondsFromNow(request.notAfter));
    X509_set_pubkey(c, key.get());
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                               -1, -1, 0);
    // When self-signed, the signer is the certificate itself, so its subject must be filled in
    // before it is copied as the issuer name.
    X509* signer = issuerCertificate ? issuerCertificate.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));

    std::string alternativeNames;
    for (const auto& name : request.names) {
        if (!alternativeNames.empty()) alternativeNames += ",";
        alternativeNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    // The subject key identifier hashes the public key, which therefore has to be set already. It
    // also goes in before the authority key identifier, which a self-signed certificate takes from
    // it.
    const bool extended =
        addExtension(c, signer, NID_basic_constraints,
                     request.authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
        addExtension(
            c, signer, NID_key_usage,
            request.authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
        addExtension(c, signer, NID_subject_key_identifier, "hash") &&
        addExtension(c, signer, NID_authority_key_identifier, "keyid:always") &&
        (request.authority || addExtension(c, signer, NID_ext_key_usage, "serverAuth")) &&
        (alternativeNames.empty() ||
         addExtension(c, signer, NID_subject_alt_name, alternativeNames));
    if (!extended) return fail("an extension was refused");
    // Signing comes last: a field changed afterwards would no longer match the signature.
    if (X509_sign(c, issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) == 0)
        return fail("signing failed");

    Bio certificateOut(BIO_new(BIO_s_mem()));
    Bio keyOut(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the key PEM needs no passphrase and the result can serve as an
    // issuer in a later call.
    if (!certificateOut || !keyOut || PEM_write_bio_X509(certificateOut.get(), c) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1)
        return fail("cannot write PEM");
    return PemCertificate{bioText(certificateOut.get()), bioText(keyOut.get())};
}

}  // namespace orvil::crypto

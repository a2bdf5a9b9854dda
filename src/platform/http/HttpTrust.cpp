#include "platform/http/HttpTrust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/http/HttpTransfer.h"

namespace orvil::platform {

class TrustedAuthorities {
  public:
    explicit TrustedAuthorities(std::vector<X509*> certificates)
        : certificates_(std::move(certificates)) {}
    ~TrustedAuthorities() {
        for (X509* c : certificates_) X509_free(c);
    }
    TrustedAuthorities(const TrustedAuthorities&) = delete;
    TrustedAuthorities& operator=(const TrustedAuthorities&) = delete;

    // Adds them to the store the handshake verifies against. libcurl may keep that store for
    // later connections of the session; a certificate already in it is not added twice.
    void addTo(X509_STORE* store) const {
        for (X509* c : certificates_) X509_STORE_add_cert(store, c);
        ERR_clear_error();  // a duplicate leaves an error in the queue that nobody should read
    }

  private:
    std::vector<X509*> certificates_;
};

namespace {

// Far more than any bundle of authorities (the system's own is some 200 kB).
constexpr off_t kLargestCaFile = 16 * 1024 * 1024;

Mutex gTrustMutex;
std::shared_ptr<const TrustedAuthorities> gAdditional ORVIL_GUARDED_BY(gTrustMutex);
std::optional<std::string> gSystemBundle ORVIL_GUARDED_BY(gTrustMutex);

CURLcode onSslContext(CURL*, void* context, void* data) {
    const auto* authorities = static_cast<const TrustedAuthorities*>(data);
    authorities->addTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context)));
    return CURLE_OK;
}

// The host of the URL libcurl last spoke to, for the words of a failure.
std::string hostOf(CURL* easy) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    std::string host = "the server";
    if (url == nullptr) return host;
    if (CURLU* parsed = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
        curl_url_cleanup(parsed);
    }
    return host;
}

bool isVerificationFailure(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION;
}

bool isHandshakeFailure(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

std::string verificationReason(long verifyResult, const std::string& host,
                               const std::string& curlMessage) {
    // libcurl checks the name itself once the chain is good, and leaves the chain's result
    // (none, or "unspecified") with only its own message saying so.
    const bool nameRefused = curlMessage.find("target host name") != std::string::npos;
    if (nameRefused && (verifyResult == X509_V_OK || verifyResult == X509_V_ERR_UNSPECIFIED))
        return "name mismatch: the certificate " + host + " presented is for another name";
    switch (verifyResult) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "unknown CA: the certificate of " + host +
                   " is not issued by an authority this system trusts (ORVIL_CA_FILE can add "
                   "one)";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "expired: the certificate of " + host + " has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "not yet valid: the certificate of " + host + " is not valid yet";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "name mismatch: the certificate " + host + " presented is for another name";
        default:
            return "certificate refused: the certificate of " + host + " (" +
                   (curlMessage.empty() ? X509_verify_cert_error_string(verifyResult)
                                        : curlMessage) +
                   ")";
    }
}

}  // namespace

Expected<std::shared_ptr<const TrustedAuthorities>, std::string> loadTrustedAuthorities(
    const std::string& pemFile) {
    // Opened without waiting, and checked: a pipe or a device named by mistake would wait for a
    // writer, or be read for ever.
    const int fd = ::open(pemFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Unexpected("cannot read " + pemFile + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestCaFile) {
        ::close(fd);
        return Unexpected(
            pemFile + " is not a PEM file of CA certificates (a regular file of at most 16 MB)");
    }
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return Unexpected("cannot read " + pemFile + ": " + std::strerror(errno));
    }
    std::vector<X509*> certificates;
    ERR_clear_error();
    while (X509* c = PEM_read_X509(file, nullptr, nullptr, nullptr)) certificates.push_back(c);
    std::fclose(file);
    // The read that ends the loop leaves "no start line" at the end of the file; anything else is
    // a block that does not decode, and the certificates after it would be left out unseen.
    const unsigned long ended = ERR_peek_last_error();
    ERR_clear_error();
    const bool atEnd =
        ERR_GET_LIB(ended) == ERR_LIB_PEM && ERR_GET_REASON(ended) == PEM_R_NO_START_LINE;
    if (!atEnd) {
        for (X509* c : certificates) X509_free(c);
        return Unexpected(pemFile + " holds a certificate block that cannot be read (after " +
                          std::to_string(certificates.size()) + " good ones)");
    }
    if (certificates.empty())
        return Unexpected(pemFile + " holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")");
    return std::shared_ptr<const TrustedAuthorities>(
        std::make_shared<const TrustedAuthorities>(std::move(certificates)));
}

void trustAdditionally(std::shared_ptr<const TrustedAuthorities> authorities) {
    MutexLock lock(gTrustMutex);
    gAdditional = std::move(authorities);
}

Expected<void, std::string> trustCaFile(const std::string& pemFile) {
    if (pemFile.empty()) {
        trustAdditionally(nullptr);
        return {};
    }
    auto loaded = loadTrustedAuthorities(pemFile);
    if (!loaded) return Unexpected(std::move(loaded).error());
    trustAdditionally(std::move(*loaded));
    return {};
}

std::shared_ptr<const TrustedAuthorities> additionalTrust() {
    MutexLock lock(gTrustMutex);
    return gAdditional;
}

void addTrustedAuthorities(const TrustedAuthorities& authorities, X509_STORE* store) {
    authorities.addTo(store);
}

void setSystemTrustForTesting(std::optional<std::string> caBundle) {
    MutexLock lock(gTrustMutex);
    gSystemBundle = std::move(caBundle);
}

namespace detail {

TlsTrust currentTrust() {
    MutexLock lock(gTrustMutex);
    return TlsTrust{gAdditional, gSystemBundle};
}

void applyTrust(CURL* easy, const TlsTrust& trust) {
    // Verification stays on whatever is trusted; only the set of authorities grows.
    if (trust.systemBundle) curl_easy_setopt(easy, CURLOPT_CAINFO, trust.systemBundle->c_str());
    if (trust.additional) {
        // CURLOPT_CAINFO would replace the system store: the file's authorities are added to
        // the store libcurl has loaded instead.
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust.additional.get());
    }
}

HttpError withTlsReason(HttpError error, CURL* easy, CURLcode rc, const char* curlMessage) {
    if (isVerificationFailure(rc)) {
        long verifyResult = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        error.failureReason =
            verificationReason(verifyResult, hostOf(easy), curlMessage ? curlMessage : "");
    } else if (isHandshakeFailure(rc)) {
        error.failureReason = "handshake failure with " + hostOf(easy);
        if (curlMessage != nullptr && *curlMessage != '\0')
            error.failureReason += std::string(" (") + curlMessage + ")";
    }
    return error;
}

}  // namespace detail

}  // namespace orvil::platform

#pragma once
// An HTTPS server on 127.0.0.1 and an ephemeral port with certificates made at test time, which
// counts the TLS handshakes it completes. Header-only: only test executables that link
// PkgConfig::HTTPLIB and orvil_crypto include it.

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/TlsCertificate.h"

namespace orvil::testing {

// A certificate made now: valid from an hour ago for `days` days (negative: expired that long
// ago), for `names`, signed by `issuer` (self-signed without one).
inline crypto::PemCertificate makeCertificate(const std::string& commonName,
                                              std::vector<std::string> names, bool authority,
                                              const crypto::PemCertificate* issuer = nullptr,
                                              int days = 30) {
    const auto now = std::chrono::system_clock::now();
    crypto::CertificateRequest request;
    request.commonName = commonName;
    request.names = std::move(names);
    request.authority = authority;
    request.notBefore = days > 0 ? now - std::chrono::hours(1) : now - std::chrono::hours(24 * 60);
    request.notAfter = now + std::chrono::hours(24) * days;
    auto made = crypto::issueCertificate(request, issuer);
    if (!made) throw std::runtime_error(made.error());
    return *made;
}

// A test authority and a certificate it signs for 127.0.0.1 and localhost.
struct TestPki {
    crypto::PemCertificate authority = makeCertificate("Orvil Test CA", {}, true);
    crypto::PemCertificate server =
        makeCertificate("127.0.0.1", {"127.0.0.1", "localhost"}, false, &authority);
};

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class TlsLoopbackServer {
  public:
    // Register handlers through operator-> first, then start().
    explicit TlsLoopbackServer(const crypto::PemCertificate& identity)
        : server_([this, identity](SSL_CTX& context) { return setUp(context, identity); }) {
        server_.set_tcp_nodelay(true);
        // Connections stay open as a production server keeps them: the handshakes counted are
        // the ones the client chose to make.
        server_.set_keep_alive_max_count(1000);
        server_.set_keep_alive_timeout(5);
        port_ = server_.bind_to_any_port("127.0.0.1");
    }
    ~TlsLoopbackServer() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    TlsLoopbackServer(const TlsLoopbackServer&) = delete;
    TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

    httplib::Server* operator->() { return &server_; }

    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    // Handshakes completed so far.
    int handshakes() const { return handshakes_.load(); }

  private:
    static void onInfo(const SSL* ssl, int where, int) {
        if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
        auto* self = static_cast<TlsLoopbackServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (self) ++self->handshakes_;
    }

    bool setUp(SSL_CTX& context, const crypto::PemCertificate& identity) {
        BIO* certificate = BIO_new_mem_buf(identity.certificate.data(),
                                           static_cast<int>(identity.certificate.size()));
        BIO* key = BIO_new_mem_buf(identity.privateKey.data(),
                                   static_cast<int>(identity.privateKey.size()));
        X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        const bool ok = x509 && pkey && SSL_CTX_use_certificate(&context, x509) == 1 &&
                        SSL_CTX_use_PrivateKey(&context, pkey) == 1;
        X509_free(x509);
        EVP_PKEY_free(pkey);
        BIO_free(certificate);
        BIO_free(key);
        SSL_CTX_set_app_data(&context, this);
        SSL_CTX_set_info_callback(&context, onInfo);
        return ok;
    }

    std::atomic<int> handshakes_{0};
    httplib::SSLServer server_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace orvil::testing

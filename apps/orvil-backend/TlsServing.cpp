#include "TlsServing.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "RsaKeyPair.h"
#include "crypto/TlsCertificate.h"
#include "platform/base/FileDescriptor.h"
#include "platform/http/HttpTrust.h"

namespace orvil::backend {

namespace fs = std::filesystem;

namespace {

// Long enough that a developer's stand-in does not expire under them, short enough that no
// client refuses it for its lifetime alone.
constexpr auto kSelfSignedLifetime = std::chrono::hours(24 * 397);

// Why OpenSSL refused the last call, for a message.
std::string openSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Whether the PEM certificate at `path` can be read and is valid now.
platform::Expected<void, std::string> checkCertificate(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return platform::Unexpected("cannot read " + path.string());
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (certificate == nullptr) {
        ERR_clear_error();
        return platform::Unexpected(path.string() + " holds no PEM certificate");
    }
    const bool expired = X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0;
    X509_free(certificate);
    if (expired) return platform::Unexpected(path.string() + " has expired");
    return {};
}

// Whether the kept key at `path` is still this user's secret: a file another account can read,
// or could have put there, is not.
platform::Expected<void, std::string> checkPrivateKey(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return platform::Unexpected("cannot read " + path.string());
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return platform::Unexpected(path.string() +
                                    " is not a private file of this user's (mode 0600, no link)");
    return {};
}

void countHandshake(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    if (auto* count = static_cast<std::atomic<long>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))))
        ++*count;
}

}  // namespace

platform::Expected<TlsFiles, std::string> selfSignedTls(const fs::path& dataDir, bool& made) {
    made = false;
    const fs::path folder = dataDir / "tls";
    TlsFiles files{folder / "cert.pem", folder / "key.pem"};
    std::error_code error;
    // The data folder is private (it holds the key pairs) even when this makes it first.
    if (!fs::exists(dataDir, error)) {
        fs::create_directories(dataDir, error);
        fs::permissions(dataDir, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    fs::create_directory(folder, error);
    if (error)
        return platform::Unexpected("cannot create " + folder.string() + ": " + error.message());
    const platform::FileDescriptor held(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0 || st.st_uid != ::getuid())
        return platform::Unexpected(folder.string() + " is not a folder of this user's");
    ::fchmod(held.get(), 0700);
    // Two starts at once would each write a pair and keep one's certificate beside the other's
    // key: the first makes it, the second waits and keeps it.
    while (::flock(held.get(), LOCK_EX) != 0 && errno == EINTR) {
    }

    const std::string renew = " (remove " + folder.string() + " to have a new one made)";
    if (fs::exists(files.certificateChain, error) && fs::exists(files.privateKey, error)) {
        if (auto usable = checkPrivateKey(files.privateKey); !usable)
            return platform::Unexpected(usable.error() + renew);
        if (auto usable = checkCertificate(files.certificateChain); !usable)
            return platform::Unexpected(usable.error() + renew);
        return files;
    }
    const auto now = std::chrono::system_clock::now();
    crypto::CertificateRequest request;
    request.commonName = "orvil-backend on 127.0.0.1";
    request.names = {"127.0.0.1", "localhost"};
    // A little in the past, so a client whose clock is slightly behind still accepts it.
    request.notBefore = now - std::chrono::hours(1);
    request.notAfter = now + kSelfSignedLifetime;
    auto pair = crypto::issueCertificate(request);
    if (!pair) return platform::Unexpected(std::move(pair).error());
    // The key first: a certificate is only ever kept beside its own key.
    if (auto written = writePrivateFile(files.privateKey, pair->privateKey); !written)
        return platform::Unexpected(written.error());
    if (auto written = writePrivateFile(files.certificateChain, pair->certificate); !written)
        return platform::Unexpected(written.error());
    made = true;
    return files;
}

platform::Expected<std::unique_ptr<httplib::Server>, std::string> makeTlsServer(
    const TlsFiles& files, std::atomic<long>& handshakes) {
    std::string problem;
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
        SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        SSL_CTX_set_app_data(&context, &handshakes);
        SSL_CTX_set_info_callback(&context, countHandshake);
        if (SSL_CTX_use_certificate_chain_file(&context, files.certificateChain.c_str()) != 1) {
            problem = "cannot use the certificate chain " + files.certificateChain.string() + ": " +
                      openSslReason();
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(&context, files.privateKey.c_str(), SSL_FILETYPE_PEM) !=
            1) {
            problem = "cannot use the private key " + files.privateKey.string() + " for " +
                      files.certificateChain.string() + ": " + openSslReason();
            return false;
        }
        if (SSL_CTX_check_private_key(&context) != 1) {
            problem =
                files.privateKey.string() + " is not the key of " + files.certificateChain.string();
            ERR_clear_error();
            return false;
        }
        return true;
    });
    if (!server->is_valid())
        return platform::Unexpected(problem.empty() ? "cannot set TLS up" : problem);
    return std::unique_ptr<httplib::Server>(std::move(server));
}

void trustConfiguredAuthorities(httplib::Client& client, const std::string& schemeHostPort) {
    if (schemeHostPort.rfind("https://", 0) != 0) return;
    client.enable_server_certificate_verification(true);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return;  // the client then loads the system store alone
    X509_STORE_set_default_paths(store);
    if (auto authorities = platform::additionalTrust())
        platform::addTrustedAuthorities(*authorities, store);
    ERR_clear_error();
    client.set_ca_cert_store(store);  // the client's TLS context owns it from here
}

}  // namespace orvil::backend

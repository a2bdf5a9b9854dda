#pragma once
// orvil-backend: a local stand-in for the maker's chat backend, analytics server and push-report
// server, judging every request as strictly as the real ones and showing, decoded, what arrived.
//
// In-process use (tests):
//
//   orvil::backend::Backend::Options options;
//   options.dataDir = tempDir;                  // the RSA key pair lives here
//   orvil::backend::Backend backend(options);
//   auto port = backend.start();                // 127.0.0.1, ephemeral port, or the reason
//                                               // (options.tls: HTTPS on a certificate)
//   setenv("ORVIL_CHAT_PUBLIC_KEY", backend.publicKeyBase64().c_str(), 1);
//   ... point the clients at backend.baseUrl() ...
//   backend.scriptFault(Fault::answer(Endpoint::chatgpt, 500, "<html>", "text/html"));
//   nlohmann::json seen = backend.inspect();    // what arrived, decoded (see InspectLog.h)
//   backend.stop();                             // also done by the destructor
//
// Routes (paths from the base URL root):
//   POST /v5/getUuid, POST /v5/chatgpt, POST /v5/downLoad/<reply id>,
//   POST /kelmoAnalytics/1.0.1/clientEvent/eventDataReport.html?osType=2,
//   POST /kelmoPush/1.0.1/pushClient/pushDataReport.html?osType=2,
//   GET /media/<file> (with Options::mediaDir),
//   GET|DELETE /inspect, GET|POST|DELETE /admin/faults, POST /admin/push (loopback clients
//   only; the last sends an encrypted Web Push message to a subscription's push service).
// Protocol answers are HTTP 200 with the outcome in the JSON body, as the clients judge bodies
// only; HTTP errors are left for what is not the protocol (404, 413, 403, 500).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "AnswerEngine.h"
#include "FaultScript.h"
#include "platform/base/Expected.h"

namespace orvil::backend {

// A PEM certificate chain and its private key, as files.
struct TlsFiles {
    std::filesystem::path certificateChain;
    std::filesystem::path privateKey;
};

// The self-signed certificate for 127.0.0.1 and localhost in <dataDir>/tls/ (cert.pem, and
// key.pem with mode 0600), made on first use and kept; `made` says whether it was made now.
// Fails when the folder cannot be used or the kept certificate has expired.
platform::Expected<TlsFiles, std::string> selfSignedTls(const std::filesystem::path& dataDir,
                                                        bool& made);

class Backend {
  public:
    struct Options {
        // Holds the RSA key pair and the push sender's VAPID key (created on first start).
        std::filesystem::path dataDir;
        // The only "appId" getUuid accepts.
        std::string productCode = "KM500";
        // The DES key phrase shared with the clients.
        std::string desKeyPhrase = "840927kqv";
        // Questions containing one of these get code 300; answers containing one become
        // "errorType=300". Compared without case for ASCII letters.
        std::vector<std::string> filterWords;
        // Serves its files under /media/.
        std::optional<std::filesystem::path> mediaDir;
        // Appends every /inspect entry as a JSON line.
        std::optional<std::filesystem::path> logFile;
        // Polls a reply needs before it is ready (1: ready at the first poll).
        int pollsUntilReady = 1;
        // A uId is accepted while at most this many whole minutes have passed since it was
        // handed out (the clients' own rule), so it is refused from minute 21 on.
        int uIdValidMinutes = 20;
        // Start without the identifiers a previous run issued (kept in dataDir), so that the
        // clients' stored ones get code 1001.
        bool forgetIdentifiers = false;
        // Forward questions to an OpenAI-compatible server instead of the echo engine.
        std::optional<OpenAiOptions> openai;
        // start() refuses a host that is not a loopback address unless this is set.
        bool allowRemote = false;
        // Largest request body accepted (larger ones get HTTP 413).
        std::size_t maxBodyBytes = 4 * 1024 * 1024;
        // How long an idle kept-alive connection is held open (whole seconds, at least 1).
        int keepAliveSeconds = 5;
        // Requests served on one kept-alive connection before it is closed (the library's own
        // default of 5 would make a client reconnect every few requests, which no production
        // server does).
        std::size_t keepAliveMaxRequests = 1000;
        // Each /inspect list keeps this many entries.
        std::size_t inspectLimit = 1000;
        // A line on stderr for every refused request.
        bool logRejections = true;
        // Serve HTTPS with this certificate chain and key instead of plain HTTP.
        std::optional<TlsFiles> tls;
    };

    explicit Backend(Options options);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Loads or creates the key pair in dataDir (start() does it too). The reason on failure.
    platform::Expected<void, std::string> loadKeys();

    // Listens on host:port (0: an ephemeral port) on a thread of its own; gives the bound port,
    // or the reason it cannot listen ("port N is in use" when another server holds it: the port
    // is never shared). Ignores SIGPIPE for the process.
    platform::Expected<int, std::string> start(const std::string& host = "127.0.0.1", int port = 0);
    // Stops listening, ends kept-alive connections, delays and forwarding, and joins.
    void stop();
    // "http://127.0.0.1:<port>/" once started ("https://" with Options::tls).
    std::string baseUrl() const;

    // TLS handshakes the HTTPS server has completed (0 over plain HTTP): each is a connection a
    // client did not reuse.
    long tlsHandshakes() const;

    // One line of Base64 DER SubjectPublicKeyInfo, the form of ORVIL_CHAT_PUBLIC_KEY; empty
    // before the keys are loaded.
    std::string publicKeyBase64() const;

    // The push sender's VAPID public key (base64url of the P-256 point), the key a push service
    // may be told to expect; empty before the keys are loaded.
    std::string vapidPublicKey() const;

    // What arrived, decoded (layout in InspectLog.h).
    nlohmann::json inspect() const;
    void clearInspect();

    // The same as POST /admin/faults.
    void scriptFault(Fault fault);
    void clearFaults();
    nlohmann::json pendingFaults() const;

    // The clock for uId issue and expiry and for entry times; nullptr restores the system clock.
    void setClock(std::function<std::chrono::system_clock::time_point()> clock);

    // Defined in BackendImpl.h, for the backend's own files and the tests that drive a handler
    // without a socket.
    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvil::backend

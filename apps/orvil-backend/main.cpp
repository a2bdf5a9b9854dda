// orvil-backend: runs the local stand-in servers until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "Backend.h"
#include "RsaKeyPair.h"
#include "common/CommandLine.h"
#include "common/ProcessStart.h"
#include "common/ProgramVersion.h"
#include "platform/http/HttpTrust.h"
#include "platform/storage/Config.h"

namespace {

using orvil::backend::Backend;
namespace config = orvil::platform::config;
namespace fs = std::filesystem;

// Statuses beyond 0 and 1: bad usage, as getopt tools say it, and a setting that cannot work.
constexpr int kUsageStatus = 2;
constexpr int kSettingsStatus = 3;

// Where the key pair is kept unless --data says otherwise: the state folder, as the packaged
// user unit has it ($XDG_STATE_HOME, else ~/.local/state, then orvil/backend). Empty when there
// is no home to put it in.
fs::path defaultDataFolder() {
    // A relative XDG_STATE_HOME is invalid and ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return fs::path(state) / "orvil" / "backend";
    auto home = config::userHome();
    if (!home) return {};
    return *home / ".local" / "state" / "orvil" / "backend";
}

std::vector<std::string> readWordFile(const std::string& path, bool& ok) {
    std::vector<std::string> words;
    std::ifstream in(path);
    ok = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) words.push_back(line);
    }
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    orvil::programs::keepStandardDescriptorsOpen();
    orvil::programs::ignoreBrokenPipes();
    Backend::Options options;
    options.dataDir = defaultDataFolder();
    options.productCode = config::value(config::kProductCode);
    options.desKeyPhrase = config::value(config::kDesKeyPhrase);

    std::string host = "127.0.0.1";
    int port = 8790;
    std::string dataDir = options.dataDir.string();
    std::string mediaDir, logFile, wordFile, openaiUrl;
    orvil::backend::OpenAiOptions openai;
    int modelTimeout = static_cast<int>(openai.timeout.count());
    std::int64_t maxBodyBytes = static_cast<std::int64_t>(options.maxBodyBytes);
    bool printPublicKey = false;
    std::string tlsCert, tlsKey;
    bool tlsSelfSigned = false;

    CLI::App app{
        "orvil-backend: a local stand-in for the chat backend, the analytics server and the "
        "push-report server.\n"
        "Judges every request as the real servers would and shows what arrived at GET /inspect.\n"
        "The DES key phrase comes from ORVIL_DES_KEY_PHRASE (default 840927kqv), the accepted "
        "appId from ORVIL_PRODUCT_CODE (default KM500): the built-in default, then the file "
        "$XDG_CONFIG_HOME/orvil/orvil.conf (else ~/.config/orvil/orvil.conf), then the "
        "environment, which wins. Under systemd the program sees the file only. A bad setting "
        "stops it with status 3.",
        "orvil-backend"};
    orvil::programs::addVersionFlag(app, "orvil-backend");
    app.add_option("--host", host, "Address to listen on (loopback unless --allow-remote)")
        ->capture_default_str();
    app.add_option("--port", port, "Port to listen on (0: any free port)")
        ->capture_default_str()
        ->check(orvil::programs::wholeNumberFrom(0, 65535));
    app.add_option("--data", dataDir,
                   "Folder of the RSA key pair, created on first start (default: "
                   "$XDG_STATE_HOME/orvil/backend, else ~/.local/state/orvil/backend)")
        ->capture_default_str();
    app.add_flag("--print-public-key", printPublicKey,
                 "Print the public key (the value of ORVIL_CHAT_PUBLIC_KEY) kept in the data "
                 "folder and exit; makes no key pair");
    app.add_option("--product-code", options.productCode, "The appId getUuid accepts")
        ->capture_default_str();
    app.add_option("--filter-word", options.filterWords,
                   "A word the content filter refuses in questions and answers (repeatable)");
    app.add_option("--filter-words-file", wordFile, "A file of filter words, one a line")
        ->check(CLI::ExistingFile);
    app.add_option("--media", mediaDir, "Serve the files of this folder under /media/")
        ->check(CLI::ExistingDirectory);
    app.add_option("--log", logFile, "Append every /inspect entry to this file as a JSON line");
    app.add_option("--polls-until-ready", options.pollsUntilReady,
                   "Polls an answer needs before it is ready")
        ->capture_default_str()
        ->check(orvil::programs::wholeNumberFrom(1, 100000));
    app.add_option(
        "--openai-base-url", openaiUrl,
        "Forward questions to this OpenAI-compatible server (e.g. http://127.0.0.1:8080/v1)");
    app.add_option("--model", openai.model, "Model name sent to that server")
        ->capture_default_str();
    app.add_option("--api-key-env", openai.apiKeyEnv,
                   "Environment variable holding that server's API key")
        ->capture_default_str();
    app.add_option("--model-timeout", modelTimeout, "Seconds to wait for that server")
        ->capture_default_str()
        ->check(orvil::programs::wholeNumberFrom(1, 3600));
    app.add_option("--max-body-bytes", maxBodyBytes, "Largest request body accepted")
        ->capture_default_str()
        ->check(orvil::programs::wholeNumberFrom(1, std::int64_t{1} << 30));
    auto* certOption =
        app.add_option("--tls-cert", tlsCert,
                       "Serve HTTPS with this PEM certificate chain (server certificate first)")
            ->check(CLI::ExistingFile);
    auto* keyOption = app.add_option("--tls-key", tlsKey, "The PEM private key of --tls-cert")
                          ->check(CLI::ExistingFile);
    certOption->needs(keyOption);
    keyOption->needs(certOption);
    app.add_flag("--tls-self-signed", tlsSelfSigned,
                 "Serve HTTPS with a certificate for 127.0.0.1 and localhost, made once in "
                 "<data>/tls/ (clients trust it with ORVIL_CA_FILE=<data>/tls/cert.pem)")
        ->excludes(certOption)
        ->excludes(keyOption);
    app.add_flag("--forget-identifiers", options.forgetIdentifiers,
                 "Start without the service user identifiers issued before (kept in the data "
                 "folder), so that the clients' stored ones get code 1001");
    app.add_flag(
        "--allow-remote", options.allowRemote,
        "Allow listening on a non-loopback address (admin and /inspect stay loopback-only)");
    if (auto status = orvil::programs::parseCommandLine(app, argc, argv, kUsageStatus))
        return *status;
    // Every setting, and the CA file its own HTTPS requests trust beside the system store (push
    // sends, model forwarding).
    if (auto settings = config::validateSettings(); !settings) {
        std::fprintf(stderr, "orvil-backend: bad settings: %s\n", settings.error().c_str());
        return kSettingsStatus;
    }
    if (dataDir.empty()) {
        std::fprintf(stderr,
                     "orvil-backend: no folder for the key pair: give --data DIR (HOME is unset "
                     "and the password database has no home)\n");
        return kSettingsStatus;
    }
    // The folder is printed, so it is said in full.
    std::error_code ignored;
    options.dataDir = fs::absolute(dataDir, ignored);
    if (options.dataDir.empty()) options.dataDir = dataDir;
    options.maxBodyBytes = static_cast<std::size_t>(maxBodyBytes);
    if (!mediaDir.empty()) options.mediaDir = mediaDir;
    if (!logFile.empty()) options.logFile = logFile;
    if (!wordFile.empty()) {
        bool ok = false;
        auto words = readWordFile(wordFile, ok);
        if (!ok) {
            std::fprintf(stderr, "orvil-backend: cannot read %s\n", wordFile.c_str());
            return 1;
        }
        options.filterWords.insert(options.filterWords.end(), words.begin(), words.end());
    }
    if (!openaiUrl.empty()) {
        if (!orvil::backend::ChatCompletionClient::splitBaseUrl(openaiUrl)) {
            std::fprintf(stderr, "orvil-backend: --openai-base-url must be an http(s) URL\n");
            return kUsageStatus;
        }
        openai.baseUrl = openaiUrl;
        openai.timeout = std::chrono::seconds(modelTimeout);
        options.openai = openai;
    }

    if (printPublicKey) {
        // Only a key the servers already hold is worth giving to the clients: a pair made here
        // would not be the one a running server decrypts with.
        auto keys = orvil::backend::RsaKeyPair::load(options.dataDir);
        if (!keys) {
            std::fprintf(stderr, "orvil-backend: %s\n", keys.error().c_str());
            return 1;
        }
        if (!*keys) {
            std::fprintf(stderr,
                         "orvil-backend: no key pair in %s: start orvil-backend once to make one, "
                         "or give the --data folder of the one that runs\n",
                         options.dataDir.c_str());
            return 1;
        }
        std::printf("%s\n", (*keys)->publicKeyBase64().c_str());
        return orvil::programs::finishOutput("orvil-backend", 0);
    }
    if (!tlsCert.empty()) options.tls = orvil::backend::TlsFiles{tlsCert, tlsKey};
    if (tlsSelfSigned) {
        bool made = false;
        auto files = orvil::backend::selfSignedTls(options.dataDir, made);
        if (!files) {
            std::fprintf(stderr, "orvil-backend: %s\n", files.error().c_str());
            return 1;
        }
        std::fprintf(stderr,
                     "orvil-backend: TLS certificate %s (%s); clients trust it with "
                     "ORVIL_CA_FILE=%s\n",
                     files->certificateChain.c_str(), made ? "made now" : "kept from before",
                     files->certificateChain.c_str());
        options.tls = std::move(*files);
    }
    Backend backend(options);
    if (auto keys = backend.loadKeys(); !keys) {
        std::fprintf(stderr, "orvil-backend: %s\n", keys.error().c_str());
        return 1;
    }

    // Every thread started from here on leaves SIGINT and SIGTERM to sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const auto started = backend.start(host, port);
    if (!started) {
        std::fprintf(stderr, "orvil-backend: %s\n", started.error().c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "orvil-backend: listening on %s\n"
                 "orvil-backend: data folder %s\n"
                 "orvil-backend: answers from %s\n"
                 "orvil-backend: ORVIL_CHAT_PUBLIC_KEY=%s\n",
                 backend.baseUrl().c_str(), options.dataDir.c_str(),
                 options.openai ? options.openai->baseUrl.c_str() : "the built-in echo engine",
                 backend.publicKeyBase64().c_str());

    int received = 0;
    sigwait(&signals, &received);
    std::fprintf(stderr, "orvil-backend: stopping (signal %d)\n", received);
    backend.stop();
    return 0;
}

#pragma once
// HTTPS for orvil-backend, inside the library: the server on a certificate, and what its own
// HTTPS requests (push sends, model forwarding) trust.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "Backend.h"
#include "platform/base/Expected.h"

namespace orvil::backend {

// An HTTPS server on `files`, or why it cannot be made (a file unreadable, key and certificate
// not a pair). Each handshake it completes counts in `handshakes`, which must outlive it.
platform::Expected<std::unique_ptr<httplib::Server>, std::string> makeTlsServer(
    const TlsFiles& files, std::atomic<long>& handshakes);

// Makes an HTTPS client trust the system store and the authorities of ORVIL_CA_FILE together,
// verifying the server's certificate and name. Does nothing to a plain HTTP client.
void trustConfiguredAuthorities(httplib::Client& client, const std::string& schemeHostPort);

}  // namespace orvil::backend

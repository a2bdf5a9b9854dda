#pragma once
// What went wrong with a request orvil-backend made itself (the push sender, the model
// forwarder), in whole words: cpp-httplib's own names ("Connection", "Read") are too short to
// act on.

#include <httplib.h>

#include <string>

namespace orvil::backend {

inline std::string clientErrorText(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "the connection could not be made (nothing listens there, or it was refused)";
        case httplib::Error::ConnectionTimeout:
            return "the connection timed out";
        case httplib::Error::BindIPAddress:
            return "the local address could not be bound";
        case httplib::Error::Read:
            return "the answer could not be read (the connection broke or timed out)";
        case httplib::Error::Write:
            return "the request could not be sent (the connection broke or timed out)";
        case httplib::Error::ExceedRedirectCount:
            return "too many redirects";
        case httplib::Error::Canceled:
            return "the request was cancelled";
        case httplib::Error::SSLConnection:
            return "the TLS handshake failed";
        case httplib::Error::SSLLoadingCerts:
            return "the trusted certificates could not be loaded";
        case httplib::Error::SSLServerVerification:
            return "the server's certificate could not be verified";
        case httplib::Error::UnsupportedMultipartBoundaryChars:
            return "the multipart boundary has characters that cannot be used";
        case httplib::Error::Compression:
            return "the body could not be compressed or decompressed";
        default:
            return "an unknown error (" + httplib::to_string(error) + ")";
    }
}

}  // namespace orvil::backend

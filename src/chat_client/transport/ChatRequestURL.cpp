#include "chat_client/transport/ChatRequestURL.h"

#include <openssl/evp.h>

#include <cstdio>

namespace orvil::chat_client {

std::string ChatRequestURL::md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_digest(nullptr, "MD5", nullptr, text.data(), text.size(), digest, &length) != 1) {
        return {};
    }
    std::string hex;
    hex.reserve(length * 2);
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace orvil::chat_client

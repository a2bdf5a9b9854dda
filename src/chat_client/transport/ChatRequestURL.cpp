#include "chat_client/transport/ChatRequestURL.h"

#include "crypto/Codec.h"

namespace orvil::chat_client {

std::string ChatRequestURL::md5Hex(const std::string& text) {
    return crypto::md5Hex(text);
}

}  // namespace orvil::chat_client

#pragma once
// The digest used in request signatures.

#include <string>

namespace orvil::chat_client {

class ChatRequestURL {
  public:
    // MD5 of the text's UTF-8 bytes as 32 lowercase hexadecimal digits.
    static std::string md5Hex(const std::string& text);
};

}  // namespace orvil::chat_client

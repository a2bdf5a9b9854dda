#pragma once
// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks), MD5 and random bytes, shared
// by the RSA and DES helpers and their callers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvil::crypto {

std::string base64Encode(const std::vector<std::uint8_t>& bytes);
std::string base64Encode(const std::string& bytes);
// Decodes, skipping characters outside the alphabet; nothing when what remains does not decode
// (a "=" before the end, more than two of them, or a length that no encoding has).
std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text);

// MD5 of the bytes as 32 lowercase hexadecimal digits.
std::string md5Hex(const std::string& bytes);

// Fills the bytes from OpenSSL's generator; false when it cannot.
bool randomBytes(std::uint8_t* out, std::size_t size);

}  // namespace orvil::crypto

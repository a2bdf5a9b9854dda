#pragma once
// An imported RSA key, owned by the caller. The text-keyed helpers keep their own imported keys
// between calls instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvil::crypto {

using Bytes = std::vector<std::uint8_t>;

class RsaKeyRef;
struct RsaKeyRefDeleter {
    void operator()(RsaKeyRef* key) const;
};
using KeyRef = std::unique_ptr<RsaKeyRef, RsaKeyRefDeleter>;

// The key's block size B in bytes (the modulus length); 0 without a key.
std::size_t keyBlockSize(const KeyRef& key);

}  // namespace orvil::crypto

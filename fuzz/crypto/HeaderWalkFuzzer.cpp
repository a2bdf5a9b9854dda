// The two DER header walks on arbitrary bytes, and the import of what they leave.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/Codec.h"
#include "crypto/KelmoEncryptTool.h"

using orvil::crypto::Bytes;
using orvil::crypto::KelmoEncryptTool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes der(data, data + size);
    // The public walk leaves a tail of the input; the private walk a range inside it.
    if (const auto raw = KelmoEncryptTool::stripPublicKeyHeader(der)) {
        if (raw->size() >= size || !std::equal(raw->rbegin(), raw->rend(), der.rbegin()))
            std::abort();
    }
    if (const auto raw = KelmoEncryptTool::stripPrivateKeyHeader(der)) {
        if (!raw->empty() &&
            std::search(der.begin() + 24, der.end(), raw->begin(), raw->end()) == der.end()) {
            std::abort();
        }
    }
    const std::string text = orvil::crypto::base64Encode(der);
    KelmoEncryptTool::addPublicKey(text);
    KelmoEncryptTool::addPrivateKey(text);
    return 0;
}

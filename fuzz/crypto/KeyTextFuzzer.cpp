// Key text import: PEM markers, white space removal, lenient Base64, header walk, import.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/Codec.h"
#include "crypto/KelmoEncryptTool.h"

using orvil::crypto::Bytes;
using orvil::crypto::KelmoEncryptTool;
using orvil::crypto::keyBlockSize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    orvil::crypto::base64Decode(text);
    for (const bool isPrivate : {false, true}) {
        auto key = isPrivate ? KelmoEncryptTool::addPrivateKey(text)
                             : KelmoEncryptTool::addPublicKey(text);
        if (!key) continue;
        const std::size_t blockSize = keyBlockSize(key);
        const auto cipher =
            KelmoEncryptTool::encryptDataWithKeyRefIsSign(Bytes{'k'}, std::move(key), isPrivate);
        if (cipher && cipher->size() != blockSize) std::abort();
    }
    return 0;
}

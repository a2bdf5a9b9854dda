// A push's media URL, any bytes. The check never crashes, and what it lets through is an http or
// https URL of printable ASCII with a host, so nothing else reaches the downloader.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "notification_service/MediaUrlCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!orvil::notification::isFetchableUrl(text)) return 0;
    std::string lower;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) std::abort();
        lower += static_cast<char>(std::tolower(c));
    }
    const bool http = lower.rfind("http://", 0) == 0;
    const bool https = lower.rfind("https://", 0) == 0;
    if (!http && !https) std::abort();
    if (text.size() <= (http ? 7u : 8u)) std::abort();  // a host follows the scheme
    return 0;
}

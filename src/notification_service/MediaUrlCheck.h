#pragma once
// The check a push's media URL passes before anything is downloaded.

#include <string>

namespace orvil::notification {

// Whether the text reads as an absolute http or https URL with a host. Media URLs come from the
// push, from outside: other schemes (file:, ftp:, data: ...) would read local files or speak other
// protocols, so they are treated like text that is no URL at all.
bool isFetchableUrl(const std::string& text);

}  // namespace orvil::notification

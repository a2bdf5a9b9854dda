#pragma once
// The pictures orvil-backend serves at /media/ without a --media folder: the one the example push
// payload (docs/examples/push-payload.json) names, so that the documented example shows a
// picture with a plain `orvil-backend`. A file of the same name in the --media folder wins.

#include <optional>
#include <string>
#include <string_view>

namespace orvil::backend {

struct BuiltInMedia {
    std::string_view bytes;
    const char* contentType;
};

// The built-in file called `name` ("orvil-push.png"), if there is one.
std::optional<BuiltInMedia> builtInMedia(const std::string& name);

}  // namespace orvil::backend

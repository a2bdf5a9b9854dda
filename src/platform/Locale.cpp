#include "platform/Locale.h"

#include <cstdlib>
#include <sstream>

namespace orvil::platform {

std::optional<std::string> languageTagFromPosixLocale(const std::string& posix) {
    std::string name = posix;
    if (auto at = name.find('@'); at != std::string::npos) name.erase(at);
    if (auto dot = name.find('.'); dot != std::string::npos) name.erase(dot);
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> tags;
    auto add = [&tags](const std::string& posix) {
        if (auto tag = languageTagFromPosixLocale(posix)) {
            for (const auto& t : tags)
                if (t == *tag) return;
            tags.push_back(*tag);
        }
    };
    // LANGUAGE is a colon-separated priority list; it counts only with a locale other than C.
    const char* language = std::getenv("LANGUAGE");
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') continue;
        if (language && *language && languageTagFromPosixLocale(v)) {
            std::stringstream list(language);
            std::string item;
            while (std::getline(list, item, ':')) add(item);
        }
        add(v);
        break;
    }
    if (tags.empty()) tags.push_back("en");
    return tags;
}

std::optional<std::string> currentLocaleCountryCode() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') continue;
        auto tag = languageTagFromPosixLocale(v);
        if (!tag) return std::nullopt;
        auto dash = tag->rfind('-');
        if (dash == std::string::npos) return std::nullopt;
        return tag->substr(dash + 1);
    }
    return std::nullopt;
}

}  // namespace orvil::platform

#include "platform/LocaleMatcher.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>

#include "platform/Locale.h"

namespace orvil::platform {

std::vector<std::string> preferredLocalizationsFromArrayForPreferences(
    const std::vector<std::string>& localizations, const std::vector<std::string>& preferences) {
    std::vector<std::string> result;
    if (localizations.empty()) return result;

    UErrorCode status = U_ZERO_ERROR;
    icu::LocaleMatcher::Builder builder;
    for (const auto& code : localizations) {
        icu::Locale locale = icu::Locale::forLanguageTag(code, status);
        if (U_FAILURE(status)) {
            // Keep the indexes aligned with `localizations`; a code ICU cannot read never matches.
            status = U_ZERO_ERROR;
            locale = icu::Locale::getRoot();
        }
        builder.addSupportedLocale(locale);
    }
    builder.setNoDefaultLocale();
    icu::LocaleMatcher matcher = builder.build(status);
    if (U_FAILURE(status)) return result;

    for (const auto& preference : preferences) {
        UErrorCode tagStatus = U_ZERO_ERROR;
        icu::Locale desired = icu::Locale::forLanguageTag(preference, tagStatus);
        if (U_FAILURE(tagStatus) || desired.isBogus()) continue;
        icu::LocaleMatcher::Result match = matcher.getBestMatchResult(desired, tagStatus);
        if (U_FAILURE(tagStatus)) continue;
        int32_t index = match.getSupportedIndex();
        if (index < 0 || static_cast<size_t>(index) >= localizations.size()) continue;
        const std::string& code = localizations[static_cast<size_t>(index)];
        if (std::find(result.begin(), result.end(), code) == result.end()) result.push_back(code);
    }
    return result;
}

std::vector<std::string> preferredLocalizationsFromArray(
    const std::vector<std::string>& localizations) {
    return preferredLocalizationsFromArrayForPreferences(localizations, preferredLanguages());
}

}  // namespace orvil::platform

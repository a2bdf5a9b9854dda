// The language-area code and the model name the arrival report carries.

#include <gtest/gtest.h>

#include "LocaleEnvironment.h"
#include "notification_service/NotificationService.h"
#include "notification_service/OrvilNotificationSystemLanguageManager.h"

namespace orvil::notification {
namespace {

using testing::LocaleEnvironment;
using testing::LocaleSetting;
using Manager = OrvilNotificationSystemLanguageManager;

// One row of the language table. The name serves both as the suffix of the generated test and as
// the text printed on failure.
struct LanguageCase {
    const char* name;
    LocaleSetting setting;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LanguageCase. Without it, a failing row would be printed as raw bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

class LanguageAreaCode : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageAreaCode, FromTheFirstPreferredLanguage) {
    // Has to stay in scope for both calls below, since they read the locale settings it puts in
    // place.
    LocaleEnvironment environment(GetParam().setting);
    EXPECT_EQ(Manager::getAPPCurrentLanguageForNetSeverce(), GetParam().expected);
    EXPECT_EQ(Manager::getAPPLanguageAreaCode(), GetParam().expected);
}

// Simplified Chinese becomes zh-CN, and traditional Chinese becomes zh-TW even for Hong Kong.
// Otherwise the language's own region is kept in upper case. A missing region, or a
// three-character one such as 419, is replaced by the locale's country: "es-419" with es_MX gives
// "es-MX". Without a country the bare language remains. The last argument builds test names from
// the row names, which therefore must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageAreaCode,
    ::testing::Values(
        LanguageCase{"SimplifiedChinese", {.language = "zh-Hans-CN"}, "zh-CN"},
        LanguageCase{"TraditionalChineseHongKong", {.language = "zh-Hant-HK"}, "zh-TW"},
        LanguageCase{"TraditionalChineseTaiwan", {.language = "zh-Hant-TW"}, "zh-TW"},
        LanguageCase{"BritishEnglish", {.language = "en-GB"}, "en-GB"},
        LanguageCase{"BrazilianPortuguese", {.language = "pt-BR"}, "pt-BR"},
        LanguageCase{
            "BareFrenchWithLocaleCountry", {.language = "fr", .lang = "fr_FR.UTF-8"}, "fr-FR"},
        LanguageCase{"BareFrenchWithoutCountry", {.language = "fr", .lang = "C"}, "fr"},
        LanguageCase{"ThreeCharacterRegionTakesLocaleCountry",
                     {.language = "es-419", .lang = "es_MX.UTF-8"},
                     "es-MX"},
        LanguageCase{"UnknownLanguageKeepsItsCode", {.language = "xx-YY"}, "xx-YY"},
        // The matcher looks at every preference; only the language part is replaced.
        LanguageCase{
            "UnknownLanguageTakesTheMatchOfALaterPreference", {.language = "xx-YY:de"}, "de-YY"},
        LanguageCase{"HebrewUnderItsOlderCode", {.language = "he-IL"}, "iw-IL"},
        LanguageCase{"RegionUpperCased", {.language = "en-gb"}, "en-GB"},
        LanguageCase{"PosixLocaleOnly", {.lang = "zh_TW.UTF-8"}, "zh-TW"},
        LanguageCase{"NoPreferenceAtAll", {}, "en"},
        LanguageCase{"CLocaleOnly", {.lcAll = "C"}, "en"},
        // A result that reads as empty text falls back to English.
        LanguageCase{"ResultThatCountsAsEmpty", {.language = "null", .lang = "C"}, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageManager, CurrentAppCountryCodeIsTheFirstPreferredTag) {
    // The tag comes back whole, without the mapping to zh-CN that the area code gets, and neither
    // the second preference nor the en_US locale has a say.
    LocaleEnvironment environment({.language = "zh-Hans-CN:en", .lang = "en_US.UTF-8"});
    EXPECT_EQ(Manager::currentAppCountryCode(), "zh-Hans-CN");
}

TEST(LanguageManager, SupportsThirtyThreeLanguagesInOrderWithHebrewAsIw) {
    // The comparison covers order as well as content, so adding, removing or moving a code means
    // changing this list too.
    const std::vector<std::string> expected{"zh", "en", "ja", "ko", "es", "pt", "de", "fr", "it",
                                            "ar", "tr", "hi", "ru", "th", "nl", "id", "ms", "tl",
                                            "bg", "cs", "da", "el", "fi", "hu", "iw", "nb", "pl",
                                            "ro", "sr", "sv", "sw", "uk", "vi"};
    EXPECT_EQ(Manager::netServiceSupportLangage(), expected);
}

TEST(LanguageManager, IsEmptyWithString) {
    struct Case {
        // Absent and null are separate inputs here: nullopt is no value at all, whereas a default
        // Value is a value that holds null. Both have to count as empty.
        std::optional<platform::Value> text;
        bool empty;
    };
    // Two separate rules show in these rows. Text made only of white space is empty, including the
    // ideographic space and the line separator. Otherwise the spaces are removed and the rest is
    // compared with the null spellings: "nu ll" becomes "null" and is empty, while "n u l" becomes
    // "nul" and is not.
    const Case cases[] = {
        {std::nullopt, true},
        {platform::Value(), true},   // the null marker
        {platform::Value(5), true},  // not text
        {"", true},
        {"    ", true},
        {"  (null) ", true},
        {"null", true},
        {"<null>", true},
        {"nu ll", true},  // every space goes before the comparison
        {"\n\n", true},
        {"\t \r\n\u3000\u2028", true},
        {"en", false},
        {"n u l", false},
        {"\n(null)\n", false},  // line breaks are not removed before the comparison
        {" x ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Manager::isEmptyWithString(c.text), c.empty)
            << (c.text ? ::testing::PrintToString(
                             platform::toJsonText(*c.text, platform::JsonStyle::compact))
                       : "absent");
}

TEST(DeviceVersion, ModelNameTableAndItsCorners) {
    // The numbers do not follow the model order, so new rows cannot be derived from their
    // neighbours: iPhone7,1 is the Plus and iPhone7,2 the plain model. Matching is exact, with no
    // trimming, as the row with a trailing space shows.
    const std::pair<const char*, const char*> cases[] = {
        {"iPhone1,1", "iPhone 1G"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4"},
        {"iPhone3,2", "Verizon iPhone 4"},
        {"iPhone4,1", "iPhone 4S"},
        {"iPhone5,1", "iPhone 5"},
        {"iPhone5,2", "iPhone 5"},
        {"iPhone5,3", "iPhone 5C"},
        {"iPhone5,4", "iPhone 5C"},
        {"iPhone6,1", "iPhone 5S"},
        {"iPhone6,2", "iPhone 5S"},
        {"iPhone7,1", "iPhone 6 Plus"},
        {"iPhone7,2", "iPhone 6"},
        {"iPhone8,1", "iPhone 6S"},
        {"iPhone8,2", "iPhone 6S Plus"},
        {"iPhone8,4", "iPhone SE"},
        {"iPhone9,1", "iPhone 7"},
        {"iPhone9,3", "iPhone 7"},
        {"iPhone9,2", "iPhone 7 Plus"},
        {"iPhone9,4", "iPhone 7 Plus"},
        {"iPhone10,1", "iPhone 8"},
        {"iPhone10,4", "iPhone 8"},
        {"iPhone10,2", "iPhone 8 Plus"},
        {"iPhone10,5", "iPhone 8 Plus"},
        {"iPhone10,3", "iPhone X"},
        {"iPhone11,8", "iPhone XR"},
        {"iPhone11,2", "iPhone XS"},
        {"iPhone11,6", "iPhone XS Max"},
        {"iPhone12,1", "iPhone 11"},
        {"iPhone12,3", "iPhone 11 Pro"},
        {"iPhone12,5", "iPhone 11 Pro Max"},
        {"iPod1,1", "iPod Touch 1G"},
        {"iPod2,1", "iPod Touch 2G"},
        {"iPod3,1", "iPod Touch 3G"},
        {"iPod4,1", "iPod Touch 4G"},
        {"iPod5,1", "iPod Touch 5G"},
        {"iPad1,1", "iPad"},
        {"iPad2,1", "iPad 2 (WiFi)"},
        {"iPad2,2", "iPad 2 (GSM)"},
        {"iPad2,3", "iPad 2 (CDMA)"},
        {"iPad2,4", "iPad 2 (32nm)"},
        {"iPad2,5", "iPad mini (WiFi)"},
        {"iPad2,6", "iPad mini (GSM)"},
        {"iPad2,7", "iPad mini (CDMA)"},
        {"iPad3,1", "iPad 3(WiFi)"},  // no space before the parenthesis
        {"iPad3,2", "iPad 3(CDMA)"},
        {"iPad3,3", "iPad 3(4G)"},
        {"iPad3,4", "iPad 4 (WiFi)"},
        {"iPad3,5", "iPad 4 (4G)"},
        {"iPad3,6", "iPad 4 (CDMA)"},
        {"iPad4,1", "iPad Air"},
        {"iPad4,2", "iPad Air"},
        {"iPad4,3", "iPad Air"},
        {"iPad5,3", "iPad Air 2"},
        {"iPad5,4", "iPad Air 2"},
        {"i386", "Simulator"},
        {"x86_64", "Simulator"},
        {"iPad4,4", "iPad mini 2"},
        {"iPad4,5", "iPad mini 2"},
        {"iPad4,6", "iPad mini 2"},
        {"iPad4,7", "iPad mini 3"},
        {"iPad4,8", "iPad mini 3"},
        {"iPad4,9", "iPad mini 3"},
        // Any other identifier is returned unchanged.
        {"iPhone15,2", "iPhone15,2"},
        {"iphone12,3", "iphone12,3"},  // case-sensitive
        {"iPhone12,3 ", "iPhone12,3 "},
        {"", ""},
    };
    // The identifier is added to the message because several of them share one model name, which
    // alone would not tell which row failed.
    for (const auto& [identifier, name] : cases)
        EXPECT_EQ(NotificationService::deviceVersionForIdentifier(identifier), name) << identifier;
}

TEST(FileExtensionForMediaType, FirstPieceFoundInTheWholeTextDecides) {
    // The rows fix the order of the search: .jpg is tried before .png, and .mp4 before .mp3,
    // wherever they stand in the text. When no piece is found, as with .gif, .jpeg or empty text,
    // the result is .jpg.
    const std::pair<const char*, const char*> cases[] = {
        {"https://cdn.example/a.jpg", ".jpg"},
        {"https://cdn.example/a.png", ".png"},
        {"https://cdn.example/clip.mp4", ".mp4"},
        {"https://cdn.example/song.mp3", ".mp3"},
        {"https://cdn.example/a.png?thumb=b.jpg", ".jpg"},  // the query counts too
        {"https://cdn.example/a.mp3.mp4", ".mp4"},          // order, not position
        {"https://cdn.example/a.PNG", ".jpg"},              // case-sensitive
        {"https://cdn.example/a.jpeg", ".jpg"},
        {"https://cdn.example/a.gif", ".jpg"},
        {"", ".jpg"},
    };
    for (const auto& [url, extension] : cases)
        EXPECT_EQ(NotificationService::fileExtensionForMediaType(url), extension) << url;
}

}  // namespace
}  // namespace orvil::notification

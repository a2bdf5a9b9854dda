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

struct LanguageCase {
    const char* name;
    LocaleSetting setting;
    const char* expected;
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

class LanguageAreaCode : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageAreaCode, FromTheFirstPreferredLanguage) {
    LocaleEnvironment environment(GetParam().setting);
    EXPECT_EQ(Manager::getAPPCurrentLanguageForNetSeverce(), GetParam().expected);
    EXPECT_EQ(Manager::getAPPLanguageAreaCode(), GetParam().expected);
}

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
        LanguageCase{"CLocaleOnly", {.lcAll = "C"}, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageManager, CurrentAppCountryCodeIsTheFirstPreferredTag) {
    LocaleEnvironment environment({.language = "zh-Hans-CN:en", .lang = "en_US.UTF-8"});
    EXPECT_EQ(Manager::currentAppCountryCode(), "zh-Hans-CN");
}

TEST(LanguageManager, SupportsThirtyThreeLanguagesWithHebrewAsIw) {
    const auto& languages = Manager::netServiceSupportLangage();
    ASSERT_EQ(languages.size(), 33u);
    EXPECT_EQ(languages.front(), "zh");
    EXPECT_EQ(languages[24], "iw");
    EXPECT_EQ(languages.back(), "vi");
}

TEST(LanguageManager, IsEmptyWithString) {
    struct Case {
        std::optional<platform::Value> text;
        bool empty;
    };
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

TEST(DeviceVersion, ModelNameTableCorners) {
    const std::pair<const char*, const char*> cases[] = {
        {"iPhone12,3", "iPhone 11 Pro"},   {"iPhone15,2", "iPhone15,2"},  // no row: unchanged
        {"x86_64", "Simulator"},           {"i386", "Simulator"},
        {"iPhone3,2", "Verizon iPhone 4"}, {"iPhone5,4", "iPhone 5C"},
        {"iPad3,1", "iPad 3(WiFi)"},  // no space before the parenthesis
        {"iPad2,1", "iPad 2 (WiFi)"},      {"iPad3,6", "iPad 4 (CDMA)"},
        {"iPad4,9", "iPad mini 3"},        {"iPod5,1", "iPod Touch 5G"},
        {"iphone12,3", "iphone12,3"},  // case-sensitive
        {"iPhone12,3 ", "iPhone12,3 "},    {"", ""},
    };
    for (const auto& [identifier, name] : cases)
        EXPECT_EQ(NotificationService::deviceVersionForIdentifier(identifier), name) << identifier;
}

TEST(FileExtensionForMediaType, FirstPieceFoundInTheWholeTextDecides) {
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

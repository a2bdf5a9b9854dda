#include "HostSetup.h"

#include <sys/utsname.h>

#include <cstdio>
#include <iostream>
#include <random>

#include "ConfigCommand.h"
#include "crypto/KeyCheck.h"
#include "device/ChatKeychain.h"
#include "intents/model/SettingsKeys.h"
#include "platform/storage/Config.h"
#include "platform/storage/Defaults.h"
#include "platform/storage/Keychain.h"
#include "platform/storage/KeyedArchive.h"
#include "platform/text/Locale.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::host {
namespace {

using platform::Value;

// The English texts behind the keys the intents extension looks up or declares.
const platform::StringTable kEnglishStrings = {
    {"shortcut_cmd_call_robot", "Call Orvil"},
    {"lp975", "Ask Orvil"},
    {"lp976", "Continue with Orvil"},
    {"z208", "What do you want to ask?"},
    {"p909", "What else do you want to ask?"},
    {"Text", "Text"},
    {"Please retry again", "Please retry again"},
};

std::string languageSubtag(const std::string& tag) {
    return tag.substr(0, tag.find('-'));
}

// The identifier already stored, so that running setup again keeps the device's identity, as
// the host application does from one launch to the next.
std::optional<std::string> existingText(const platform::Defaults& suite, const char* key) {
    auto text = suite.stringForKey(key);
    if (text && !text->empty()) return text;
    return std::nullopt;
}

platform::KeychainQuery localStoreItem() {
    platform::KeychainQuery item;
    item.itemClass = platform::KeychainItemClass::genericPassword;
    item.service = device::ChatKeychain::kLocalStoreName;
    item.account = device::ChatKeychain::kLocalStoreName;
    return item;
}

bool storeDeviceId(const std::string& deviceId) {
    auto archive = platform::KeyedArchive::archive(
        Value(Value::Dictionary{{device::ChatKeychain::kLocalStoreKey, Value(deviceId)}}));
    if (!archive) {
        std::cerr << "orvil-host: error: cannot archive the device identifier\n";
        return false;
    }
    platform::Keychain::deleteItems(localStoreItem());  // replaced, whatever its accessibility
    auto item = localStoreItem();
    item.accessible = platform::KeychainAccessibility::afterFirstUnlock;
    platform::Data data(archive->begin(), archive->end());
    if (auto status = platform::Keychain::add(item, data); status != platform::errSecSuccess) {
        std::cerr << "orvil-host: error: cannot store the device identifier (status " << status
                  << ")\n";
        return false;
    }
    return true;
}

std::optional<std::string> existingDeviceId() {
    auto id = device::ChatKeychain::storedUUID(false);
    if (id && !id->empty()) return id;
    return std::nullopt;
}

}  // namespace

std::string makeUuid() {
    std::random_device random;
    unsigned char bytes[16];
    for (auto& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string hostLanguage(const std::string& tag) {
    std::string language = languageSubtag(tag);
    if (language != "zh") return language;
    for (const char* script : {"-Hant", "-Hans"})
        if (tag.find(script) != std::string::npos) return "zh" + std::string(script);
    for (const char* region : {"-TW", "-HK", "-MO"})
        if (tag.find(region) != std::string::npos) return "zh-Hant";
    return "zh-Hans";
}

std::string optionName(const std::string& settingName) {
    std::string option = "--";
    for (char c : settingName.substr(settingName.rfind("ORVIL_", 0) == 0 ? 6 : 0))
        option += c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return option;
}

namespace {

// The servers and the key, into the configuration file; 0 when there was nothing to write.
int writeFileSettings(const SetupOptions& options) {
    std::vector<ConfigChange> changes;
    for (const auto& [name, value] : options.fileSettings) {
        const bool server = std::string_view(name).find("BASE_URL") != std::string_view::npos;
        if (value)
            changes.push_back({name, *value});
        else if (server && options.servers)
            changes.push_back({name, *options.servers});
    }
    if (changes.empty()) return 0;
    // An empty key here is most often a `$(orvil-backend --print-public-key)` that printed
    // nothing: refused, rather than written and then failing every question.
    for (const auto& change : changes) {
        if (change.name != platform::config::kChatPublicKey) continue;
        if (auto problem = crypto::publicKeyProblem(*change.value)) {
            std::cerr << "orvil-host: --chat-public-key " << *problem
                      << " (orvil-backend --print-public-key prints the stand-in's)\n";
            return 2;
        }
    }
    bool refused = false;
    if (auto written = changeConfigFile(changes, refused); !written) {
        std::cerr << "orvil-host: " << (refused ? "" : "error: ") << written.error() << "\n";
        return refused ? 2 : 1;
    }
    for (const auto& change : changes)
        std::cout << platform::config::filePath().string() << " " << change.name << " = "
                  << *change.value << "\n";
    // What this run reads next (the bundle identifier) reads the file as it now is.
    platform::config::reloadFile();
    return 0;
}

}  // namespace

int runSetup(const SetupOptions& options) {
    if (const int status = writeFileSettings(options); status != 0) return status;
    auto suite = platform::Defaults::suite(platform::kAppGroupSuiteName);
    if (!suite) return 1;
    utsname system{};
    ::uname(&system);
    const std::string preferred = platform::preferredLanguages().front();

    namespace keys = intents::settings;
    const std::pair<const char*, std::string> values[] = {
        {keys::kAppUUID,
         options.appUuid.value_or(existingText(*suite, keys::kAppUUID).value_or(makeUuid()))},
        {keys::kAppVersion, options.appVersion.value_or(ORVIL_HOST_APP_VERSION)},
        {keys::kBundleID,
         options.bundleId.value_or(platform::config::value(platform::config::kHostBundleId))},
        {keys::kDeviceType, options.deviceType.value_or(system.machine)},
        {keys::kLanguage, options.language.value_or(hostLanguage(preferred))},
        {keys::kLanguageCode, options.languageCode.value_or(languageSubtag(preferred))},
        {keys::kSystemVersion, options.systemVersion.value_or(system.release)},
    };
    for (const auto& [key, value] : values) {
        if (!suite->setObject(Value(value), key)) {
            std::cerr << "orvil-host: error: cannot write " << suite->path().string() << "\n";
            return 1;
        }
        std::cout << platform::kAppGroupSuiteName << " " << key << " = " << value << "\n";
    }

    if (options.noDeviceId) {
        platform::Keychain::deleteItems(localStoreItem());
        std::cout << "keychain " << device::ChatKeychain::kLocalStoreName << ": removed\n";
    } else {
        std::string deviceId = options.deviceId.value_or(existingDeviceId().value_or(makeUuid()));
        if (!storeDeviceId(deviceId)) return 1;
        std::cout << "keychain " << device::ChatKeychain::kLocalStoreName << " "
                  << device::ChatKeychain::kLocalStoreKey << " = " << deviceId << "\n";
    }

    platform::StringTable english;
    if (auto existing = platform::readStringTable("en")) english = *existing;  // keep other entries
    for (const auto& [key, text] : kEnglishStrings) english.insert_or_assign(key, text);
    if (!platform::installStringTable("en", english)) {
        std::cerr << "orvil-host: error: cannot write " << platform::stringTablePath("en").string()
                  << "\n";
        return 1;
    }
    std::cout << "strings " << platform::stringTablePath("en").string() << "\n";
    return 0;
}

}  // namespace orvil::host

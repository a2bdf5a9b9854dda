#pragma once
// Every settings key the intents extension uses.

namespace orvil::intents::settings {

// App-group suite "group.OrvilIntents", written by the host application, read through AppData.
inline constexpr const char* kAppUUID = "appUUID";
inline constexpr const char* kAppVersion = "appVersion";
inline constexpr const char* kBundleID = "bundleID";
inline constexpr const char* kDeviceType = "deviceType";
inline constexpr const char* kLanguage = "language";
inline constexpr const char* kLanguageCode = "languageCode";
inline constexpr const char* kSystemVersion = "systemVersion";

// The extension's standard suite.
inline constexpr const char* kIsServiceDebugForTest = "isServiceDebugForTest";   // Boolean
inline constexpr const char* kRequestUUIDStartTime = "Request_UUID_Start_Time";  // date
inline constexpr const char* kRequestUUIDValue = "Request_UUID_Value";           // text

}  // namespace orvil::intents::settings

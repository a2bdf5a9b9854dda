# Build settings. Each is a cache variable with a default and may be overridden at run time by an
# environment variable of the same name (see src/platform/Config.h).
set(ORVIL_CHAT_BASE_URL "https://chat.orvil.invalid/" CACHE STRING "Chat backend, production base URL")
set(ORVIL_CHAT_TEST_BASE_URL "http://127.0.0.1:8790/" CACHE STRING "Chat backend, test base URL")
set(ORVIL_ANALYTICS_BASE_URL "https://analytics.orvil.invalid/" CACHE STRING "Analytics server, production base URL")
set(ORVIL_ANALYTICS_TEST_BASE_URL "http://127.0.0.1:8790/" CACHE STRING "Analytics server, test base URL")
set(ORVIL_PUSH_BASE_URL "https://push.orvil.invalid/" CACHE STRING "Push-report server, production base URL")
set(ORVIL_PUSH_TEST_BASE_URL "http://127.0.0.1:8790/" CACHE STRING "Push-report server, test base URL")
set(ORVIL_CHAT_PUBLIC_KEY "" CACHE STRING "Chat backend RSA public key: one Base64 line of DER SubjectPublicKeyInfo")
set(ORVIL_DES_KEY_PHRASE "840927kqv" CACHE STRING "Key phrase shared with the analytics and push-report servers")
set(ORVIL_PRODUCT_CODE "KM500" CACHE STRING "Product code sent as appId")
set(ORVIL_HOST_BUNDLE_ID "com.kelmo.orvil" CACHE STRING "Host application's bundle identifier")
set(ORVIL_CLIENT_VERSION "1.0.0" CACHE STRING "Notification extension's sys-clientVersion (empty: none)")
set(ORVIL_CA_FILE "" CACHE STRING "PEM file of CA certificates trusted for HTTPS beside the system store (empty: none)")
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrvilBuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/OrvilBuildSettings.h @ONLY)

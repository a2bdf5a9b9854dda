#include "platform/Plist.h"

#include <plist/plist.h>

#include "platform/Clock.h"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace orvil::platform {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the plist epoch.
constexpr std::int64_t kPlistEpochOffset = 978307200;

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<Value> toValue(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxJsonDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<std::int64_t>(u));  // signed values are stored two's complement
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            if (s == nullptr) return Value(std::string());
            std::string text(s);
            std::free(s);
            return Value(sanitizeUtf8(text));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Data data(bytes, bytes + (bytes ? length : 0));
            std::free(bytes);
            return Value(std::move(data));
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            auto since1970 = std::chrono::seconds(kPlistEpochOffset + sec) + std::chrono::microseconds(usec);
            return Value(Date{SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970))});
        }
        case PLIST_UID: {
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return plistUid(uid);
        }
        case PLIST_ARRAY: {
            Value::Array array;
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto element = toValue(plist_array_get_item(node, i), depth + 1);
                if (!element) return std::nullopt;
                array.push_back(std::move(*element));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Value::Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (it == nullptr) return Value(std::move(dict));
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                auto element = toValue(item, depth + 1);
                std::string k = key ? sanitizeUtf8(key) : std::string();
                std::free(key);
                if (!element) {
                    std::free(it);
                    return std::nullopt;
                }
                dict.insert_or_assign(std::move(k), std::move(*element));
            }
            std::free(it);
            return Value(std::move(dict));
        }
        default: return std::nullopt;
    }
}

plist_t toPlist(const Value& value) {
    if (auto uid = asPlistUid(value)) return plist_new_uid(*uid);
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return plist_new_uint(static_cast<uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(v.c_str());
            } else if constexpr (std::is_same_v<T, Date>) {
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(v.time.time_since_epoch()).count() -
                          kPlistEpochOffset * 1000000;
                auto sec = us / 1000000;
                auto usec = us % 1000000;
                if (usec < 0) {
                    usec += 1000000;
                    --sec;
                }
                return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
            } else if constexpr (std::is_same_v<T, Data>) {
                return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
            } else if constexpr (std::is_same_v<T, Value::Array>) {
                plist_t array = plist_new_array();
                for (const auto& element : v) {
                    plist_t item = toPlist(element);
                    if (item == nullptr) {
                        plist_free(array);
                        return nullptr;
                    }
                    plist_array_append_item(array, item);
                }
                return array;
            } else {
                plist_t dict = plist_new_dict();
                for (const auto& [key, element] : v) {
                    plist_t item = toPlist(element);
                    if (item == nullptr) {
                        plist_free(dict);
                        return nullptr;
                    }
                    plist_dict_set_item(dict, key.c_str(), item);
                }
                return dict;
            }
        },
        value.storage());
}

}  // namespace

Value plistUid(std::uint64_t uid) {
    return Value(Value::Dictionary{{kPlistUidKey, Value(static_cast<std::int64_t>(uid))}});
}

std::optional<std::uint64_t> asPlistUid(const Value& value) {
    const auto* dict = value.asDictionary();
    if (dict == nullptr || dict->size() != 1) return std::nullopt;
    const Value* uid = value.find(kPlistUidKey);
    if (uid == nullptr || uid->asInteger() == nullptr || *uid->asInteger() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*uid->asInteger());
}

std::optional<Value> readPlist(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return std::nullopt;
    PlistPtr owner(root);
    return toValue(root, 0);
}

std::optional<std::string> writePlist(const Value& value, PlistFormat format) {
    plist_t root = toPlist(value);
    if (root == nullptr) return std::nullopt;
    PlistPtr owner(root);
    char* out = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) {
        plist_to_xml(root, &out, &length);
    } else {
        plist_to_bin(root, &out, &length);
    }
    if (out == nullptr) return std::nullopt;
    std::string text(out, length);
    std::free(out);
    return text;
}

}  // namespace orvil::platform

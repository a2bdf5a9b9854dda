#include "DefaultsCommand.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "platform/base/Expected.h"
#include "platform/storage/Defaults.h"
#include "platform/text/LocalizedStrings.h"

namespace orvil::host {

const char* const kDefaultsUsage =
    "Usage: orvil-host defaults read SUITE [KEY]\n"
    "       orvil-host defaults write SUITE KEY (VALUE | -string V | -bool true|false | -int N | "
    "-date ISO-8601)\n"
    "       orvil-host defaults delete SUITE [KEY]\n"
    "\n"
    "Reads and changes the settings suites kept under $ORVIL_HOME/Preferences/.\n"
    "The app-group suite is \"group.OrvilIntents\"; the intents extension's own suite is\n"
    "\"OrvilIntentsExtension\" (for example: defaults write OrvilIntentsExtension "
    "isServiceDebugForTest -bool true).\n";

namespace {

using platform::Value;

int usageError(const std::string& message) {
    std::cerr << "orvil-host defaults: error: " << message << "\n\n" << kDefaultsUsage;
    return 2;
}

int failure(const std::string& message) {
    std::cerr << "orvil-host defaults: " << message << "\n";
    return 1;
}

bool isPlainText(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '$' || c == '/' ||
                           c == ':' || c == '-' || c >= 0x80;
        if (!plain) return false;
    }
    return true;
}

std::string quoted(const std::string& text) {
    return isPlainText(text) ? text : platform::quotedStringsText(text);
}

std::string formatDate(const platform::Date& date) {
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date.time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

std::string formatNumber(double number) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", number);
    return text;
}

bool parseDigits(const std::string& text, std::size_t& pos, int count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(const std::string& text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

std::optional<bool> parseBool(const std::string& text) {
    for (const char* yes : {"true", "yes", "1"})
        if (strcasecmp(text.c_str(), yes) == 0) return true;
    for (const char* no : {"false", "no", "0"})
        if (strcasecmp(text.c_str(), no) == 0) return false;
    return std::nullopt;
}

// A whole number of the settings' 64 bits, or why the text is not one.
platform::Expected<std::int64_t, std::string> parseInt(const std::string& text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return platform::Unexpected("\"" + text + "\" is not an integer");
    if (ec == std::errc::result_out_of_range)
        return platform::Unexpected("\"" + text +
                                    "\" is out of range: -int takes a whole number from "
                                    "-9223372036854775808 to 9223372036854775807");
    return value;
}

// A typed value of `defaults write`, or why the text does not fit the type.
platform::Expected<Value, std::string> typedValue(const std::string& type,
                                                  const std::string& text) {
    if (type == "-string" || type == "-str") return Value(text);
    if (type == "-bool" || type == "-boolean") {
        if (auto b = parseBool(text)) return Value(*b);
        return platform::Unexpected("\"" + text +
                                    "\" is not a Boolean (true, false, yes, no, 1, 0)");
    }
    if (type == "-int" || type == "-integer") {
        auto number = parseInt(text);
        if (!number) return platform::Unexpected(number.error());
        return Value(*number);
    }
    if (type == "-date") {
        if (auto d = parseIso8601(text)) return Value(*d);
        return platform::Unexpected("\"" + text +
                                    "\" is not an ISO-8601 date (e.g. 2024-05-01T12:30:00Z)");
    }
    return platform::Unexpected("unknown value type " + type +
                                " (use -string, -bool, -int or -date)");
}

int readCommand(const platform::Defaults& suite, const std::vector<std::string>& args) {
    if (args.size() == 2) {
        if (!std::filesystem::exists(suite.path()))
            return failure("Domain " + suite.name() + " does not exist");
        std::cout << formatDefaultsValue(Value(suite.dictionaryRepresentation())) << "\n";
        return 0;
    }
    auto value = suite.objectForKey(args[2]);
    if (!value)
        return failure("The domain/default pair of (" + suite.name() + ", " + args[2] +
                       ") does not exist");
    if (const auto* text = value->asString())
        std::cout << *text << "\n";
    else
        std::cout << formatDefaultsValue(*value) << "\n";
    return 0;
}

int writeCommand(platform::Defaults& suite, const std::vector<std::string>& args) {
    if (args.size() < 4) return usageError("write needs SUITE, KEY and a value");
    if (args.size() > 5) return usageError("too many arguments to write");
    std::optional<Value> value;
    if (args.size() == 4) {
        if (args[3].size() > 1 && args[3][0] == '-' && !parseInt(args[3]))
            return usageError("missing value after " + args[3]);
        value = Value(args[3]);
    } else {
        auto typed = typedValue(args[3], args[4]);
        if (!typed) return usageError(typed.error());
        value = std::move(*typed);
    }
    if (!suite.setObject(*value, args[2]))
        return failure("could not write " + suite.path().string());
    return 0;
}

int deleteCommand(platform::Defaults& suite, const std::vector<std::string>& args) {
    const std::string notFound =
        "Domain (" + suite.name() + ") not found.\nDefaults have not been changed.";
    if (args.size() == 2) {
        std::error_code ec;
        if (!std::filesystem::remove(suite.path(), ec) || ec) return failure(notFound);
        return 0;
    }
    if (!suite.objectForKey(args[2])) {
        // A suite that exists but lacks the key is told apart from one that does not exist.
        if (!std::filesystem::exists(suite.path())) return failure(notFound);
        return failure("The domain/default pair of (" + suite.name() + ", " + args[2] +
                       ") does not exist.\nDefaults have not been changed.");
    }
    if (!suite.removeObject(args[2])) return failure("could not write " + suite.path().string());
    return 0;
}

}  // namespace

std::optional<platform::Date> parseIso8601(const std::string& text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!parseDigits(text, pos, 4, y) || !expect(text, pos, '-') ||
        !parseDigits(text, pos, 2, mo) || !expect(text, pos, '-') || !parseDigits(text, pos, 2, d))
        return std::nullopt;
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    nanoseconds fraction{0};
    minutes offset{0};
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        ++pos;
        if (!parseDigits(text, pos, 2, h) || !expect(text, pos, ':') ||
            !parseDigits(text, pos, 2, mi))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!parseDigits(text, pos, 2, s)) return std::nullopt;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                ++pos;
                long long scale = 100000000;
                std::size_t digits = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    if (scale > 0) fraction += nanoseconds((text[pos] - '0') * scale);
                    scale /= 10;
                    ++pos;
                    ++digits;
                }
                if (digits == 0) return std::nullopt;
            }
        }
        if (h > 23 || mi > 59 || s > 60) return std::nullopt;
        if (pos < text.size() && text[pos] == 'Z') {
            ++pos;
        } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            int oh = 0, om = 0;
            if (!parseDigits(text, pos, 2, oh)) return std::nullopt;
            const bool colon = pos < text.size() && text[pos] == ':';
            if (colon) ++pos;
            if ((colon || pos < text.size()) && !parseDigits(text, pos, 2, om)) return std::nullopt;
            if (oh > 23 || om > 59) return std::nullopt;
            offset = minutes(sign * (oh * 60 + om));
        }
    }
    if (pos != text.size()) return std::nullopt;
    auto time = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction - offset;
    return platform::Date{time_point_cast<system_clock::duration>(time)};
}

std::string formatDefaultsValue(const Value& value, int indent) {
    const std::string inner(indent + 4, ' ');
    const std::string outer(indent, ' ');
    if (value.isNull()) return "(null)";
    if (const auto* b = value.asBool()) return *b ? "1" : "0";
    if (const auto* i = value.asInteger()) return std::to_string(*i);
    if (const auto* u = value.asUnsignedInteger()) return std::to_string(*u);
    if (const auto* d = value.asDouble()) return formatNumber(*d);
    if (const auto* s = value.asString()) return quoted(*s);
    if (const auto* date = value.asDate()) return "\"" + formatDate(*date) + "\"";
    if (const auto* data = value.asData()) {
        std::string hex;
        char byte[3];
        for (auto b : *data) {
            std::snprintf(byte, sizeof byte, "%02x", b);
            hex += byte;
        }
        return "{length = " + std::to_string(data->size()) + ", bytes = 0x" + hex + "}";
    }
    if (const auto* array = value.asArray()) {
        if (array->empty()) return "(\n" + outer + ")";
        std::string out = "(\n";
        for (std::size_t i = 0; i < array->size(); ++i) {
            out += inner + formatDefaultsValue((*array)[i], indent + 4);
            out += i + 1 < array->size() ? ",\n" : "\n";
        }
        return out + outer + ")";
    }
    const auto& dict = *value.asDictionary();
    std::string out = "{\n";
    for (const auto& [key, member] : dict)
        out += inner + quoted(key) + " = " + formatDefaultsValue(member, indent + 4) + ";\n";
    return out + outer + "}";
}

int runDefaults(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return usageError("missing command (read, write or delete)");
    const std::string& verb = arguments[0];
    // Help asked in place of the verb, suite or key (a value may itself be "-h").
    const auto named =
        arguments.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(arguments.size(), 3));
    const bool help = verb == "help" ||
                      std::any_of(arguments.begin(), named,
                                  [](const std::string& a) { return a == "-h" || a == "--help"; });
    if (help) {
        std::cout << kDefaultsUsage;
        return 0;
    }
    if (verb != "read" && verb != "write" && verb != "delete")
        return usageError("unknown command \"" + verb + "\" (use read, write or delete)");
    if (arguments.size() < 2) return usageError(verb + " needs a SUITE");
    auto suite = platform::Defaults::suite(arguments[1]);
    if (!suite) return usageError("\"" + arguments[1] + "\" cannot name a suite");
    if (verb == "read") {
        if (arguments.size() > 3) return usageError("too many arguments to read");
        return readCommand(*suite, arguments);
    }
    if (verb == "write") return writeCommand(*suite, arguments);
    if (arguments.size() > 3) return usageError("too many arguments to delete");
    return deleteCommand(*suite, arguments);
}

}  // namespace orvil::host

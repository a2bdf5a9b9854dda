/*
 * Runs two chat transport helpers over tables of inputs with exact expected results: the parser
 * that turns JSON text into a dictionary, and the MD5 digest given as hex text. Each test walks
 * its own local table and shares no state with the other, so a new case is one more row. The
 * expectations do not abort, so one run reports each row that fails.
 */
#include <gtest/gtest.h>

#include "chat_client/transport/ChatRequestURL.h"
#include "chat_client/transport/JsonHelper.h"

using namespace orvil::chat_client;
using orvil::platform::Value;

TEST(JsonHelper, OnlyAJsonObjectGivesEntries) {
    struct Case {
        std::string text;
        Value::Dictionary expected;
    } cases[] = {
        {R"({"resultText":"hi"})", {{"resultText", Value("hi")}}},
        {R"({"a":{"b":[1,true]}})",
         {{"a", Value(Value::Dictionary{{"b", Value(Value::Array{Value(1), Value(true)})}})}}},
        {R"([{"a":1}])", {}},
        {"", {}},
        {"not json", {}},
        {R"("bare text")", {}},
        {"42", {}},
        {R"({"a":1)", {}},
        {"{\"a\":\"\xff\"}", {{"a", Value("\xEF\xBF\xBD")}}},  // outside text is made valid UTF-8
    };
    // Broken JSON and valid JSON of another kind, such as 42 or an array, expect the same empty
    // dictionary, so a caller cannot tell them apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JsonHelper::dictionaryFromJSONText(c.text), c.expected);
    }
}

TEST(ChatRequestURL, Md5HexIsLowercaseHexOfTheUtf8Bytes) {
    struct Case {
        std::string text;
        std::string digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"com.example.hostuid-11700000000", "785db5f647f9e155c825b94e2a6b4989"},
        {"中文", "a7bac2239fcdcb3a067903d8077c4a07"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatRequestURL::md5Hex(c.text), c.digest) << c.text;
}

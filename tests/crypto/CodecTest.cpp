// Base64 and MD5.

#include <gtest/gtest.h>

#include "crypto/Codec.h"

namespace orvil::crypto {
namespace {

TEST(Base64, Rfc4648Vectors) {
    // The last row reaches both symbols of the alphabet: FB FF splits into the 6-bit values 62, 63
    // and 60, which are '+', '/' and '8'.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), std::vector<std::uint8_t>(plain.begin(), plain.end()));
    }
}

TEST(Base64, DecodeSkipsCharactersOutsideTheAlphabet) {
    const std::vector<std::uint8_t> foobar = {'f', 'o', 'o', 'b', 'a', 'r'};
    // '-' is skipped like white space, not read as the URL-safe form of '+'. The last text is
    // split into two literals because "\x01Fy" would take the F as a further hex digit.
    for (const std::string text : {"Zm9v\r\nYmFy", " Zm 9v\tYm-Fy*", "Zm9vYmFy\n",
                                   "Zm9v.Ym\x01"
                                   "Fy"}) {
        EXPECT_EQ(base64Decode(text), foobar) << text;
    }
    EXPECT_EQ(base64Decode("Zm9vYg"), std::vector<std::uint8_t>({'f', 'o', 'o', 'b'}));  // unpadded
}

TEST(Base64, DecodeRefusesWhatNoEncodingGives) {
    // "Zm9vY" leaves a single character, 6 bits, which is too little for a byte. The other rows
    // have padding that is too long, too short, misplaced or not needed.
    for (const std::string text : {"Zm9vY", "Zm9vY===", "Zg=", "Zm=9v", "Zm9v=", "=", "Zg===="}) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    }
}

TEST(Md5Hex, KnownDigests) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The explicit length keeps the NUL in the input; without it the string would end after "a".
    EXPECT_EQ(md5Hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

}  // namespace
}  // namespace orvil::crypto

// The two DER header walks: SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo down to PKCS#1.

#include <gtest/gtest.h>

#include "CryptoFixtures.h"
#include "crypto/KelmoEncryptTool.h"

namespace orvil::crypto {
namespace {

using testing::pemDer;
using testing::privateKeyPem;
using testing::publicKeyPem;

// The walk must match these 15 bytes exactly: two of the cases below change a single byte in a
// copy, at index 12 or 13, and expect a refusal.
const Bytes kRsaAlgorithmId = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                               0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// The walk hands these bytes back without parsing them, so any content would do. Their number
// matters for the lengths written in the cases.
const Bytes kPayload = {0x30, 0x03, 0x02, 0x01, 0x07};

// Joins the parts in order, so a case can swap one piece of a header and keep the rest.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Nothing in expected means the header is refused. Empty bytes mean that the header was accepted
// and no data followed it.
struct PublicWalkCase {
    const char* name;
    Bytes der;
    std::optional<Bytes> expected;
};

// The walk reads the length forms but never checks the lengths themselves.
std::vector<PublicWalkCase> publicWalkCases() {
    // Length 6 counts the zero byte and the five payload bytes. The outer length 0x17 is 23: 15
    // for the algorithm, 3 for this header and 5 for the payload. A longer length form in the bit
    // string raises it to 0x18 or 0x19.
    const Bytes bitString = {0x03, 0x06, 0x00};
    Bytes sha1WithRsa = kRsaAlgorithmId;
    sha1WithRsa[12] = 0x05;
    Bytes noNullParameters = kRsaAlgorithmId;
    noNullParameters[13] = 0x04;
    return {
        {"ShortOuterLength", concat({{0x30, 0x17}, kRsaAlgorithmId, bitString, kPayload}),
         kPayload},
        {"IndefiniteOuterLength", concat({{0x30, 0x80}, kRsaAlgorithmId, bitString, kPayload}),
         kPayload},
        {"OuterLength81", concat({{0x30, 0x81, 0x17}, kRsaAlgorithmId, bitString, kPayload}),
         kPayload},
        {"OuterLength82", concat({{0x30, 0x82, 0x00, 0x17}, kRsaAlgorithmId, bitString, kPayload}),
         kPayload},
        {"BitStringLength81",
         concat({{0x30, 0x18}, kRsaAlgorithmId, {0x03, 0x81, 0x06, 0x00}, kPayload}), kPayload},
        {"BitStringLength82",
         concat({{0x30, 0x19}, kRsaAlgorithmId, {0x03, 0x82, 0x00, 0x06, 0x00}, kPayload}),
         kPayload},
        {"NothingAfterHeader", concat({{0x30, 0x12}, kRsaAlgorithmId, bitString}), Bytes{}},
        {"WrongFirstByte", concat({{0x31, 0x17}, kRsaAlgorithmId, bitString, kPayload}),
         std::nullopt},
        {"WrongAlgorithm", concat({{0x30, 0x17}, sha1WithRsa, bitString, kPayload}), std::nullopt},
        {"NoNullParameters", concat({{0x30, 0x17}, noNullParameters, bitString, kPayload}),
         std::nullopt},
        {"NotABitString", concat({{0x30, 0x17}, kRsaAlgorithmId, {0x04, 0x06, 0x00}, kPayload}),
         std::nullopt},
        {"UnusedBitsNotZero", concat({{0x30, 0x17}, kRsaAlgorithmId, {0x03, 0x06, 0x01}, kPayload}),
         std::nullopt},
        {"LengthBytesRunPastEnd", concat({{0x30, 0x84, 0x00}}), std::nullopt},
        {"BitStringLengthPastEnd", concat({{0x30, 0x17}, kRsaAlgorithmId, {0x03, 0x84, 0x00}}),
         std::nullopt},
        {"OnlyFirstByte", {0x30}, std::nullopt},
    };
}

// Makes GoogleTest print the case name in a failure in place of the raw members.
void PrintTo(const PublicWalkCase& c, std::ostream* os) {
    *os << c.name;
}

class PublicWalk : public ::testing::TestWithParam<PublicWalkCase> {};

// One comparison covers success and refusal, since both sides are optionals.
TEST_P(PublicWalk, GivesTheBytesAfterTheHeader) {
    EXPECT_EQ(KelmoEncryptTool::stripPublicKeyHeader(GetParam().der), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PublicWalk, ::testing::ValuesIn(publicWalkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the name PublicWalk because the parameterised suite is registered under
// the prefix Cases.
TEST(PublicWalk, NoDataOrEmptyDataGivesNothing) {
    EXPECT_EQ(KelmoEncryptTool::stripPublicKeyHeader(std::nullopt), std::nullopt);
    EXPECT_EQ(KelmoEncryptTool::stripPublicKeyHeader(Bytes{}), std::nullopt);
}

// Real keys of three sizes cover the three outer length forms: 512 bits short form, 1024 bits
// 0x81 (the backend's key format: the walk ends at 22 and leaves 140 bytes), 2048 bits 0x82.
struct RealKey {
    // headerEnd is the outer header, the 15 algorithm bytes and the bit string header with its
    // zero byte: 2 + 15 + 3 = 20, 3 + 15 + 4 = 22 and 4 + 15 + 5 = 24.
    int bits;
    std::uint8_t outerLengthByte;
    std::size_t headerEnd;
};
const RealKey kRealKeys[] = {{512, 0x5C, 20}, {1024, 0x81, 22}, {2048, 0x82, 24}};

TEST(PublicWalk, RealKeysAndEveryTruncationUpTo30Bytes) {
    for (const auto& key : kRealKeys) {
        SCOPED_TRACE(key.bits);
        const Bytes der = pemDer(publicKeyPem(key.bits));
        // Confirms that the key file really has the outer length form its row stands for;
        // otherwise that form would go untested.
        ASSERT_EQ(der[1], key.outerLengthByte);
        const auto raw = KelmoEncryptTool::stripPublicKeyHeader(der);
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, Bytes(der.begin() + key.headerEnd, der.end()));
        if (key.bits == 1024) {
            EXPECT_EQ(der.size(), 162u);
            EXPECT_EQ(raw->size(), 140u);
        }
        // 30 lies past the largest header end, 24, so each key is cut before, at and after the end
        // of its header.
        for (std::size_t n = 0; n <= 30; ++n) {
            SCOPED_TRACE(n);
            const Bytes prefix(der.begin(), der.begin() + n);
            const auto walked = KelmoEncryptTool::stripPublicKeyHeader(prefix);
            if (n < key.headerEnd) {
                EXPECT_EQ(walked, std::nullopt);
            } else {
                // The lengths in the header are not compared with the data, so a cut key still
                // gives what is left of it. At n equal to headerEnd that is empty bytes, not
                // nothing.
                EXPECT_EQ(walked, Bytes(der.begin() + key.headerEnd, der.begin() + n));
            }
        }
    }
}

struct PrivateWalkCase {
    const char* name;
    Bytes tail;  // the bytes from offset 22 on
    std::optional<Bytes> expected;
};

std::vector<PrivateWalkCase> privateWalkCases() {
    // Unlike the public walk, this one holds the length against the data: a length past the end is
    // refused, and bytes after the counted ones are dropped. 0x80 announces no length bytes, so
    // the length stays 0 and the result is empty. In the wrapping case 01 00 00 00 02 becomes 2,
    // which gives the two bytes 5 and 6.
    return {
        {"ShortLength", {0x04, 0x03, 1, 2, 3}, Bytes{1, 2, 3}},
        {"ShortLengthWithTrailingBytes", {0x04, 0x02, 1, 2, 3}, Bytes{1, 2}},
        {"ShortLengthPastEnd", {0x04, 0x05, 1, 2, 3}, std::nullopt},
        {"ZeroLengthBytes", {0x04, 0x80, 1, 2}, Bytes{}},
        {"OneLengthByte", {0x04, 0x81, 0x02, 7, 8, 9}, Bytes{7, 8}},
        {"TwoLengthBytes", {0x04, 0x82, 0x00, 0x03, 7, 8, 9}, Bytes{7, 8, 9}},
        {"LengthBytesMissing", {0x04, 0x82, 0x00}, std::nullopt},
        {"LongLengthPastEnd", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 1}, std::nullopt},
        // Five length bytes are accumulated in 32 bits: the top byte falls off.
        {"FiveLengthBytesWrap", {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x02, 5, 6}, Bytes{5, 6}},
        {"NotAnOctetString", {0x03, 0x01, 1}, std::nullopt},
        {"TagWithoutLength", {0x04}, std::nullopt},
        {"EndsBeforeTag", {}, std::nullopt},
    };
}

void PrintTo(const PrivateWalkCase& c, std::ostream* os) {
    *os << c.name;
}

class PrivateWalk : public ::testing::TestWithParam<PrivateWalkCase> {};

TEST_P(PrivateWalk, ReadsTheOctetStringAtOffset22) {
    // The first 22 bytes are filler and not a valid PKCS#8 start, so these cases pass only while
    // the walk leaves them unchecked.
    const Bytes der = concat({Bytes(22, 0x30), GetParam().tail});
    EXPECT_EQ(KelmoEncryptTool::stripPrivateKeyHeader(der), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrivateWalk, ::testing::ValuesIn(privateWalkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateWalk, RealKeysAndEveryTruncationUpTo30Bytes) {
    EXPECT_EQ(KelmoEncryptTool::stripPrivateKeyHeader(std::nullopt), std::nullopt);
    for (const int bits : {512, 1024, 2048}) {
        SCOPED_TRACE(bits);
        const Bytes der = pemDer(privateKeyPem(bits));
        const auto raw = KelmoEncryptTool::stripPrivateKeyHeader(der);
        ASSERT_TRUE(raw);
        // The PKCS#1 key is the last element of these PKCS#8 keys, after a two-byte length.
        ASSERT_EQ(der[23], 0x82);
        // The tag is at 22, the length form at 23 and the two length bytes at 24 and 25, so the
        // key starts at 26.
        EXPECT_EQ(*raw, Bytes(der.begin() + 26, der.end()));
        EXPECT_EQ((*raw)[0], 0x30);
        for (std::size_t n = 0; n <= 30; ++n) {
            // From 26 bytes on the header is complete, yet the result is still nothing, because
            // the length it gives is far more than the few bytes left.
            EXPECT_EQ(KelmoEncryptTool::stripPrivateKeyHeader(Bytes(der.begin(), der.begin() + n)),
                      std::nullopt)
                << n;
        }
    }
}

}  // namespace
}  // namespace orvil::crypto

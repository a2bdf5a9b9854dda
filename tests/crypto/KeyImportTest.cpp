// Key text to key: PEM markers, white space, Base64 with foreign characters, header walk, import.

#include <gtest/gtest.h>

#include <functional>

#include "CryptoFixtures.h"
#include "crypto/KelmoEncryptTool.h"

namespace orvil::crypto {
namespace {

using testing::bareLine;
using testing::kFixtureText;
using testing::privateKeyPem;
using testing::publicKeyPem;
using testing::readFixture;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Spreads tabs and spaces through the Base64 body.
std::string withBlanks(const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        out += body[i];
        if (i % 7 == 3) out += '\t';
        if (i % 11 == 5) out += "  ";
    }
    return out;
}

struct KeyTextCase {
    const char* name;
    std::function<std::string()> text;
    bool givesKey;
};
void PrintTo(const KeyTextCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<KeyTextCase> publicKeyTexts() {
    const auto pem = [] { return publicKeyPem(1024); };
    const auto bare = [] { return readFixture("keys/rsa1024_public.b64"); };
    return {
        {"BareLine216", bare, true},
        {"Pem", pem, true},
        {"PemCrLf", [=] { return replaceAll(pem(), "\n", "\r\n"); }, true},
        {"PemTabsAndSpaces",
         [=] {
             return "\t-----BEGIN PUBLIC KEY-----\r\n" + withBlanks(bare()) +
                    "\n -----END PUBLIC KEY----- \n";
         },
         true},
        {"TextAroundMarkers", [=] { return "key:\n" + pem() + "trailing words"; }, true},
        {"CharactersOutsideAlphabet", [=] { return "*" + bare().insert(50, "!.;_") + "%"; }, true},
        {"BeginMarkerWithoutEnd", [=] { return "-----BEGIN PUBLIC KEY-----\n" + bare(); }, false},
        {"EndMarkerWithoutBegin", [=] { return bare() + "\n-----END PUBLIC KEY-----"; }, false},
        {"EndMarkerBeforeBegin",
         [=] { return "-----END PUBLIC KEY-----" + bare() + "-----BEGIN PUBLIC KEY-----"; }, false},
        {"Truncated", [=] { return bare().substr(0, 120); }, false},
        {"Empty", [] { return std::string(); }, false},
        {"PrivateKeyText", [] { return privateKeyPem(1024); }, false},
    };
}

class PublicKeyText : public ::testing::TestWithParam<KeyTextCase> {};

// Every accepted form is the same key: it recovers the text openssl transformed with the
// private half.
TEST_P(PublicKeyText, GivesTheSameKeyAsTheBareLine) {
    const std::string text = GetParam().text();
    EXPECT_EQ(KelmoEncryptTool::addPublicKey(text) != nullptr, GetParam().givesKey);
    const auto recovered =
        KelmoEncryptTool::decryptStringPublicKey(readFixture("fixtures/rsa1024_signed.b64"), text);
    EXPECT_EQ(recovered, GetParam().givesKey ? std::optional(kFixtureText) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, PublicKeyText, ::testing::ValuesIn(publicKeyTexts()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<KeyTextCase> privateKeyTexts() {
    const auto pem = [] { return privateKeyPem(1024); };
    const auto bare = [=] { return bareLine(pem()); };
    return {
        {"Pkcs8Pem", pem, true},
        {"BareLine", bare, true},
        {"PemCrLfTabsSpaces", [=] { return replaceAll(pem(), "\n", "\r\n\t "); }, true},
        {"RsaPrivateKeyMarkers",
         [=] {
             return "-----BEGIN RSA PRIVATE KEY-----\n" + bare() +
                    "\n-----END RSA PRIVATE KEY-----\n";
         },
         true},
        {"RsaBeginWithPkcs8End",
         [=] {
             return "-----BEGIN RSA PRIVATE KEY-----\n" + bare() + "\n-----END PRIVATE KEY-----\n";
         },
         false},
        {"BeginMarkerWithoutEnd", [=] { return "-----BEGIN PRIVATE KEY-----\n" + bare(); }, false},
        {"PublicKeyText", [] { return publicKeyPem(1024); }, false},
        {"Empty", [] { return std::string(); }, false},
    };
}

class PrivateKeyText : public ::testing::TestWithParam<KeyTextCase> {};

// The private-key transform is deterministic: every accepted form reproduces openssl's output.
TEST_P(PrivateKeyText, GivesTheSameKeyAsThePem) {
    const std::string text = GetParam().text();
    EXPECT_EQ(KelmoEncryptTool::addPrivateKey(text) != nullptr, GetParam().givesKey);
    const std::string transformed = KelmoEncryptTool::encryptStringPrivateKey(kFixtureText, text);
    EXPECT_EQ(transformed, GetParam().givesKey ? readFixture("fixtures/rsa1024_signed.b64") : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PrivateKeyText, ::testing::ValuesIn(privateKeyTexts()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyImport, BlockSizeIsTheModulusLength) {
    for (const int bits : {512, 1024, 2048}) {
        EXPECT_EQ(keyBlockSize(KelmoEncryptTool::addPublicKey(publicKeyPem(bits))), bits / 8u);
        EXPECT_EQ(keyBlockSize(KelmoEncryptTool::addPrivateKey(privateKeyPem(bits))), bits / 8u);
    }
    EXPECT_EQ(keyBlockSize(nullptr), 0u);
}

TEST(KeyImport, BadKeyGivesNoResultAndNoLogLine) {
    testing::LogCapture log;
    EXPECT_EQ(KelmoEncryptTool::encryptStringPublicKey("hello", "not a key"), "");
    EXPECT_EQ(KelmoEncryptTool::encryptDataPublicKey(testing::bytesOf("hello"), "AAAA"),
              std::nullopt);
    EXPECT_EQ(KelmoEncryptTool::decryptStringPrivateKey("AAAA", publicKeyPem(1024)), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace orvil::crypto

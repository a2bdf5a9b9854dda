// DES and key preparation: known answers from `openssl enc -des-ecb`, the two output bounds,
// the notification extension's variant, JSON bodies.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <thread>

#include "CryptoFixtures.h"
#include "TestSupport.h"
#include "crypto/DESEncryption.h"
#include "crypto/DesMgr.h"
#include "crypto/KelmoEncryptTool.h"

namespace orvil::crypto {
namespace {

using testing::LogCapture;
using testing::readFixture;

// Tests compare the whole captured log with this line, so a second line or a changed character
// fails them as much as a missing one.
const std::string kFailureLine = "DES加密失败";

// The plaintext behind fixtures/des_pattern_<size>.b64.
std::string pattern(std::size_t size) {
    // The 36 characters repeat from index 36 on. As 36 is not a multiple of 8, equal DES blocks
    // come back only every 72 bytes. The fixture files hold the cipher of exactly this text, so a
    // change here needs new fixtures.
    static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(size, ' ');
    for (std::size_t i = 0; i < size; ++i) out[i] = kAlphabet[i % kAlphabet.size()];
    return out;
}

TEST(DesMgr, EncodeBase64PreparesTheKey) {
    // The prepared key is the Base64 text of the phrase, filled up with 'X' to 24 characters. Nine
    // bytes give 12 characters and 12 fillers; 18 bytes give exactly 24; 20 bytes give 28, which
    // are kept whole with their '='.
    const std::pair<std::string, std::string> cases[] = {
        {"840927kqv", "ODQwOTI3a3F2XXXXXXXXXXXX"},
        {"abcdefghijklmnopqr", "YWJjZGVmZ2hpamtsbW5vcHFy"},
        {"abcdefghijklmnopqrst", "YWJjZGVmZ2hpamtsbW5vcHFyc3Q="},
        {"", std::string(24, 'X')},
    };
    for (const auto& [text, prepared] : cases)
        EXPECT_EQ(DesMgr::encodeBase64(text), prepared) << text;
}

// One row of the table: the plaintext, which of the two encryptors runs on it, and the exact
// Base64 text it must give.
struct KnownAnswer {
    const char* name;
    std::string plain;
    bool longForm;
    std::optional<std::string> cipher;  // nothing: too long for the form
};
// GoogleTest finds this overload by argument type and prints the short name in place of the raw
// members, which include texts of a thousand characters.
void PrintTo(const KnownAnswer& c, std::ostream* os) {
    *os << c.name;
}

// Padding always adds 1 to 8 bytes, so 1023 bytes become 1024 and still fit the short form, while
// 1024 become 1032 and do not. Both 1023 rows use one fixture, since the two forms must agree
// wherever both succeed.
std::vector<KnownAnswer> knownAnswers() {
    return {
        {"Empty", "", false, "goryAkDPSps="},
        {"TwoEqualBlocks", "orvil123orvil123", false, "f+e4ZfdAcat/57hl90Bxq4KK8gJAz0qb"},
        {"Short1023", pattern(1023), false, readFixture("fixtures/des_pattern_1023.b64")},
        {"Long1023", pattern(1023), true, readFixture("fixtures/des_pattern_1023.b64")},
        {"Short1024", pattern(1024), false, std::nullopt},
        {"Long1024", pattern(1024), true, readFixture("fixtures/des_pattern_1024.b64")},
    };
}

class DesKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(DesKnownAnswer, MatchesOpenssl) {
    const auto& c = GetParam();
    // The capture has to exist before the encryption, or a failure line would be missed.
    LogCapture log;
    const auto cipher =
        c.longForm ? DesMgr::longEncryptUseDES(c.plain) : DesMgr::encryptUseDES(c.plain);
    EXPECT_EQ(cipher, c.cipher);
    EXPECT_EQ(log.lines(),
              c.cipher ? std::vector<std::string>{} : std::vector<std::string>{kFailureLine});
    // A refused text ends here; the steps below dereference the result.
    if (!cipher) return;
    const auto bytes = DesMgr::decodeStr(*cipher);
    // A text of whole blocks gets a full block of padding: 0 bytes give 8, 16 give 24, 1023 give
    // 1024.
    EXPECT_EQ(bytes.size(), (c.plain.size() / 8 + 1) * 8);
    EXPECT_EQ(desDecrypt(bytes, DesMgr::encodeBase64(desKeyPhrase())), c.plain);
    // The notification extension's variant gives the same text for every length.
    EXPECT_EQ(desStringFromText(c.plain, DesMgr::encodeBase64(desKeyPhrase())), cipher);
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, DesKnownAnswer, ::testing::ValuesIn(knownAnswers()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesMgr, EqualPlainBlocksGiveEqualCipherBlocks) {
    const auto bytes = DesMgr::decodeStr(*DesMgr::encryptUseDES("orvil123orvil123"));
    ASSERT_EQ(bytes.size(), 24u);
    // Blocks are encrypted independently, without chaining, so bytes 0 to 7 equal bytes 8 to 15.
    // The third block is padding.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 8, bytes.begin() + 8));
}

TEST(DesMgr, KeyPhraseComesFromTheSetting) {
    // Encrypted before the variable is set. The second result must differ, which shows that the
    // phrase is read again for a later call and not kept from first use.
    const auto standard = DesMgr::encryptUseDES("body");
    orvil::testing::ScopedEnv phrase("ORVIL_DES_KEY_PHRASE", "another phrase");
    const auto other = DesMgr::encryptUseDES("body");
    ASSERT_TRUE(other);
    EXPECT_NE(other, standard);
    EXPECT_EQ(desDecrypt(DesMgr::decodeStr(*other), DesMgr::encodeBase64("another phrase")),
              "body");
}

TEST(DesMgr, LongFormBound) {
    LogCapture log;
    // The capacity counts the padded output, so a text of exactly kLongCapacity bytes is already
    // too long. The single log line expected below also shows that the successful call logs
    // nothing.
    EXPECT_TRUE(DesMgr::longEncryptUseDES(pattern(DesMgr::kLongCapacity - 1)));
    EXPECT_EQ(DesMgr::longEncryptUseDES(pattern(DesMgr::kLongCapacity)), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kFailureLine});
}

// Unlike the DesMgr calls, this function takes the prepared key as an argument and has no upper
// bound: the text here is 100 bytes past the long form's capacity.
TEST(DesStringFromText, FitsEveryLengthAndNeedsEightKeyBytes) {
    const std::string prepared = DesMgr::encodeBase64("840927kqv");
    const std::string large = pattern(DesMgr::kLongCapacity + 100);
    const auto cipher = desStringFromText(large, prepared);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(desDecrypt(*base64Decode(*cipher), prepared), large);

    LogCapture log;
    // Seven key characters are one short of a DES key.
    EXPECT_EQ(desStringFromText("body", "ODQwOTI"), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kFailureLine});
    // Only the first 8 bytes of the prepared key are the key.
    EXPECT_EQ(desStringFromText("body", "ODQwOTI3"), desStringFromText("body", prepared));
}

TEST(DesDecrypt, RefusesBadBodies) {
    // The key is written out here, while encryptUseDES takes its phrase from the setting. The
    // check that expects "1234567" therefore needs a setting that gives the same first 8 key
    // bytes.
    const std::string key = DesMgr::encodeBase64("840927kqv");
    const auto valid = DesMgr::decodeStr(*DesMgr::encryptUseDES("some body"));
    // "some body" has 9 bytes and encrypts to 16, so this leaves 15.
    std::vector<std::uint8_t> truncated(valid.begin(), valid.end() - 1);
    // The first cipher block alone of an 8-byte text: its last plain bytes are read as padding.
    const auto firstBlock = [](const std::string& plain) {
        // An 8-byte text encrypts to two blocks, the second being pure padding. Dropping that one
        // makes the decryptor read the text's own last byte as the padding count.
        auto bytes = DesMgr::decodeStr(*DesMgr::encryptUseDES(plain));
        bytes.resize(8);
        return bytes;
    };
    // In the last three rows the final plain byte is 0, then '9' (57, over 8), then 2 with a 1
    // before it where a second 2 is needed.
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"empty", {}},
        {"not whole blocks", truncated},
        {"padding byte 0", firstBlock(std::string("1234567\0", 8))},
        {"padding byte over 8", firstBlock("12345679")},
        {"padding bytes that differ", firstBlock("123456\x01\x02")},
    };
    for (const auto& [name, body] : cases) EXPECT_EQ(desDecrypt(body, key), std::nullopt) << name;
    // Here the last byte is 1, a valid padding of one byte, so the same cut body decrypts to the
    // seven characters before it.
    EXPECT_EQ(desDecrypt(firstBlock("1234567\x01"), key), "1234567");
    EXPECT_EQ(desDecrypt(valid, "short"), std::nullopt);
    // A wrong key can by chance leave bytes that look like valid padding, so the result may be
    // nothing or garbage. Only the original text is ruled out.
    EXPECT_NE(desDecrypt(valid, DesMgr::encodeBase64("other")), "some body");
}

TEST(DESEncryption, SortedCompactJsonBody) {
    // The keys go in unsorted. The body must list them in order at both levels, without spaces, so
    // that equal dictionaries give equal ciphertext.
    platform::Value::Dictionary first;
    first["zeta"] = "last";
    first["alpha"] = platform::Value::Array{1, "two"};
    first["mid"] = platform::Value::Dictionary{{"b", true}, {"a", nullptr}};
    const auto body = DESEncryption::encrypt(first);
    ASSERT_TRUE(body);
    EXPECT_EQ(desDecrypt(*body, DesMgr::encodeBase64(desKeyPhrase())),
              R"({"alpha":[1,"two"],"mid":{"a":null,"b":true},"zeta":"last"})");
    EXPECT_EQ(DESEncryption::longEncrypt(first), body);
}

TEST(DESEncryption, FailuresGiveNothing) {
    LogCapture log;
    // A date has no JSON form; C3 must be followed by a continuation byte, which 28 is not; FF
    // occurs nowhere in UTF-8, and here it sits in a key.
    const platform::Value notJson[] = {
        platform::Value(platform::Value::Dictionary{{"when", platform::Date{}}}),
        platform::Value(platform::Value::Dictionary{{"text", std::string("bad \xC3\x28")}}),
        platform::Value(platform::Value::Dictionary{{std::string("\xFF"), "bad key"}}),
    };
    for (const auto& value : notJson) {
        EXPECT_EQ(DESEncryption::encrypt(value), std::nullopt);
        EXPECT_EQ(DESEncryption::longEncrypt(value), std::nullopt);
    }
    EXPECT_TRUE(log.lines().empty());  // serialisation failures are silent

    // This value serialises well but passes the short form's 1023 bytes, so the failure now comes
    // from the encryption and is logged. The empty-log check has to stay ahead of it.
    const platform::Value big(platform::Value::Dictionary{{"text", pattern(2000)}});
    EXPECT_EQ(DESEncryption::encrypt(big), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kFailureLine});
    EXPECT_TRUE(DESEncryption::longEncrypt(big));
}

// DES runs on libcrypto's block functions, outside our library context; MD5 and RSA in that
// context work after it as before it.
TEST(DesProviders, RsaAndMd5StillWorkAfterDes) {
    ASSERT_TRUE(DesMgr::encryptUseDES("first"));
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    const std::string cipher =
        KelmoEncryptTool::encryptStringPublicKey("after des", testing::publicKeyPem(1024));
    EXPECT_EQ(KelmoEncryptTool::decryptStringPrivateKey(cipher, testing::privateKeyPem(1024)),
              "after des");
}

// Nothing of ours loads OpenSSL's legacy provider: OpenSSL's default context, which libcurl's
// TLS uses, never offers the legacy algorithms.
TEST(DesProviders, TheDefaultContextNeverGetsTheLegacyProvider) {
    // DES, MD5, RSA and random bytes all run first, so that whatever they load on first use is in
    // place before the default context is asked.
    ASSERT_TRUE(DesMgr::encryptUseDES("first"));
    ASSERT_EQ(md5Hex("abc").size(), 32u);
    ASSERT_FALSE(
        KelmoEncryptTool::encryptStringPublicKey("x", testing::publicKeyPem(1024)).empty());
    std::uint8_t random[16];
    ASSERT_TRUE(randomBytes(random, sizeof random));
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
    // The fetch is expected to fail and would leave entries in the thread's OpenSSL error queue.
    // The mark and the pop remove just those.
    ERR_set_mark();
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    ERR_pop_to_mark();
    EXPECT_EQ(des, nullptr);
    // Freeing null is allowed; the call matters when the expectation above fails and a cipher was
    // fetched.
    EVP_CIPHER_free(des);
}

TEST(DesProviders, ConcurrentFirstUse) {
    // The key files are read before the threads start, so the threads run only the crypto calls
    // side by side.
    const std::string publicKey = testing::publicKeyPem(1024);
    const std::string privateKey = testing::privateKeyPem(1024);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is by reference
        // and stays alive until the joins below.
        threads.emplace_back([&, t] {
            const std::string text = "thread " + std::to_string(t);
            const auto des = DesMgr::encryptUseDES(text);
            const auto back =
                des ? desDecrypt(DesMgr::decodeStr(*des), DesMgr::encodeBase64(desKeyPhrase()))
                    : std::nullopt;
            const std::string rsa = KelmoEncryptTool::encryptStringPublicKey(text, publicKey);
            // An empty optional never equals a string, so a failed DES step simply leaves the
            // thread uncounted.
            if (back == text && md5Hex(text).size() == 32 &&
                KelmoEncryptTool::decryptStringPrivateKey(rsa, privateKey) == text) {
                ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace orvil::crypto

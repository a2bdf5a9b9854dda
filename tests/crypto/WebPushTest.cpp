// Web Push message encryption, P-256 keys, base64url and VAPID tokens.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "crypto/WebPush.h"

namespace orvil::crypto::webpush {
namespace {

Bytes fromUrl(std::string_view text) {
    auto bytes = base64UrlDecode(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(Bytes{});
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The published Web Push encryption example: its keys, salt, auth secret and encrypted body.
struct Example {
    Bytes plaintext = bytesOf("When I grow up, I want to be a watermelon");
    KeyPair sender{fromUrl("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
                   fromUrl("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8"
                           "wEqKK6PBru3jl7A8")};
    KeyPair receiver{fromUrl("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"),
                     fromUrl("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7V"
                             "d8pZGH6SRpkNtoIAiw4")};
    Bytes salt = fromUrl("DGv6ra1nlYgDCS1FRnbzlw");
    Bytes auth = fromUrl("BTBZMqHH6r4Tts7J_aSIgg");
    Bytes body = withRecord(
        fromUrl("8pfeW0KbunFT06SuDKoJH9Ql87S1QUrdirN6GcG7sFz1y1sqLgVi1VhjVkHsUoEsbI_0LpXMuGvnzQ"));

    // The example's header in front of another record.
    Bytes withRecord(const Bytes& record) const {
        Bytes out = salt;
        out.insert(out.end(), {0x00, 0x00, 0x10, 0x00, 0x41});
        out.insert(out.end(), sender.publicKey.begin(), sender.publicKey.end());
        out.insert(out.end(), record.begin(), record.end());
        return out;
    }
};

// A record sealed with the example's published content key and nonce, for plaintexts that a
// sender following the encoding would never make.
Bytes sealedByHand(const Bytes& record) {
    const Bytes cek = fromUrl("oIhVW04MRdy2XN9CiKLxTg");
    const Bytes nonce = fromUrl("4h_95klXJ5E_qnoN");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(record.size() + kTagSize);
    int length = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, cek.data(), nonce.data()), 1);
    EXPECT_EQ(
        EVP_EncryptUpdate(ctx, out.data(), &length, record.data(), static_cast<int>(record.size())),
        1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + length, &length), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + record.size()),
              1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(WebPushExample, PaddingAfterTheDelimiterIsDropped) {
    const Example example;
    Bytes record = example.plaintext;
    record.push_back(0x02);
    record.insert(record.end(), 100, 0x00);
    auto plain = decrypt(example.withRecord(sealedByHand(record)), example.receiver, example.auth);
    ASSERT_TRUE(plain.has_value()) << describe(plain.error());
    EXPECT_EQ(*plain, example.plaintext);
}

TEST(WebPushExample, DecryptsToItsPlaintextAndEncryptsToItsBody) {
    const Example example;
    ASSERT_EQ(example.body.size(), kHeaderSize + example.plaintext.size() + 1 + kTagSize);
    auto plain = decrypt(example.body, example.receiver, example.auth);
    ASSERT_TRUE(plain.has_value()) << describe(plain.error());
    EXPECT_EQ(*plain, example.plaintext);

    auto body = encryptWith(example.plaintext, example.receiver.publicKey, example.auth,
                            example.sender, example.salt);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(base64UrlEncode(*body), base64UrlEncode(example.body));
}

// Record sizes at the edges: below 18 a header is invalid, and a sender's single record must be
// shorter than the record size it names.
TEST(WebPushExample, RecordSizesAtTheEdges) {
    const Example example;
    for (const std::uint32_t rs : {17u, 18u}) {
        Bytes body = example.withRecord(sealedByHand(bytesOf("\x02")));  // 17 bytes: "" sealed
        body[kSaltSize + 2] = 0;
        body[kSaltSize + 3] = static_cast<std::uint8_t>(rs);
        auto plain = decrypt(body, example.receiver, example.auth);
        if (rs == 17) {
            ASSERT_FALSE(plain.has_value()) << "rs 17 is invalid";
            EXPECT_EQ(plain.error(), DecryptError::badHeader);
        } else {
            ASSERT_TRUE(plain.has_value()) << describe(plain.error());
            EXPECT_TRUE(plain->empty());
        }
    }
    const struct {
        std::size_t plaintext;
        std::uint32_t rs;
        bool made;
    } cases[] = {
        {100 - 17, 100, false},  // the record would be exactly rs long
        {100 - 18, 100, true},
        {0, 17, false},
        {0, 18, true},
    };
    for (const auto& c : cases) {
        auto body = encryptWith(Bytes(c.plaintext, 'a'), example.receiver.publicKey, example.auth,
                                example.sender, example.salt, c.rs);
        EXPECT_EQ(body.has_value(), c.made) << c.plaintext << " in rs " << c.rs;
        if (body) {
            auto plain = decrypt(*body, example.receiver, example.auth);
            ASSERT_TRUE(plain.has_value()) << describe(plain.error());
            EXPECT_EQ(plain->size(), c.plaintext);
        }
    }
}

TEST(WebPush, Sha256OfKnownTexts) {
    EXPECT_EQ(base64UrlEncode(sha256("abc")), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    EXPECT_EQ(sha256("").size(), 32u);
}

TEST(WebPush, FreshKeysRoundTripAndKeyPairsAreChecked) {
    auto receiver = generateKeyPair();
    ASSERT_TRUE(receiver.has_value());
    EXPECT_TRUE(isValidKeyPair(*receiver));
    const Bytes auth(kAuthSecretSize, 7);
    const Bytes plaintext = bytesOf(R"({"msgId":"m1","aps":{"alert":"hi"}})");
    auto first = encrypt(plaintext, receiver->publicKey, auth);
    auto second = encrypt(plaintext, receiver->publicKey, auth);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);  // a fresh sender key and salt every time
    auto plain = decrypt(*first, *receiver, auth);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, plaintext);

    EXPECT_FALSE(isValidKeyPair({receiver->privateKey, Example().receiver.publicKey}));
}

TEST(WebPush, RefusesBodiesThatDoNotDecrypt) {
    const Example example;
    auto other = generateKeyPair();
    ASSERT_TRUE(other.has_value());
    Bytes flipped = example.body;
    flipped.back() ^= 1;
    Bytes flippedHeaderSalt = example.body;
    flippedHeaderSalt[0] ^= 1;
    Bytes truncated(example.body.begin(), example.body.end() - 20);
    Bytes shortBody(example.body.begin(), example.body.begin() + kHeaderSize + 3);
    Bytes huge = example.body;
    huge.resize(4096 + 1, 0);  // the documented bound, written out: not read from the code
    Bytes badIdLength = example.body;
    badIdLength[kSaltSize + 4] = 64;
    Bytes smallRecordSize = example.body;
    smallRecordSize[kSaltSize + 2] = 0;
    smallRecordSize[kSaltSize + 3] = 20;  // less than the record that follows
    Bytes offCurve = example.body;
    offCurve[kSaltSize + 5 + 10] ^= 1;

    const struct {
        const char* name;
        Bytes body;
        const KeyPair* keys;
        Bytes auth;
        DecryptError error;
    } cases[] = {
        {"wrong tag", flipped, &example.receiver, example.auth, DecryptError::notAuthentic},
        {"altered salt", flippedHeaderSalt, &example.receiver, example.auth,
         DecryptError::notAuthentic},
        {"wrong key", example.body, &*other, example.auth, DecryptError::notAuthentic},
        {"wrong auth", example.body, &example.receiver, Bytes(kAuthSecretSize, 1),
         DecryptError::notAuthentic},
        {"truncated record", truncated, &example.receiver, example.auth,
         DecryptError::notAuthentic},
        {"shorter than a header and tag", shortBody, &example.receiver, example.auth,
         DecryptError::truncated},
        {"over 4096 bytes", huge, &example.receiver, example.auth, DecryptError::tooLarge},
        {"key id not a point", badIdLength, &example.receiver, example.auth,
         DecryptError::badHeader},
        {"record size too small", smallRecordSize, &example.receiver, example.auth,
         DecryptError::badHeader},
        {"sender key off the curve", offCurve, &example.receiver, example.auth,
         DecryptError::badKey},
        {"delimiter 0x01", example.withRecord(sealedByHand(bytesOf("hi\x01"))), &example.receiver,
         example.auth, DecryptError::noDelimiter},
        {"padding only", example.withRecord(sealedByHand(Bytes(4, 0))), &example.receiver,
         example.auth, DecryptError::noDelimiter},
    };
    for (const auto& c : cases) {
        auto result = decrypt(c.body, *c.keys, c.auth);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << ": " << describe(result.error());
    }
}

TEST(Base64Url, EncodesWithoutPaddingAndRefusesTheStandardAlphabet) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xFB\xFF", "-_8"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64UrlEncode(plain), encoded);
        EXPECT_EQ(base64UrlDecode(encoded), bytesOf(plain));
    }
    EXPECT_EQ(base64UrlDecode("Zm8="), bytesOf("fo"));  // padding is tolerated
    for (const std::string text : {"+/8", "Zm 9v", "Z", "Zm9vY", "Zm=8"}) {
        EXPECT_EQ(base64UrlDecode(text), std::nullopt) << text;
    }
}

TEST(Vapid, TokenVerifiesWithItsKeyAndNotWithAnother) {
    auto signer = generateKeyPair();
    auto stranger = generateKeyPair();
    ASSERT_TRUE(signer.has_value() && stranger.has_value());
    auto token = vapidToken(*signer, "http://127.0.0.1:9", 1700000000, "mailto:push@example.com");
    ASSERT_TRUE(token.has_value()) << token.error();
    const std::string header = vapidAuthorization(*token, signer->publicKey);
    EXPECT_EQ(header.rfind("vapid t=", 0), 0u);

    auto claims = verifyVapidAuthorization(header);
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(claims->audience, "http://127.0.0.1:9");
    EXPECT_EQ(claims->expiresAt, 1700000000);
    EXPECT_EQ(claims->subject, "mailto:push@example.com");
    EXPECT_EQ(claims->publicKey, signer->publicKey);
    // The signature is JWS's raw r||s: 64 bytes.
    EXPECT_EQ(base64UrlDecode(token->substr(token->rfind('.') + 1))->size(), 64u);

    std::string altered = *token;
    altered[altered.find('.') + 3] ^= 1;
    for (const std::string& bad :
         {vapidAuthorization(*token, stranger->publicKey),
          vapidAuthorization(altered, signer->publicKey), std::string("Bearer ") + *token,
          std::string("vapid k=") + base64UrlEncode(signer->publicKey)}) {
        EXPECT_FALSE(verifyVapidAuthorization(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace orvil::crypto::webpush

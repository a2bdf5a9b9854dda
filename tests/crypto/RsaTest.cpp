// Block encryption and decryption of both RSA helper classes.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "CryptoFixtures.h"
#include "crypto/KelmoEncryptTool.h"
#include "crypto/RSATool.h"

extern char** environ;

namespace orvil::crypto {
namespace {

using testing::bytesOf;
using testing::kFixtureText;
using testing::LogCapture;
using testing::privateKeyPem;
using testing::publicKeyPem;
using testing::readFixture;

const std::string kFailureLine = "SecKeyEncrypt fail. Error Code: -50";

// Text bytes without zero bytes (the payload rule ends a payload at a zero byte).
Bytes textBytes(std::size_t size) {
    static const std::string kLetters = "{\"routing\":\"abcdefghijklmnopqrstuvwxyz0123456789\"}";
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(kLetters[i % kLetters.size()]);
    return out;
}

std::size_t blocksFor(std::size_t size, std::size_t blockSize) {
    const std::size_t piece = blockSize - 11;
    return (size + piece - 1) / piece;
}

template <class Tool>
class RsaTool : public ::testing::Test {};

using Tools = ::testing::Types<KelmoEncryptTool, RSATool>;
TYPED_TEST_SUITE(RsaTool, Tools);

TYPED_TEST(RsaTool, RoundTripsAtBlockBoundaries) {
    using Tool = TypeParam;
    struct Case {
        int bits;
        std::size_t size;
    };
    const Case cases[] = {{1024, 0},   {1024, 1}, {1024, 117}, {1024, 118}, {1024, 234},
                          {1024, 235}, {2048, 0}, {2048, 117}, {2048, 235}, {2048, 245},
                          {2048, 246}, {512, 53}, {512, 54},   {512, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.size << " bytes");
        const std::size_t blockSize = c.bits / 8;
        const Bytes plain = textBytes(c.size);
        const auto cipher = Tool::encryptDataPublicKey(plain, publicKeyPem(c.bits));
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), blockSize * blocksFor(c.size, blockSize));
        EXPECT_EQ(Tool::decryptDataPrivateKey(*cipher, privateKeyPem(c.bits)), plain);

        const auto transformed = Tool::encryptDataPrivateKey(plain, privateKeyPem(c.bits));
        ASSERT_TRUE(transformed);
        EXPECT_EQ(transformed->size(), cipher->size());
        EXPECT_EQ(Tool::decryptDataPublicKey(*transformed, publicKeyPem(c.bits)), plain);
    }
}

TYPED_TEST(RsaTool, TextLengthsFollowTheBlockCount) {
    using Tool = TypeParam;
    const std::string key = readFixture("keys/rsa1024_public.b64");
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0}, {117, 172}, {118, 344}, {234, 344}, {235, 512}};
    for (const auto& [size, length] : cases) {
        const Bytes plain = textBytes(size);
        const std::string text(plain.begin(), plain.end());
        const std::string cipher = Tool::encryptStringPublicKey(text, key);
        EXPECT_EQ(cipher.size(), length) << size;
        EXPECT_EQ(cipher.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(Tool::decryptStringPrivateKey(cipher, privateKeyPem(1024)), text) << size;
    }
}

TYPED_TEST(RsaTool, MultiByteCharacterSplitAcrossBlocks) {
    using Tool = TypeParam;
    // "é" occupies bytes 116 and 117, "€" bytes 233 to 235: both straddle a 117-byte cut.
    const std::string text =
        std::string(116, 'a') + "\xC3\xA9" + std::string(115, 'b') + "\xE2\x82\xAC" + "end";
    const std::string cipher = Tool::encryptStringPublicKey(text, publicKeyPem(1024));
    EXPECT_EQ(cipher.size(), 512u);  // three blocks
    EXPECT_EQ(Tool::decryptStringPrivateKey(cipher, privateKeyPem(1024)), text);
    const std::string transformed = Tool::encryptStringPrivateKey(text, privateKeyPem(1024));
    EXPECT_EQ(Tool::decryptStringPublicKey(transformed, publicKeyPem(1024)), text);
}

TYPED_TEST(RsaTool, PaddingIsRandomButTheTransformIsNot) {
    using Tool = TypeParam;
    EXPECT_NE(Tool::encryptStringPublicKey("same", publicKeyPem(1024)),
              Tool::encryptStringPublicKey("same", publicKeyPem(1024)));
    EXPECT_EQ(Tool::encryptStringPrivateKey("same", privateKeyPem(1024)),
              Tool::encryptStringPrivateKey("same", privateKeyPem(1024)));
}

// Known answers made by openssl: its type-1 transform equals ours byte for byte, and we read
// its encryption.
TYPED_TEST(RsaTool, AgreesWithOpensslKnownAnswers) {
    using Tool = TypeParam;
    EXPECT_EQ(Tool::encryptStringPrivateKey(kFixtureText, privateKeyPem(1024)),
              readFixture("fixtures/rsa1024_signed.b64"));
    EXPECT_EQ(Tool::decryptStringPublicKey(readFixture("fixtures/rsa1024_signed.b64"),
                                           publicKeyPem(1024)),
              kFixtureText);
    EXPECT_EQ(Tool::decryptStringPrivateKey(readFixture("fixtures/rsa2048_encrypted.b64"),
                                            privateKeyPem(2048)),
              kFixtureText);
}

TYPED_TEST(RsaTool, MissingDataGivesNothing) {
    using Tool = TypeParam;
    EXPECT_EQ(Tool::encryptDataPublicKey(std::nullopt, publicKeyPem(1024)), std::nullopt);
    EXPECT_EQ(Tool::encryptDataPrivateKey(std::nullopt, privateKeyPem(1024)), std::nullopt);
    EXPECT_EQ(Tool::decryptDataPublicKey(std::nullopt, publicKeyPem(1024)), std::nullopt);
    EXPECT_EQ(Tool::decryptDataPrivateKey(std::nullopt, privateKeyPem(1024)), std::nullopt);
    EXPECT_EQ(Tool::encryptDataWithKeyRefIsSign(bytesOf("x"), nullptr, false), std::nullopt);
    EXPECT_EQ(Tool::decryptDataWithKeyRef(bytesOf("x"), nullptr), std::nullopt);
    // Empty input is an empty result, not a missing one.
    EXPECT_EQ(Tool::encryptDataPublicKey(Bytes{}, publicKeyPem(1024)), Bytes{});
    EXPECT_EQ(Tool::decryptDataPrivateKey(Bytes{}, privateKeyPem(1024)), Bytes{});
}

TYPED_TEST(RsaTool, FailingPrimitiveLogsAndDiscardsEverything) {
    using Tool = TypeParam;
    const Bytes valid = *Tool::encryptDataPublicKey(textBytes(100), publicKeyPem(1024));
    Bytes secondBlockTooLarge = valid;
    secondBlockTooLarge.insert(secondBlockTooLarge.end(), 128, 0xFF);  // above the modulus
    struct Case {
        const char* name;
        std::function<std::optional<Bytes>()> run;
    };
    const Case cases[] = {
        {"transform with a public key",
         [] {
             return Tool::encryptDataWithKeyRefIsSign(textBytes(10),
                                                      Tool::addPublicKey(publicKeyPem(1024)), true);
         }},
        {"second block above the modulus",
         [&] { return Tool::decryptDataPrivateKey(secondBlockTooLarge, privateKeyPem(1024)); }},
        {"public raw operation above the modulus",
         [] { return Tool::decryptDataPublicKey(Bytes(128, 0xFF), publicKeyPem(1024)); }},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.run(), std::nullopt) << c.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{kFailureLine}) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;  // nothing left for the thread's next user
    }
}

TYPED_TEST(RsaTool, WrongKeyOrCorruptBlockGivesNoText) {
    using Tool = TypeParam;
    const std::string encrypted2048 = readFixture("fixtures/rsa2048_encrypted.b64");
    Bytes corrupted = *base64Decode(encrypted2048);
    corrupted[100] ^= 0x01;
    const std::string signed1024 = readFixture("fixtures/rsa1024_signed.b64");
    Bytes corruptedSigned = *base64Decode(signed1024);
    corruptedSigned[5] ^= 0x10;
    // Fixed inputs, so each outcome (log line or garbage payload) is the same on every run.
    EXPECT_EQ(Tool::decryptStringPrivateKey(encrypted2048, privateKeyPem(1024)).value_or(""), "");
    EXPECT_EQ(
        Tool::decryptStringPrivateKey(base64Encode(corrupted), privateKeyPem(2048)).value_or(""),
        "");
    EXPECT_EQ(Tool::decryptStringPublicKey(signed1024, publicKeyPem(2048)).value_or(""), "");
    EXPECT_EQ(Tool::decryptStringPublicKey(base64Encode(corruptedSigned), publicKeyPem(1024))
                  .value_or(""),
              "");
}

TEST(RsaPayload, EndsAtAZeroByte) {
    const Bytes plain = {'a', 'b', 0, 'c', 'd'};
    const auto cipher = KelmoEncryptTool::encryptDataPublicKey(plain, publicKeyPem(1024));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(KelmoEncryptTool::decryptDataPrivateKey(*cipher, privateKeyPem(1024)), bytesOf("ab"));
}

// Keys are kept between calls; each call must still use the key it is given. The keys differ in
// size and text (one is as long as another: text after the end marker is ignored), and more of
// them take turns than are kept at once, so a stale or evicted entry shows as a wrong block size
// or a ciphertext its private key cannot read.
TEST(RsaKeyChanges, EachCallUsesTheKeyItIsGiven) {
    struct Key {
        int bits;
        std::string publicText;
    };
    std::string short512 = publicKeyPem(512);
    short512.resize(publicKeyPem(1024).size(), '\n');
    const Key keys[] = {{1024, publicKeyPem(1024)},
                        {2048, publicKeyPem(2048)},
                        {512, short512},
                        {1024, readFixture("keys/rsa1024_public.b64")},
                        {2048, testing::bareLine(publicKeyPem(2048))}};
    const Bytes plain = textBytes(60);
    const int order[] = {0, 1, 0, 2, 0, 3, 4, 1, 0, 4, 2, 2, 3, 0};
    for (const int k : order) {
        const auto& key = keys[k];
        SCOPED_TRACE(::testing::Message() << "key " << k);
        const auto cipher = KelmoEncryptTool::encryptDataPublicKey(plain, key.publicText);
        ASSERT_TRUE(cipher);
        const std::size_t blockSize = key.bits / 8;
        EXPECT_EQ(cipher->size(), blockSize * blocksFor(plain.size(), blockSize));
        EXPECT_EQ(KelmoEncryptTool::decryptDataPrivateKey(*cipher, privateKeyPem(key.bits)), plain);
    }
}

// A text imports as the kind of key it was asked for, also after it was used as the other kind.
TEST(RsaKeyChanges, APrivateKeyTextIsNoPublicKey) {
    const Bytes plain = textBytes(20);
    ASSERT_TRUE(KelmoEncryptTool::encryptDataPrivateKey(plain, privateKeyPem(1024)));
    EXPECT_EQ(KelmoEncryptTool::encryptDataPublicKey(plain, privateKeyPem(1024)), std::nullopt);
    ASSERT_TRUE(KelmoEncryptTool::encryptDataPublicKey(plain, publicKeyPem(1024)));
    EXPECT_EQ(KelmoEncryptTool::decryptDataPrivateKey(Bytes(128, 1), publicKeyPem(1024)),
              std::nullopt);
}

// Workers encrypt at once, each with its own key, while the keys take turns in the shared store.
TEST(RsaKeyChanges, ConcurrentCallsWithDifferentKeys) {
    const int bits[] = {512, 1024, 2048, 1024};
    const Bytes plain = textBytes(40);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const int b = bits[(t + i) % 4];
                const auto cipher = KelmoEncryptTool::encryptDataPublicKey(plain, publicKeyPem(b));
                const std::size_t blockSize = b / 8;
                if (!cipher || cipher->size() != blockSize * blocksFor(plain.size(), blockSize) ||
                    KelmoEncryptTool::decryptDataPrivateKey(*cipher, privateKeyPem(b)) != plain) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Runs a program without a shell; -1 when it cannot be started.
int runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool opensslAvailable() {
    return runProgram({"openssl", "version"}) == 0;
}

// A peer other than ourselves reads the ciphertext of the 216-character key format: openssl
// decrypts each 128-byte block on its own.
TEST(RsaInterop, OpensslDecryptsOurCiphertext) {
    if (!opensslAvailable()) GTEST_SKIP() << "openssl is not on PATH";
    const std::string key = readFixture("keys/rsa1024_public.b64");
    ASSERT_EQ(key.size(), 216u);
    const std::string text = std::string(150, 'q') + " routing envelope " + kFixtureText;
    const auto cipher = base64Decode(KelmoEncryptTool::encryptStringPublicKey(text, key));
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 256u);

    const auto dir =
        std::filesystem::temp_directory_path() / ("orvil-rsa-interop-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string recovered;
    for (std::size_t offset = 0; offset < cipher->size(); offset += 128) {
        const auto in = dir / "block.bin";
        const auto out = dir / "plain.bin";
        {
            std::ofstream file(in, std::ios::binary);
            file.write(reinterpret_cast<const char*>(cipher->data() + offset), 128);
        }
        ASSERT_EQ(runProgram({"openssl", "pkeyutl", "-decrypt", "-inkey",
                              testing::fixturePath("keys/rsa1024_private.pem"), "-in", in.string(),
                              "-out", out.string()}),
                  0);
        std::ifstream file(out, std::ios::binary);
        recovered.append(std::istreambuf_iterator<char>(file), {});
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(recovered, text);
}

}  // namespace
}  // namespace orvil::crypto

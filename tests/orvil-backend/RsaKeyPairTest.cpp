// The backend's key pair: created once in its folder with private modes, loaded again after,
// and decrypting what the clients encrypt.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ChatFormBuilder.h"
#include "TestSupport.h"
#include "orvil-backend/RsaKeyPair.h"

namespace orvil::backend {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(RsaKeyPair, CreatesThePairOnceWithPrivateModesAndLoadsItAgain) {
    orvil::testing::TempHome home;
    fs::path dir = home.path() / "backend" / "keys";
    auto first = RsaKeyPair::loadOrCreate(dir);
    ASSERT_TRUE(first) << first.error();
    std::string publicKey = first->publicKeyBase64();
    EXPECT_EQ(publicKey.size(), 216u);
    EXPECT_EQ(publicKey.find_first_of("\r\n "), std::string::npos);
    EXPECT_EQ(first->blockSize(), 128u);

    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / RsaKeyPair::kPrivateKeyFile), 0600u);
    EXPECT_EQ(modeOf(dir / RsaKeyPair::kPublicKeyFile), 0600u);
    std::ifstream line(dir / RsaKeyPair::kPublicKeyFile);
    std::string written;
    std::getline(line, written);
    EXPECT_EQ(written, publicKey);

    // A lost public key file is written again from the private key.
    fs::remove(dir / RsaKeyPair::kPublicKeyFile);
    auto second = RsaKeyPair::loadOrCreate(dir);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->publicKeyBase64(), publicKey);
    EXPECT_TRUE(fs::exists(dir / RsaKeyPair::kPublicKeyFile));
}

TEST(RsaKeyPair, RefusesAFolderWhosePrivateKeyIsNotAKey) {
    orvil::testing::TempHome home;
    std::ofstream(home.path() / RsaKeyPair::kPrivateKeyFile) << "not a key";
    auto loaded = RsaKeyPair::loadOrCreate(home.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(RsaKeyPair::kPrivateKeyFile), std::string::npos);
}

TEST(RsaKeyPair, DecryptsBlockByBlockAndRefusesWhatItCannot) {
    auto keys = RsaKeyPair::generate(1024);
    ASSERT_TRUE(keys);
    for (std::size_t length : {1u, 116u, 117u, 118u, 234u, 235u, 600u}) {
        std::string text(length, 'x');
        text[0] = '\xE4';  // a multi-byte character may be split across two pieces
        std::string cipher = testing::rsaEncryptBase64(text, keys->publicKeyBase64());
        EXPECT_EQ(cipher.size(), 4 * ((128 * ((length + 116) / 117) + 2) / 3)) << length;
        EXPECT_EQ(keys->decryptBase64(cipher), text) << length;
    }
    auto other = RsaKeyPair::generate(1024);
    std::string foreign = testing::rsaEncryptBase64("{}", other->publicKeyBase64());
    EXPECT_FALSE(keys->decryptBase64(foreign));
    EXPECT_FALSE(keys->decryptBase64(""));
    EXPECT_FALSE(keys->decryptBlocks(std::vector<std::uint8_t>(127, 1)));
    EXPECT_FALSE(keys->decryptBlocks(std::vector<std::uint8_t>(128, 0)));
}

}  // namespace
}  // namespace orvil::backend

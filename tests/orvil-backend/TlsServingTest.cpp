// orvil-backend's own certificate (--tls-self-signed): a key it keeps is used only while it is
// still this user's secret, and starts at the same time end with one matching pair.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "orvil-backend/Backend.h"

namespace orvil::backend {
namespace {

namespace fs = std::filesystem;

// Whether the certificate file and the key file are one pair.
bool arePair(const TlsFiles& files) {
    // A file that is missing or can't be parsed leaves a null pointer and makes the answer false
    // instead of a crash. The OpenSSL free functions accept null, but fclose does not, hence the
    // two conditions at the end.
    FILE* certificateFile = std::fopen(files.certificateChain.c_str(), "rb");
    FILE* keyFile = std::fopen(files.privateKey.c_str(), "rb");
    X509* certificate =
        certificateFile ? PEM_read_X509(certificateFile, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    const bool pair = certificate && key && X509_check_private_key(certificate, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (certificateFile) std::fclose(certificateFile);
    if (keyFile) std::fclose(keyFile);
    return pair;
}

// Each case makes a key, changes it on disk and asks for it again. An unsuitable key must lead to
// an error and not to a quiet replacement.
TEST(SelfSignedTls, AKeptKeyIsUsedOnlyWhileItIsPrivate) {
    testing::TempHome home;
    struct Case {
        const char* what;
        std::function<void(const fs::path& key)> change;
        bool used;
    } cases[] = {
        {"as it was made", [](const fs::path&) {}, true},
        {"readable by others", [](const fs::path& key) { ::chmod(key.c_str(), 0644); }, false},
        {"readable by the group", [](const fs::path& key) { ::chmod(key.c_str(), 0640); }, false},
        {"a link to a copy elsewhere",
         [&](const fs::path& key) {
             // The copy must come before the removal, and the removal before the link, because a
             // link can't be created over an existing name.
             fs::copy_file(key, home.path() / "elsewhere.pem");
             fs::remove(key);
             fs::create_symlink(home.path() / "elsewhere.pem", key);
         },
         false},
        {"another user's",
         [](const fs::path& key) {
             // Giving a file to another user needs root. Otherwise the case falls back to a key
             // that others may read.
             if (::getuid() == 0) {
                 ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
             } else {
                 ASSERT_EQ(::chmod(key.c_str(), 0604), 0);  // without root: still refused
             }
         },
         false},
        {"in a folder that is a link",
         [](const fs::path& key) {
             // The key itself is unchanged and its old path still leads to it. Only the folder in
             // that path has become a link.
             const fs::path folder = key.parent_path();
             fs::rename(folder, folder.string() + "-real");
             fs::create_directory_symlink(folder.string() + "-real", folder);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = home.path() / "data";
        fs::remove_all(data);
        // copy_file fails when its target exists, so a leftover copy has to go as well. Removing a
        // missing file is no error.
        fs::remove(home.path() / "elsewhere.pem");
        bool made = false;
        auto first = selfSignedTls(data, made);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(made);
        c.change(first->privateKey);
        auto again = selfSignedTls(data, made);
        if (c.used) {
            ASSERT_TRUE(again) << again.error();
            // The flag is still true from the first call, so the second call must clear it when it
            // reuses the key.
            EXPECT_FALSE(made);
            EXPECT_EQ(again->privateKey, first->privateKey);
        } else {
            ASSERT_FALSE(again);
            EXPECT_NE(again.error().find(first->privateKey.parent_path().string()),
                      std::string::npos)
                << again.error();
        }
    }
}

TEST(SelfSignedTls, StartsAtTheSameTimeKeepOneMatchingPair) {
    testing::TempHome home;
    // Whether the starts really overlap is up to the scheduler, so one round proves little. Each
    // round has its own folder, so the six threads all find no key.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const fs::path data = home.path() / ("data-" + std::to_string(round));
        std::vector<std::thread> starts;
        std::vector<std::string> failures(6);
        for (std::size_t i = 0; i < failures.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes just its own slot of a vector that is already full size, so no lock is
            // needed, and the slots are read after all threads have joined.
            starts.emplace_back([&, i] {
                bool made = false;
                auto files = selfSignedTls(data, made);
                if (!files) failures[i] = files.error();
            });
        }
        for (auto& start : starts) start.join();
        for (const auto& failure : failures) EXPECT_EQ(failure, "");
        // If one start's certificate ended up beside another start's key, each file would be valid
        // alone but the pair would not match.
        EXPECT_TRUE(arePair({data / "tls" / "cert.pem", data / "tls" / "key.pem"}));
    }
}

}  // namespace
}  // namespace orvil::backend

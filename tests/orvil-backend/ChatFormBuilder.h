#pragma once
// Builds chat uploads the way the intents extension does, with OpenSSL directly: the routing
// envelope RSA-encrypted with the backend's public key in PKCS#1 v1.5 pieces of 117 bytes.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/Codec.h"
#include "orvil-backend/RequestDecoders.h"

namespace orvil::backend::testing {

// Base64 of the concatenated blocks; empty when the key does not load.
inline std::string rsaEncryptBase64(const std::string& text, const std::string& publicKeyBase64) {
    auto der = crypto::base64Decode(publicKeyBase64);
    if (!der) return {};
    const unsigned char* p = der->data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
    if (!key) return {};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    const std::size_t block = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    const std::size_t piece = block - 11;
    std::vector<std::uint8_t> cipher;
    for (std::size_t offset = 0; offset < text.size(); offset += piece) {
        std::size_t n = std::min(piece, text.size() - offset);
        std::vector<unsigned char> out(block);
        std::size_t outLength = out.size();
        if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLength,
                             reinterpret_cast<const unsigned char*>(text.data()) + offset, n) != 1)
            return {};
        cipher.insert(cipher.end(), out.begin(), out.begin() + static_cast<long>(outLength));
    }
    return crypto::base64Encode(cipher);
}

// The five parts of a chat upload, each field open to change before it is sent.
struct ChatForm {
    std::string uId;
    std::string pkgName = "com.kelmo.orvil";
    std::string appTime = "1700000000";
    std::string question = "What is the capital of France?";
    std::string system = "You are a helpful assistant";
    nlohmann::json history = nlohmann::json::array();
    nlohmann::json routing;  // built from the fields above unless set
    std::string publicKey;

    nlohmann::json routingEnvelope() const {
        if (!routing.is_null()) return routing;
        return {{"appTime", appTime},
                {"priority", "99"},
                {"uId", uId},
                {"pkgName", pkgName},
                {"platFormId", "OpenAIChatGPT"}};
    }
    std::string content() const {
        return nlohmann::json{
            {"input_txt", question}, {"system", system}, {"history_data", history}}
            .dump();
    }
    std::string sign() const { return crypto::md5Hex(pkgName + uId + appTime); }

    FormFields parts() const {
        return {{"sign", sign()},
                {"decrypt", rsaEncryptBase64(routingEnvelope().dump(), publicKey)},
                {"content", content()},
                {"pkgName", pkgName},
                {"uId", uId}};
    }
};

}  // namespace orvil::backend::testing

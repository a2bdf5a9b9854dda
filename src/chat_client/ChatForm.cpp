#include "chat_client/ChatForm.h"

#include "chat_client/transport/ChatRequestURL.h"
#include "crypto/KelmoEncryptTool.h"

namespace orvil::chat_client {

namespace {

// The routing envelope's platform name: the two words written together.
constexpr const char* kPlatformId =
    "OpenAI"
    "ChatGPT";

}  // namespace

platform::Value::Dictionary chatForm(const ChatFormInput& input) {
    const auto& [userId, question, systemPrompt, history, pkgName, appTime, publicKey] = input;
    platform::Value::Dictionary form;
    const platform::Value body(platform::Value::Dictionary{
        {"input_txt", question},
        {"system", systemPrompt},
        {"history_data", history},
    });
    // A history entry JSON cannot carry leaves "content" out; the form then goes without parts.
    if (auto content = platform::toJsonText(body)) form["content"] = *content;

    form["pkgName"] = pkgName;
    form["uId"] = userId;
    form["sign"] = ChatRequestURL::md5Hex(pkgName + userId + appTime);

    const platform::Value envelope(platform::Value::Dictionary{
        {"appTime", appTime},
        {"priority", "99"},
        {"uId", userId},
        {"pkgName", pkgName},
        {"platFormId", kPlatformId},
    });
    if (auto envelopeText = platform::toJsonText(envelope)) {
        form["decrypt"] =
            crypto::KelmoEncryptTool::encryptStringPublicKey(*envelopeText, publicKey);
    }
    return form;
}

}  // namespace orvil::chat_client

#pragma once
// How an intent and its shortcuts describe themselves to the platform: titles, the string
// parameter and the phrases, as localisation keys. The platform looks the keys up when it shows
// them.

#include <optional>
#include <string>
#include <vector>

namespace orvil::intents {

struct InputOptions {
    std::string keyboardType = "asciiCapable";
    std::string capitalizationType = "words";
    bool multiline = false;
    bool autocorrect = true;
    bool smartQuotes = true;
    bool smartDashes = true;
};

struct StringParameterDeclaration {
    std::string name;  // the stored property
    std::string titleKey;
    std::string descriptionKey;
    std::optional<std::string> defaultValue;
    std::string requestValueDialogKey;  // asks for a missing value
    InputOptions inputOptions;
};

struct IntentDeclaration {
    std::string typeName;
    std::string titleKey;
    StringParameterDeclaration parameter;
};

// What perform() hands back to the platform: a result with a dialog.
struct IntentResultWithDialog {
    std::string dialog;
    // False when the dialog tells of a failure (an error's description, the retry text): the
    // platform shows it the same way; a command line also says where to look.
    bool answered = false;
    // Why there was no answer, in plain words, when the dialog does not say: a refusal of the
    // backend, or a TLS failure's cause and host; empty otherwise. Not part of the dialog, which
    // reads as the platform shows it.
    std::string failureReason;
};

}  // namespace orvil::intents

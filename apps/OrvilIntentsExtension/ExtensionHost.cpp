#include "ExtensionHost.h"

#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "Serve.h"
#include "Session.h"
#include "SpokenDialog.h"
#include "chat_client/AIRobotRequertModel.h"
#include "chat_client/transport/ChatRequest.h"
#include "common/CommandLine.h"
#include "common/ProgramVersion.h"
#include "crypto/KeyCheck.h"
#include "intents/OrvilIntentsExtension.h"
#include "intents/model/SettingsKeys.h"
#include "platform/base/DebugLog.h"
#include "platform/base/Expected.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/HttpTempFile.h"
#include "platform/storage/Config.h"
#include "platform/storage/Defaults.h"
#include "platform/terminal/LineEditor.h"
#include "platform/text/LocalizedStrings.h"
#include "platform/value/Value.h"

namespace orvil::extension_host {

namespace {

constexpr const char* kProgram = kProgramName;
constexpr double kDefaultExitGraceSeconds = 5;

// Who asked the main queue to stop first, and with which status; a signal's status overrides.
platform::Mutex gExitMutex;
bool gExitRequested ORVIL_GUARDED_BY(gExitMutex) = false;
int gExitStatus ORVIL_GUARDED_BY(gExitMutex) = 0;

int exitStatus() {
    platform::MutexLock lock(gExitMutex);
    return gExitStatus;
}

// What the signal thread and the exit run for the mode; never destroyed, as the signal thread may
// read it while the process exits.
struct ExitActions {
    std::function<void()> signalNotice;
    std::function<void()> atProgramEnd;
};
ExitActions& exitActions() ORVIL_REQUIRES(gExitMutex) {
    static auto* actions = new ExitActions();
    return *actions;
}

void runAtProgramEnd() {
    std::function<void()> last;
    {
        platform::MutexLock lock(gExitMutex);
        last = std::exchange(exitActions().atProgramEnd, nullptr);
    }
    if (last) last();
    // However the program ends, it leaves no files: the exit handlers that would remove the HTTP
    // client's folder are skipped by the ways out that do not wait for the work under way.
    platform::removePrivateTemporaryFolder();
}

// --- Settings

using SettingCheck = platform::Expected<void, std::string>;

// What orvil-host setup writes (the app-group suite and the string tables), not just the folder:
// a folder that `orvil-host defaults write` made holds neither, and every question would then go
// out with empty identifiers and every shortcut show its raw keys.
SettingCheck checkHome() {
    const auto home = platform::config::home();
    std::error_code ec;
    const auto status = std::filesystem::status(home, ec);
    const std::string setupFirst = ": run orvil-host setup first";
    if (status.type() == std::filesystem::file_type::not_found)
        return platform::Unexpected("ORVIL_HOME (" + home.string() + ") does not exist" +
                                    setupFirst);
    if (ec || !std::filesystem::is_directory(status) || ::access(home.c_str(), R_OK | X_OK) != 0)
        return platform::Unexpected("ORVIL_HOME (" + home.string() + ") is not a readable folder");
    const auto group = platform::Defaults::suite(platform::kAppGroupSuiteName);
    const auto uuid = group ? group->stringForKey(intents::settings::kAppUUID) : std::nullopt;
    if (!uuid || uuid->empty())
        return platform::Unexpected("ORVIL_HOME (" + home.string() + ") holds no settings suite " +
                                    platform::kAppGroupSuiteName + " with an " +
                                    intents::settings::kAppUUID + setupFirst);
    bool tables = false;
    for (const auto& entry : std::filesystem::directory_iterator(home / "Resources", ec)) {
        if (entry.path().extension() == ".lproj" &&
            std::filesystem::is_regular_file(entry.path() / "Localizable.strings", ec)) {
            tables = true;
            break;
        }
    }
    if (!tables)
        return platform::Unexpected("ORVIL_HOME (" + home.string() +
                                    ") holds no string tables (Resources/<lang>.lproj/"
                                    "Localizable.strings)" +
                                    setupFirst);
    return {};
}

// The settings the checks accept read here without a second look.
std::chrono::milliseconds exitGrace() {
    const std::string text = platform::config::value(platform::config::kExitGraceSeconds);
    const double seconds =
        text.empty() ? kDefaultExitGraceSeconds : std::strtod(text.c_str(), nullptr);
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// --- Signals: waited for on a thread of their own, then handed to the main queue.

sigset_t exitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // the terminal went away: end as for SIGTERM
    return set;
}

// Before any other thread exists, so that every thread inherits the mask and only the waiting
// thread ever sees these signals.
void blockExitSignals() {
    const sigset_t set = exitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startSignalThread() {
    std::thread([] {
        const sigset_t set = exitSignals();
        bool first = true;
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (first) {
                // Also when the program is already on its way out: it still drains, then
                // reports the signal.
                first = false;
                bool alreadyRequested = false;
                std::function<void()> notice;
                {
                    platform::MutexLock lock(gExitMutex);
                    gExitStatus = 128 + signal;
                    alreadyRequested = std::exchange(gExitRequested, true);
                    notice = exitActions().signalNotice;
                }
                if (notice) notice();
                if (!alreadyRequested) platform::mainQueue().stop();
            } else {
                // A second interrupt while draining: leave at once.
                runAtProgramEnd();
                std::_Exit(128 + signal);
            }
        }
    }).detach();
}

// --- Modes

// The text asked for on the terminal, edited as at the session's prompt.
std::string readLineAfterPrompt(const std::string& prompt, bool& gotLine) {
    const auto editor = platform::LineEditor::open(kProgram);
    const auto line = readTerminalLine(prompt + " ", editor.get());
    gotLine = line.has_value();
    return platform::sanitizeUtf8(line.value_or(""));
}

platform::Value declarationJson(const intents::IntentDeclaration& declaration) {
    using platform::localizedString;
    using Dict = platform::Value::Dictionary;
    const auto& parameter = declaration.parameter;
    const auto& options = parameter.inputOptions;
    return Dict{
        {"type", declaration.typeName},
        {"title", localizedString(declaration.titleKey)},
        {"parameter",
         Dict{
             {"name", parameter.name},
             {"title", localizedString(parameter.titleKey)},
             {"description", localizedString(parameter.descriptionKey)},
             {"defaultValue", parameter.defaultValue ? platform::Value(*parameter.defaultValue)
                                                     : platform::Value()},
             {"requestValueDialog", localizedString(parameter.requestValueDialogKey)},
             {"inputOptions",
              Dict{
                  {"keyboardType", options.keyboardType},
                  {"capitalizationType", options.capitalizationType},
                  {"multiline", options.multiline},
                  {"autocorrect", options.autocorrect},
                  {"smartQuotes", options.smartQuotes},
                  {"smartDashes", options.smartDashes},
              }},
         }},
    };
}

std::string shortcutsJson() {
    platform::Value::Array intentsList{
        declarationJson(intents::OrvilIntentsExtension::StartChat::declaration()),
        declarationJson(intents::OrvilIntentsExtension::ContinueChat::declaration()),
    };
    platform::Value::Array shortcuts;
    for (const auto& shortcut : intents::OrvilIntentsExtension::ShortcutsProvider::appShortcuts()) {
        platform::Value::Array phrases;
        for (const auto& phrase : shortcut.phrases)
            phrases.emplace_back(platform::sanitizeUtf8(phrase));
        shortcuts.emplace_back(platform::Value::Dictionary{
            {"intent", shortcut.intent->typeName},
            {"phrases", std::move(phrases)},
        });
    }
    const platform::Value document(platform::Value::Dictionary{
        {"intents", std::move(intentsList)},
        {"shortcuts", std::move(shortcuts)},
    });
    return platform::toJsonText(document, platform::JsonStyle::pretty).value_or("{}");
}

// Leaves the process after the in-flight network work has finished or the grace ended. A
// service's exit keeps all of it, the voice included, within the one deadline it started
// (`finished`: nothing else was left under way); a command's dialog is spoken to its end, as it
// was asked for, and the grace follows.
[[noreturn]] void drainAndExit(std::chrono::milliseconds grace,
                               std::optional<std::chrono::steady_clock::time_point> serviceDeadline,
                               bool finished) {
    const bool spoken = finishSpeech(serviceDeadline);
    const auto deadline = serviceDeadline.value_or(std::chrono::steady_clock::now() + grace);
    const bool drained =
        platform::drainInFlightWork(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now()),
                                             std::chrono::milliseconds(0))) &&
        spoken && finished;
    runAtProgramEnd();
    std::fflush(stdout);
    std::fflush(stderr);
    if (drained) std::exit(exitStatus());
    // Work still running on other threads: skip the static destructors it may still use.
    std::_Exit(exitStatus());
}

}  // namespace

void onExitSignal(std::function<void()> notice) {
    platform::MutexLock lock(gExitMutex);
    exitActions().signalNotice = std::move(notice);
}

void atProgramEnd(std::function<void()> last) {
    platform::MutexLock lock(gExitMutex);
    exitActions().atProgramEnd = std::move(last);
}

std::optional<std::string> chatKeyProblem() {
    const auto problem =
        crypto::publicKeyProblem(platform::config::value(platform::config::kChatPublicKey));
    if (!problem) return std::nullopt;
    return std::string(platform::config::kChatPublicKey) + " " + *problem +
           ": the chat backend cannot read the questions; set it to its public key "
           "(orvil-backend --print-public-key)";
}

void sayChatKeyProblem() {
    if (auto problem = chatKeyProblem()) std::cerr << kProgram << ": " << *problem << std::endl;
}

std::string unansweredHint(const std::string& reason) {
    std::string hint = std::string(kProgram) + ": the question got no answer";
    // The usual cause for a new user, said whether or not the debug log is on.
    const auto key = chatKeyProblem();
    if (!reason.empty()) {
        hint += ": " + reason;
        return key ? hint + "; " + *key : hint;
    }
    if (key) return hint + "; " + *key;
    return hint + "; " +
           (platform::config::debugLogEnabled() ? "the debug log above says why"
                                                : "run with ORVIL_DEBUG_LOG=1 to see why");
}

std::optional<std::string> questionWarning(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return std::string(kProgram) + ": the question is empty; it is sent as it stands";
    if (text.size() > kLongestQuestionBytes)
        return std::string(kProgram) + ": the question is " + std::to_string(text.size()) +
               " bytes, longer than the backend takes (" + std::to_string(kLongestQuestionBytes) +
               " bytes); it is sent as it stands and will likely be refused";
    return std::nullopt;
}

bool printLine(const std::string& text) {
    errno = 0;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    // Nobody reads what follows: take no more input, drain, and say why the program ended.
    const int error = errno;
    std::clearerr(stdout);
    {
        platform::MutexLock lock(gExitMutex);
        if (gExitRequested) return false;
    }
    if (error == EPIPE) {
        std::cerr << kProgram << ": standard output was closed by its reader; stopping\n";
        requestExit(kExitOutputClosed);
    } else {
        std::cerr << kProgram << ": cannot write standard output: " << std::strerror(error)
                  << "; stopping\n";
        requestExit(kExitOutputFailed);
    }
    return false;
}

std::string askingDialog(IntentKind kind) {
    const auto& declaration = kind == IntentKind::start
                                  ? intents::OrvilIntentStartChat::declaration()
                                  : intents::OrvilIntentContinueChat::declaration();
    return platform::localizedString(declaration.parameter.requestValueDialogKey);
}

void performIntent(IntentKind kind, std::string text, std::function<void(std::string)> done) {
    auto completion = [done = std::move(done)](intents::IntentResultWithDialog result) {
        const std::string dialog = result.dialog;
        if (done) done(std::move(result.dialog));
        // The dialog reads the same as on the phone; a person at a terminal is told where to look.
        if (!result.answered) std::cerr << unansweredHint(result.failureReason) << std::endl;
        speakDialog(dialog);
    };
    // Every entry point (perform, either session, serve) says the same of such a question.
    if (auto warning = questionWarning(text)) std::cerr << *warning << std::endl;
    if (kind == IntentKind::start) {
        intents::OrvilIntentStartChat intent;
        intent.text = std::move(text);
        intent.perform(std::move(completion));
    } else {
        intents::OrvilIntentContinueChat intent;
        intent.text = std::move(text);
        intent.perform(std::move(completion));
    }
}

std::optional<std::string> readTerminalLine(const std::string& prompt,
                                            platform::LineEditor* editor) {
    if (editor) return editor->readLine(prompt);
    std::cerr << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

bool exitRequested() {
    platform::MutexLock lock(gExitMutex);
    return gExitRequested;
}

void requestExit(int status) {
    {
        platform::MutexLock lock(gExitMutex);
        if (std::exchange(gExitRequested, true)) return;
        gExitStatus = status;
    }
    platform::mainQueue().stop();
}

int appExtensionMain(int argc, char** argv) {
    blockExitSignals();
    platform::setDebugLogProgramName(kProgram);

    CLI::App app{
        "The Orvil intents extension: puts a question to the assistant and prints the "
        "answer, as the platform does when it performs the extension's intents.",
        kProgram};
    app.require_subcommand(1);
    programs::addVersionFlag(app, kProgram);
    app.footer(
        "Settings (ORVIL_HOME, ORVIL_CHAT_BASE_URL, ORVIL_CHAT_TEST_BASE_URL, "
        "ORVIL_CHAT_PUBLIC_KEY, ...) come from the built-in defaults, then the file "
        "$XDG_CONFIG_HOME/orvil/orvil.conf (else ~/.config/orvil/orvil.conf; NAME=VALUE lines, "
        "see orvil-host config), then the environment, which wins. Started by D-Bus activation, "
        "the program sees the file only. A bad setting stops it with status 3. Before it exits "
        "the program waits up to ORVIL_EXIT_GRACE_SECONDS (default 5) for requests already under "
        "way. ORVIL_DEBUG_LOG=1 writes the debug log on stderr, with a line for each failed "
        "exchange.");

    auto* perform = app.add_subcommand("perform", "Perform one intent and print its dialog");
    std::string intentName;
    std::optional<std::string> textOption;
    perform->add_option("intent", intentName, "start (start a chat) or continue (continue it)")
        ->required()
        ->check(CLI::IsMember({"start", "continue"}));
    perform->add_option("--text", textOption,
                        "The question; asked for on a terminal when left out");

    auto* session = app.add_subcommand(
        "session",
        "Perform many intents in one process: one JSON object per line on stdin "
        "({\"intent\":\"start\"|\"continue\",\"text\":\"...\"}), one {\"dialog\":\"...\"} per line "
        "on stdout; an interactive chat on a terminal");
    auto* shortcuts = app.add_subcommand(
        "shortcuts", "Print the shortcuts and the intents' declarations, localised, as JSON");
    auto* serve = app.add_subcommand(
        "serve",
        "Serve the intents on the D-Bus session bus as <ORVIL_HOST_BUNDLE_ID>."
        "OrvilIntentsExtension: com.kelmo.orvil.Intents1 (StartChat, ContinueChat), KRunner's "
        "org.kde.krunner1 at /runner and GNOME Shell's search provider; the launcher's answers "
        "are shown as notifications");
    std::optional<double> idleSeconds;
    serve
        ->add_option("--exit-when-idle", idleSeconds,
                     "Exit after S seconds with no call and no question under way")
        ->option_text("S")
        ->check(programs::secondsUpTo(86400, true));
    SpeechChoice speech;
    for (auto* speaking : {perform, session, serve}) {
        speaking->add_flag("--speak", speech.speak, "Also speak each dialog, in its language");
        speaking
            ->add_option("--speak-to", speech.wavFile,
                         "Write the spoken dialog to FILE.wav instead (the last one)")
            ->option_text("FILE.wav")
            ->check([](const std::string& name) { return problemOfWavFile(name).value_or(""); });
    }

    if (auto status = programs::parseCommandLine(app, argc, argv, kExitUsage)) return *status;

    std::string problem;
    if (auto settings = platform::config::validate(); !settings) {
        problem = settings.error();
    } else if (auto home = checkHome(); !home) {
        problem = home.error();
    }
    const std::chrono::milliseconds grace = exitGrace();
    if (!problem.empty()) {
        std::cerr << kProgram << ": bad settings: " << problem << "\n";
        return kExitBadSettings;
    }
    const bool interactive = ::isatty(STDIN_FILENO) == 1;
    chooseSpeech(speech);
    if (shortcuts->parsed()) {
        if (printLine(shortcutsJson())) requestExit(0);
    } else if (perform->parsed()) {
        const IntentKind kind =
            intentName == "start" ? IntentKind::start : IntentKind::continueChat;
        std::string text;
        if (textOption) {
            text = platform::sanitizeUtf8(*textOption);
        } else if (interactive) {
            bool gotLine = false;
            text = readLineAfterPrompt(askingDialog(kind), gotLine);
            if (!gotLine) {
                // The terminal echoed ^D on the prompt's line: the message starts a line of its
                // own.
                std::cerr << "\n" << kProgram << ": no text given\n";
                return kExitUsage;
            }
        } else {
            std::cerr << kProgram << ": perform needs --text TEXT when stdin is not a terminal\n"
                      << "Run with --help for more information.\n";
            return kExitUsage;
        }
        platform::mainQueue().async([kind, text = std::move(text)]() mutable {
            performIntent(kind, std::move(text), [](std::string dialog) {
                if (printLine(dialog)) requestExit(0);
            });
        });
    } else if (session->parsed()) {
        platform::mainQueue().async(interactive ? startInteractiveSession : startPipedSession);
    } else if (serve->parsed()) {
        ServeOptions options;
        if (idleSeconds)
            options.exitWhenIdle =
                std::chrono::milliseconds(static_cast<long>(*idleSeconds * 1000));
        if (const int status = startServe(options); status != 0) return status;
    }
    if (perform->parsed() || session->parsed() || serve->parsed()) {
        // The chat client's two sessions, which carry the first request (the identifier or the
        // chat upload) and the analytics, are made (their network threads started) on the main
        // queue once the intent has been handed to its worker: while the worker builds the
        // first request, instead of after.
        platform::mainQueue().async([] { (void)chat_client::ChatRequest::shared(); });
    }

    startSignalThread();
    platform::mainQueue().run();
    if (!serve->parsed()) drainAndExit(grace, std::nullopt, true);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const bool finished = finishServe(deadline);
    drainAndExit(grace, deadline, finished);
}

}  // namespace orvil::extension_host

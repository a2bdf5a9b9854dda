// OrvilNotificationService: hands one push payload (or a stream of them) to NotificationService as
// the platform would, prints the content the user is shown (and shows it on the desktop when
// asked), and lets the arrival report finish before exiting.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "Program.h"
#include "PushCommands.h"
#include "Pushes.h"
#include "common/CommandLine.h"
#include "common/ProcessStart.h"
#include "common/ProgramVersion.h"
#include "notification_service/NotificationService.h"
#include "platform/base/DebugLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTempFile.h"
#include "platform/notifications/NotificationContent.h"
#include "platform/storage/Config.h"
#include "platform/storage/Defaults.h"
#include "platform/value/Value.h"

namespace orvil::program {

std::atomic<int> pendingSignal{0};

}  // namespace orvil::program

namespace {

using namespace orvil;
using namespace orvil::program;
using Clock = std::chrono::steady_clock;
using platform::Expected;
using platform::Unexpected;

constexpr double kDefaultExitGraceSeconds = 5;
constexpr double kLongestExitGraceSeconds = 3600;

std::chrono::milliseconds exitGraceSetting{static_cast<long long>(kDefaultExitGraceSeconds * 1000)};
std::atomic<bool> standardOutputGone{false};
std::atomic<bool> readerLeft{false};

// The exit grace, from the checked settings (validateSettings() refuses one that does not parse).
Expected<void, std::string> readOwnSettings() {
    const std::string text = platform::config::value(platform::config::kExitGraceSeconds);
    const double seconds =
        text.empty() ? kDefaultExitGraceSeconds : std::strtod(text.c_str(), nullptr);
    if (!(seconds >= 0) || seconds > kLongestExitGraceSeconds)
        return Unexpected(std::string(platform::config::kExitGraceSeconds) +
                          " must be a number of seconds from 0 to 3600 (is \"" + text + "\")");
    exitGraceSetting = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return {};
}

// The settings folder: one that cannot be used is a bad setting; a missing one leaves every
// setting at its default, the test switch included, which is worth a word.
Expected<void, std::string> checkHome() {
    const std::filesystem::path home = platform::config::home();
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return Unexpected("the settings folder " + home.string() +
                              " cannot be used: " + std::strerror(errno));
        std::cerr << kProgram << ": no settings folder at " << home.string()
                  << ": going on with the defaults, so the test switch (isServiceDebugForTest) "
                     "is off\n";
        return {};
    }
    if (!S_ISDIR(st.st_mode))
        return Unexpected("the settings folder " + home.string() + " is not a folder");
    if (::access(home.c_str(), R_OK | X_OK) != 0)
        return Unexpected("the settings folder " + home.string() +
                          " cannot be read: " + std::strerror(errno));
    return {};
}

}  // namespace

namespace orvil::program {

std::chrono::milliseconds exitGrace() {
    return exitGraceSetting;
}

// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, so the main thread can still
// print what it took, drain the work under way and clear the attachment files before the signal
// ends the process.
void watchSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any other thread starts
    std::thread([signals] {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0) {
            pendingSignal = signal;
            platform::mainQueue().notify();
        }
    }).detach();
}

long readInput(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        pollfd input{fd, POLLIN, 0};
        if (::poll(&input, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

bool writeLine(const std::string& line) {
    if (standardOutputGone) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            standardOutputGone = true;
            // A reader that went away is an ordinary end (`| head -1`), not worth a word.
            if (error == EPIPE)
                readerLeft = true;
            else
                std::cerr << kProgram
                          << ": cannot write to standard output: " << std::strerror(error) << "\n";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readerGone() {
    return readerLeft;
}

// A pipe's writer learns that its reader went away only when it next writes, which for a push
// waiting on its picture may be half a minute off, and for a quiet stream never: poll() says so
// at once (POLLERR), and the loop ends on it.
void watchOutput() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    std::thread([] {
        pollfd output{STDOUT_FILENO, 0, 0};
        while (::poll(&output, 1, -1) < 0 && errno == EINTR) {
        }
        if (output.revents & (POLLERR | POLLHUP)) {
            readerLeft = true;
            standardOutputGone = true;
            platform::mainQueue().notify();
        }
    }).detach();
}

namespace {

[[noreturn]] void endBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    std::_Exit(128 + signal);
}

// The program keeps no files: attachments go with the process (unless kept on request), and so
// does the HTTP client's folder of download files, with whatever an unfinished download left.
void removeFilesAtExit() {
    platform::removeAttachmentStore();
    platform::removePrivateTemporaryFolder();
}

}  // namespace

int finish(Clock::time_point drainUntil, int status) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - Clock::now());
    const bool drained = platform::drainInFlightWork(std::max(left, std::chrono::milliseconds(0)));
    // The desktop copies the pictures it shows, so they stay until it is done.
    const bool shown =
        waitForDesktop(pendingSignal != 0 ? std::optional(drainUntil) : std::nullopt);
    sayWhichReportsAreUndelivered();
    removeFilesAtExit();
    if (pendingSignal != 0) endBySignal(pendingSignal);
    // Threads still at work (sessions, the desktop) must not meet the static destructors.
    if (!drained || !shown) std::_Exit(status);
    return status;
}

}  // namespace orvil::program

namespace {

using namespace orvil;
using namespace orvil::program;
using platform::Expected;
using platform::Unexpected;

bool useKeepDirectory(const std::string& keepDirectory) {
    if (keepDirectory.empty() || platform::keepAttachmentsIn(keepDirectory)) return true;
    std::cerr << kProgram << ": cannot use " << keepDirectory << " for attachments\n";
    return false;
}

// The whole payload from `fd`, refused once it passes the bound (a device that never ends, a
// file far larger than any push).
Expected<std::string, std::string> readBounded(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        return Unexpected(std::string(std::strerror(EISDIR)));
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const long n = readInput(fd, buffer, sizeof buffer);
        if (n < 0) return Unexpected(std::string(std::strerror(errno)));
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > kMaxPayloadBytes)
            return Unexpected("it is larger than " + std::to_string(kMaxPayloadBytes) + " bytes");
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

Expected<std::string, std::string> readPayloadText(const std::string& file) {
    if (file == "-") return readBounded(STDIN_FILENO);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Unexpected(std::string(std::strerror(errno)));
    auto text = readBounded(fd);
    ::close(fd);
    return text;
}

int handle(const std::string& file, const PushOptions& options, const std::string& keepDirectory) {
    // A person at a terminal would otherwise wait on a prompt that never shows.
    if (file == "-" && ::isatty(STDIN_FILENO) == 1)
        std::cerr << kProgram
                  << ": reading a push payload from standard input (end it with Ctrl-D; or give "
                     "FILE)\n";
    auto text = readPayloadText(file);
    if (!text) {
        std::cerr << kProgram << ": cannot read the push payload from "
                  << (file == "-" ? "standard input" : file) << ": " << text.error() << "\n";
        return 1;
    }
    auto payload = platform::readPushPayload(*text);
    if (!payload) {
        std::cerr << kProgram << ": malformed push payload: " << payload.error() << "\n";
        return 1;
    }
    if (!useKeepDirectory(keepDirectory)) return 1;
    return program::handle(std::move(*payload), options);
}

}  // namespace

int main(int argc, char** argv) {
    orvil::programs::keepStandardDescriptorsOpen();
    orvil::programs::ignoreBrokenPipes();
    // A few short-lived threads share the heap; an arena for each would only hold memory.
    mallopt(M_ARENA_MAX, 2);
    // This extension's settings are its own, not the intents extension's.
    platform::Defaults::setStandardSuiteName(platform::kNotificationServiceSuiteName);
    platform::setDebugLogProgramName(kProgram);
    CLI::App app{
        "The Orvil notification service extension. The command line plays the platform: it "
        "hands over push payloads and prints the notification content shown to the user, and "
        "with --show shows it on the desktop.",
        kProgram};
    app.require_subcommand(1);
    programs::addVersionFlag(app, kProgram);
    app.footer(
        "Settings (ORVIL_HOME, ORVIL_PUSH_BASE_URL, ORVIL_DES_KEY_PHRASE, ...) come from the "
        "built-in defaults, then the file $XDG_CONFIG_HOME/orvil/orvil.conf (else "
        "~/.config/orvil/orvil.conf; NAME=VALUE lines, see orvil-host config), then the "
        "environment, which wins. Started by D-Bus activation (push serve), the program sees the "
        "file only. A bad setting stops it with status 3.");

    std::string file = "-";
    double timeLimit = 30;
    std::string keepDirectory;
    bool show = false;
    // The options both subcommands take.
    const auto addPlatformOptions = [&](CLI::App* command) {
        command
            ->add_option("--time-limit", timeLimit,
                         "Seconds until the platform says the extension's time is running out "
                         "(for each push), more than 0 and at most 86400")
            ->check(programs::secondsUpTo(kLongestTimeLimit, false))
            ->capture_default_str();
        command->add_option("--keep-attachments", keepDirectory,
                            "Put attachment files in DIR and leave them there");
        command->add_flag("--show", show,
                          "Also show the content on the desktop, through the notification server "
                          "on the D-Bus session bus; a warning on standard error when it cannot");
    };
    auto* handleCommand = app.add_subcommand(
        "handle",
        "Handle one push payload ({\"aps\":{\"alert\":{...},\"mutable-content\":1},\"msgId\":...,"
        "\"picUrl\":...}, at most 1 MB) and print the content shown, as one JSON object on "
        "standard output. Attachment files are removed at exit unless --keep-attachments is "
        "given.");
    handleCommand->add_option("FILE", file, "The push payload in JSON, or - for standard input")
        ->capture_default_str();
    addPlatformOptions(handleCommand);
    auto* listenCommand = app.add_subcommand(
        "listen",
        "Handle a stream of push payloads from standard input, one JSON object per line (at most "
        "1 MB), up to 4 at once, and print one line per payload in input order: the content "
        "shown, or {\"error\": ...} for a malformed or overlong line. Ends at the end of input, "
        "or at a signal once what was taken is printed.");
    addPlatformOptions(listenCommand);
    program::addPushCommands(app);

    // Help and the version are no errors; every usage error is status 2, as getopt tools.
    if (auto status = programs::parseCommandLine(app, argc, argv, kExitUsage)) return *status;
    for (auto check : {platform::config::validate, readOwnSettings, checkHome}) {
        if (auto settings = check(); !settings) {
            std::cerr << kProgram << ": bad settings: " << settings.error() << "\n";
            return kExitBadSettings;
        }
    }
    if (auto status = program::runPushCommand()) return programs::finishOutput(kProgram, *status);
    if (show) enableDesktop();
    const PushOptions options{timeLimit};
    if (listenCommand->parsed()) {
        if (!useKeepDirectory(keepDirectory)) return 1;
        return program::listen(options);
    }
    return handle(file, options, keepDirectory);
}

#include "platform/desktop/DesktopMediaDecoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/base/FileDescriptor.h"
#include "platform/storage/Config.h"

namespace orvil::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What the decoder may say about its trouble; the rest is read and dropped.
constexpr std::size_t kMostWords = 512;

fs::path runningProgram() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGXCPU:
            return "it ran out of CPU time";
        case SIGXFSZ:
            return "its output grew too large";
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
            return std::string("it crashed (") + ::strsignal(signal) + ")";
        default:
            return std::string("it was ended by ") + ::strsignal(signal);
    }
}

// The first line the decoder wrote, without its newline, and with nothing in it that a terminal
// would take for a command: a decoder gone wrong may write anything.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return line;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

fs::path DesktopMediaDecoder::defaultProgram() {
    const fs::path self = runningProgram();
    if (self.empty()) return {};
    return (self.parent_path() / ".." / "libexec" / "orvil" / "orvil-media-decoder")
        .lexically_normal();
}

std::chrono::milliseconds DesktopMediaDecoder::timeLimit() {
    return config::millisecondsFromEnvironment(kTimeoutEnv).value_or(kTimeLimit);
}

DesktopMediaDecoder::DesktopMediaDecoder(fs::path program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {}

Expected<void, std::string> DesktopMediaDecoder::decode(Output what, const fs::path& input,
                                                        int output) const {
    if (program_.empty()) return Unexpected(std::string("no media decoder to run"));
    const FileDescriptor in(::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in) return Unexpected("cannot read " + input.string() + ": " + std::strerror(errno));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return Unexpected(std::string("cannot start the media decoder: ") + std::strerror(errno));
    FileDescriptor words(pipeFds[0]);
    FileDescriptor wordsEnd(pipeFds[1]);
    // Never blocked on: a descendant could hold the other end open.
    ::fcntl(words.get(), F_SETFL, O_NONBLOCK);

    const auto limit = timeLimit();
    // Made before the fork: the child may only make async-signal-safe calls.
    const std::string programPath = program_.string();
    std::vector<std::string> args{programPath, what == Output::picture ? "picture" : "sound"};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    const auto cpuSeconds =
        static_cast<rlim_t>((limit.count() + 999) / 1000 > 0 ? (limit.count() + 999) / 1000 : 1);
    const struct {
        int resource;
        rlim_t value;
    } limits[] = {
        {RLIMIT_AS, kAddressSpaceBytes},
        {RLIMIT_CPU, cpuSeconds},
        {RLIMIT_FSIZE, kOutputBytes},
        {RLIMIT_CORE, 0},
        {RLIMIT_NOFILE, 16},
    };

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return Unexpected(std::string("cannot start the media decoder: ") + std::strerror(errno));
    if (pid == 0) {
        // Killed with us, should we end before its deadline (a signal, the exit's grace).
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(in.get(), STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
            ::dup2(wordsEnd.get(), STDERR_FILENO) < 0)
            ::_exit(126);
        ::lseek(STDOUT_FILENO, 0, SEEK_SET);
        for (const auto& l : limits) {
            const rlimit r{l.value, l.value};
            if (::setrlimit(l.resource, &r) != 0) ::_exit(126);
        }
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), noEnvironment);
        static constexpr char kCannot[] = "cannot run the media decoder\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, kCannot, sizeof kCannot - 1);
        ::_exit(127);
    }
    wordsEnd = FileDescriptor();

    const auto deadline = Clock::now() + limit;
    // The child's end shows on its pidfd; without one (an old kernel), on the end of the pipe, and
    // a child that closed the pipe but lives on is killed then.
    const FileDescriptor pidfd(openPidfd(pid));
    std::string said;
    bool wordsOpen = true, ended = false, overdue = false;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            overdue = true;
            break;
        }
        if (!wordsOpen && !pidfd) break;
        pollfd fds[2] = {{wordsOpen ? words.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        const int ready = ::poll(fds, pidfd ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) {
            char buffer[256];
            const ssize_t n = ::read(words.get(), buffer, sizeof buffer);
            if (n > 0)
                said.append(buffer, std::min(static_cast<std::size_t>(n),
                                             kMostWords - std::min(kMostWords, said.size())));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                wordsOpen = false;
        }
        ended = pidfd && (fds[1].revents & POLLIN);
    }
    int status = 0;
    if (overdue || ::waitpid(pid, &status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Whatever it said just before it ended.
    for (char buffer[256]; wordsOpen && said.size() < kMostWords;) {
        const ssize_t n = ::read(words.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, std::min(static_cast<std::size_t>(n), kMostWords - said.size()));
    }
    if (overdue) return Unexpected("it took longer than " + std::to_string(limit.count()) + " ms");
    if (WIFSIGNALED(status)) return Unexpected(signalName(WTERMSIG(status)));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (!said.empty()) return Unexpected(firstLine(said));
    return Unexpected("it failed with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace orvil::platform

#include "common/CommandLine.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace orvil::programs {

namespace {

std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            // A swap of two neighbours ("perfrom") counts as one typo, not two.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], diagonal - (a[i - 2] != b[j - 2]) + 1);
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The command whose own arguments were being read when parsing stopped: the deepest one parsed.
CLI::App* innermostCommand(CLI::App& app) {
    CLI::App* command = &app;
    for (;;) {
        const auto parsed = command->get_subcommands();
        if (parsed.empty()) return command;
        command = parsed.back();
    }
}

std::string commandPath(CLI::App* command) {
    std::string path;
    for (auto* c = command; c; c = c->get_parent())
        path = c->get_name() + (path.empty() ? "" : " ") + path;
    return path;
}

// What the user typed that `command` did not take, in the order typed.
std::vector<std::string> leftOver(CLI::App* command) {
    return command->remaining(false);
}

}  // namespace

std::optional<std::string> nearestName(const std::string& word,
                                       const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t bestDistance = 0;
    for (const auto& candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        if (distance * 3 > std::max(word.size(), candidate.size())) continue;
        if (!best || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, int usageStatus) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            // --help and --version: their text is the program's output.
            (void)app.exit(error);
            return finishOutput(app.get_name(), 0);
        }
        CLI::App* command = innermostCommand(app);
        const auto extra = leftOver(command);
        const bool wantsCommand =
            !command->get_subcommands({}).empty() && command->get_subcommands().empty();
        std::string message;
        if (wantsCommand && !extra.empty() && extra.front().rfind('-', 0) != 0) {
            std::vector<std::string> names;
            for (auto* sub : command->get_subcommands({})) names.push_back(sub->get_name());
            message = commandPath(command) + ": unknown command '" + extra.front() + "'";
            if (auto near = nearestName(extra.front(), names))
                message += "; did you mean '" + *near + "'?";
        } else if (dynamic_cast<const CLI::ExtrasError*>(&error) && !extra.empty()) {
            message = std::string(extra.size() == 1 ? "The following argument was not expected:"
                                                    : "The following arguments were not expected:");
            for (const auto& word : extra) message += " " + word;
        } else {
            (void)app.exit(error);
            return usageStatus;
        }
        std::cerr << message << "\nRun with --help for more information.\n";
        return usageStatus;
    }
}

CLI::Validator wholeNumberFrom(long long lowest, long long highest) {
    const std::string allowed =
        "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest);
    return CLI::Validator(
        [=](const std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long long value = std::strtoll(text.c_str(), &end, 10);
            if (!text.empty() && errno == 0 && *end == '\0' && value >= lowest && value <= highest)
                return {};
            return "must be " + allowed + " (is \"" + text + "\")";
        },
        std::to_string(lowest) + " to " + std::to_string(highest));
}

CLI::Validator secondsUpTo(double longest, bool zeroAllowed) {
    char number[32];
    std::snprintf(number, sizeof number, "%g", longest);
    const std::string allowed =
        zeroAllowed ? std::string("a number of seconds from 0 to ") + number
                    : std::string("a number of seconds more than 0 and at most ") + number;
    return CLI::Validator(
        [=](const std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const double value = std::strtod(text.c_str(), &end);
            const bool inRange =
                std::isfinite(value) && (zeroAllowed ? value >= 0 : value > 0) && value <= longest;
            if (!text.empty() && errno == 0 && *end == '\0' && inRange) return {};
            return "must be " + allowed + " (is \"" + text + "\")";
        },
        zeroAllowed ? std::string("0 to ") + number
                    : std::string("more than 0, at most ") + number);
}

int finishOutput(const std::string& program, int status) {
    std::cout.flush();
    errno = 0;
    const bool failed = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) return status;
    const int error = errno;
    // A reader that went away (`| head -1`) is an ordinary end, not worth a word; the status says
    // it as a broken pipe would. The failed write may have been an earlier one, so the pipe is
    // asked rather than errno.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    if (error == EPIPE || (::poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0))
        return 128 + SIGPIPE;
    std::cerr << program << ": cannot write standard output"
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
    return status == 0 ? 1 : status;
}

}  // namespace orvil::programs

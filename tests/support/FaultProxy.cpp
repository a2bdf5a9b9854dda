/*
 * Relays loopback TCP connections to one server port and disturbs them on the way. An accept
 * thread starts one thread per connection, and that thread runs a single poll loop over the client
 * socket, the server socket and a shared stop event. Bytes read from either side are matched to a
 * request or an answer, checked against the fate planned for that request, and queued with a due
 * time; a later turn of the loop sends what has come due. The connections share the rule counters,
 * the random generator and the totals under one mutex. The destructor signals the stop event and
 * joins the threads before the shared state goes.
 */
#include "FaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

namespace orvil::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The largest piece sent at once: a throughput limit spreads an answer over many of them.
constexpr std::size_t kPiece = 512;

// Lingering switched on with a time of zero makes close() drop unsent data and send a reset
// instead of the normal FIN, so the peer sees an error and not an end of stream. A negative
// descriptor is ignored.
void resetAndClose(int fd) {
    if (fd < 0) return;
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

// Repeats send() until the whole piece is out, since a stream socket may take only part of it.
// MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would end the
// process. A send that exceeds the socket's time limit also comes back as false.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The value of a header in a head, case-insensitive; empty when absent.
std::string headerValue(const std::string& head, const std::string& name) {
    // The search starts at the end of the first line, so the request or status line is not taken
    // for a header. The blank line that closes a head has no colon and matches nothing.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        // Comparing the colon's position with the name's length first keeps std::equal inside the
        // line and rules out longer names that merely begin the same way. The first matching
        // header wins.
        if (colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                // The casts matter: std::tolower is undefined for negative values, which a plain
                // char above 127 can have.
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string value = line.substr(colon + 1);
            // For "content-length: 12" the value after the colon is " 12" and becomes "12". A
            // value of blanks only finds no other character, so the erase empties it.
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        at = end;
    }
    return {};
}

// A head without the header counts as having no body, so the message ends with its head.
std::int64_t contentLength(const std::string& head) {
    const std::string value = headerValue(head, "Content-Length");
    return value.empty() ? 0 : std::stoll(value);
}

// Bytes in one direction waiting for their moment.
struct Delayed {
    // Due times do not decrease from front to back, so the sender needs to look only at the front
    // piece.
    std::deque<std::pair<Clock::time_point, std::string>> pieces;
    // Due time of the newest piece queued; the next piece is placed no earlier, which keeps the
    // byte order and makes pieces share the throughput limit.
    Clock::time_point lastDue{};
};

}  // namespace

// The constructor fills in the shape, ports and descriptors before any thread starts, and they are
// only read while threads run, so they need no lock. The connection threads use raw pointers to
// this object and must be joined before it is destroyed.
struct FaultProxy::State {
    LinkShape shape;
    int upstreamPort = 0;
    int listenFd = -1;
    int stopFd = -1;
    int port = 0;
    std::thread acceptThread;

    // Guards the thread list, the rule counters, the generator and the totals, which several
    // threads change.
    std::mutex mutex;
    // A finished connection's thread stays here, still joinable, until the destructor joins it.
    std::vector<std::thread> pipes;
    std::vector<int> ruleCounts;
    // One generator serves all connections, so which request gets which draw depends on the order
    // in which their heads arrive.
    std::mt19937 random;
    Counts counts;

    // What the request whose head just arrived meets, and, for a random reset, where.
    struct Plan {
        RequestFate fate = RequestFate::pass;
        std::optional<std::int64_t> resetInRequestAt;  // byte of the request
        std::optional<std::int64_t> resetInAnswerAt;   // byte of its answer
    };

    // Called once a request's head is whole; requestBytes is head plus body. It numbers the
    // request under its rule, decides its fate, and leaves random resets to requests that no rule
    // has disturbed.
    Plan plan(const std::string& target, std::int64_t requestBytes) {
        std::lock_guard lock(mutex);
        ++counts.requests;
        Plan p;
        for (std::size_t i = 0; i < shape.rules.size(); ++i) {
            const auto& rule = shape.rules[i];
            if (target.find(rule.pathContains) == std::string::npos) continue;
            const int number = ++ruleCounts[i];
            // With first = 3 and every = 2, requests 3, 5 and 7 are due; with every = 0 only
            // request 3 is.
            const bool due = rule.every <= 0
                                 ? number == rule.first
                                 : number >= rule.first && (number - rule.first) % rule.every == 0;
            if (due) {
                p.fate = rule.fate;
            }
            // The search stops at the first rule whose path matches, even if it is not due this
            // time, so later rules do not count this request.
            break;
        }
        // The chance is drawn only when the fate is still `pass`, so a request that a rule
        // disturbs uses up no random numbers.
        if (p.fate == RequestFate::pass && shape.resetChance > 0 &&
            std::uniform_real_distribution<double>(0, 1)(random) < shape.resetChance) {
            if (random() % 2 == 0) {
                // The position is counted from the first byte of the head and lies below the
                // request's size.
                p.resetInRequestAt =
                    static_cast<std::int64_t>(random() % std::max<std::int64_t>(1, requestBytes));
            } else {
                p.resetInAnswerAt = static_cast<std::int64_t>(random() % 64);
            }
        }
        if (p.fate != RequestFate::pass || p.resetInRequestAt || p.resetInAnswerAt) ++counts.faults;
        return p;
    }

    // Takes over the client descriptor and closes it on every way out; runs on the connection's
    // own thread until either side ends, a fault strikes or the proxy stops.
    void serve(int client);
};

// One connection: the client's, and the proxy's own to the server.
void FaultProxy::State::serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(upstreamPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the server cannot be reached, the client's already accepted connection is reset, and no
    // request is counted.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        resetAndClose(client);
        if (server >= 0) ::close(server);
        return;
    }
    // Without TCP_NODELAY the kernel could hold back small pieces to merge them, which would blur
    // the due times computed here.
    const int one = 1;
    // A peer that stops reading cannot hold a send, and with it the proxy's end, for long.
    const timeval sendLimit{2, 0};
    for (const int fd : {client, server}) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    }

    Delayed up, down;  // client to server, server to client
    // Cuts data into pieces and gives each a due time: the later of now plus latency and the
    // previous piece's time, plus its own sending time. At 1024 bytes per second, 1100 bytes
    // become 512, 512 and 76; with 100 ms latency on an empty link they are due after 600 ms, 1100
    // ms and about 1174 ms.
    auto enqueue = [&](Delayed& way, const char* data, std::size_t size) {
        const auto now = Clock::now();
        for (std::size_t at = 0; at < size; at += kPiece) {
            const std::size_t n = std::min(kPiece, size - at);
            auto due = std::max(now + shape.latency, way.lastDue);
            if (shape.bytesPerSecond > 0) {
                due += std::chrono::microseconds(static_cast<std::int64_t>(n) * 1'000'000 /
                                                 shape.bytesPerSecond);
            }
            way.lastDue = due;
            way.pieces.emplace_back(due, std::string(data + at, n));
        }
    };

    std::string requestHead;           // head of the request being read, until it is whole
    std::int64_t requestBodyLeft = 0;  // body bytes of the current request still to come
    std::int64_t requestRead = 0;      // bytes of the current request seen
    std::deque<Plan> answering;        // plans of requests whose answers are due, oldest first
    std::string answerHead;
    std::int64_t answerBodyLeft = -1;  // -1: reading a head
    std::int64_t answerSeen = 0;       // bytes of the current answer seen
    std::int64_t answerPassLeft = -1;  // for a cut answer: bytes still let through
    bool swallowing = false;
    bool closeAfterFlush = false;  // the server's side has ended, or an answer is cut
    bool serverOpen = true;
    auto lastActivity = Clock::now();

    // Closes both sockets, so the loop must return straight after it. A reset is felt by both
    // peers; the gentle end sends the client a FIN.
    auto end = [&](bool reset) {
        if (reset) {
            resetAndClose(client);
            resetAndClose(server);
        } else {
            ::shutdown(client, SHUT_WR);
            ::close(client);
            ::close(server);
        }
    };

    char buffer[16384];
    for (;;) {
        const auto now = Clock::now();
        // Send what is due.
        for (auto* way : {&up, &down}) {
            // What came from the client goes to the server, and the other way round.
            const int fd = way == &up ? server : client;
            while (!way->pieces.empty() && way->pieces.front().first <= now) {
                if (!writeAll(fd, way->pieces.front().second.data(),
                              way->pieces.front().second.size())) {
                    return end(true);
                }
                way->pieces.pop_front();
                // Delivery counts as activity too, so the idle time starts when the last delayed
                // piece leaves and not when it was read.
                lastActivity = Clock::now();
            }
        }
        // Waiting for the queue to drain lets the client receive the permitted part of a cut
        // answer, or the last bytes of a server that has closed, before the connection ends.
        if (closeAfterFlush && down.pieces.empty()) return end(false);
        // An entry in `answering` means an answer is still owed, so a slow server does not make
        // the connection idle.
        const bool idle = up.pieces.empty() && down.pieces.empty() && answering.empty() &&
                          requestHead.empty() && requestBodyLeft == 0;
        if (shape.keepAlive.count() > 0 && shape.closeIdleConnections && idle &&
            now - lastActivity >= shape.keepAlive) {
            return end(false);
        }

        // The poll sleeps until the earliest due time or idle deadline, one second at most.
        int timeoutMs = 1000;
        for (auto* way : {&up, &down}) {
            if (!way->pieces.empty()) {
                // Rounded up: a piece due in 0.4 ms gives a wait of 1 ms, where truncation would
                // give 0 and make the loop spin until the piece is due.
                const auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(way->pieces.front().first - now);
                timeoutMs = std::min<int>(timeoutMs, std::max<int>(0, wait.count()));
            }
        }
        if (shape.keepAlive.count() > 0 && shape.closeIdleConnections && idle) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(lastActivity + shape.keepAlive - now);
            timeoutMs = std::min<int>(timeoutMs, std::max<int>(0, wait.count()));
        }
        // A server that closed while its answer is swallowed leaves the client waiting.
        pollfd fds[3] = {
            {client, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) return end(true);
        if (fds[2].revents != 0) return end(true);

        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // An orderly close by the client ends the connection gently; a receive error resets
            // it.
            if (n <= 0) return end(n < 0);  // the client is done with the connection
            const auto arrived = Clock::now();
            std::size_t at = 0;
            while (at < static_cast<std::size_t>(n)) {
                if (requestBodyLeft == 0) {
                    // A new request: its head is held back until it is whole.
                    if (requestHead.empty() && shape.keepAlive.count() > 0 &&
                        arrived - lastActivity >= shape.keepAlive) {
                        std::lock_guard lock(mutex);
                        ++counts.requests;
                        ++counts.faults;
                        return end(true);  // idleClosed: the server had let go of it
                    }
                    requestHead.append(buffer + at, static_cast<std::size_t>(n) - at);
                    at = static_cast<std::size_t>(n);
                    // The search runs over everything gathered so far, so a blank line split
                    // between two reads is still found.
                    const auto headEnd = requestHead.find("\r\n\r\n");
                    if (headEnd == std::string::npos) break;
                    std::string rest = requestHead.substr(headEnd + 4);
                    requestHead.resize(headEnd + 4);
                    const std::string line = requestHead.substr(0, requestHead.find("\r\n"));
                    // The target lies between the first and the last space: in "GET /a/b HTTP/1.1"
                    // these are at 3 and 8, which gives the four characters "/a/b".
                    const auto firstSpace = line.find(' ');
                    const std::string target =
                        line.substr(firstSpace + 1, line.rfind(' ') - firstSpace - 1);
                    requestBodyLeft = contentLength(requestHead);
                    Plan p = plan(target,
                                  static_cast<std::int64_t>(requestHead.size()) + requestBodyLeft);
                    if (p.fate == RequestFate::idleClosed) return end(true);
                    if (p.resetInRequestAt &&
                        *p.resetInRequestAt < static_cast<std::int64_t>(requestHead.size())) {
                        enqueue(up, requestHead.data(),
                                static_cast<std::size_t>(*p.resetInRequestAt));
                        return end(true);
                    }
                    enqueue(up, requestHead.data(), requestHead.size());
                    requestRead = static_cast<std::int64_t>(requestHead.size());
                    requestHead.clear();
                    // Queued before the body is handled, because the checks below find the plan of
                    // the request being read at the back, while answers use up plans from the
                    // front.
                    answering.push_back(p);
                    // Bytes after the head belong to its body (or to the next request).
                    const std::int64_t body = std::min<std::int64_t>(
                        requestBodyLeft, static_cast<std::int64_t>(rest.size()));
                    // Positions count head and body together. With a head of 120 bytes and a reset
                    // at 150, the first 30 body bytes do not trigger it; the 31st does.
                    if (answering.back().resetInRequestAt &&
                        *answering.back().resetInRequestAt < requestRead + body) {
                        return end(true);
                    }
                    enqueue(up, rest.data(), static_cast<std::size_t>(body));
                    requestBodyLeft -= body;
                    requestRead += body;
                    if (body < static_cast<std::int64_t>(rest.size())) {
                        // Not expected from one client at a time; passed on as the next head.
                        requestHead = rest.substr(static_cast<std::size_t>(body));
                    }
                } else {
                    // Takes no more than the current body still needs; bytes beyond it go round
                    // the loop again as the start of a new head.
                    const std::int64_t body = std::min<std::int64_t>(
                        requestBodyLeft,
                        static_cast<std::int64_t>(static_cast<std::size_t>(n) - at));
                    if (!answering.empty() && answering.back().resetInRequestAt &&
                        *answering.back().resetInRequestAt < requestRead + body) {
                        return end(true);
                    }
                    enqueue(up, buffer + at, static_cast<std::size_t>(body));
                    requestBodyLeft -= body;
                    requestRead += body;
                    at += static_cast<std::size_t>(body);
                }
            }
            lastActivity = Clock::now();
        }

        if (fds[1].revents != 0) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // The next poll gets -1 in place of this socket, which poll() ignores. Otherwise
                // the closed socket would stay readable and keep waking the loop.
                serverOpen = false;
                const bool swallowed =
                    swallowing ||
                    (!answering.empty() && answering.front().fate == RequestFate::neverAnswer);
                // The server closed: so does the client's side, in time.
                if (!swallowed) closeAfterFlush = true;
                continue;
            }
            lastActivity = Clock::now();
            std::size_t at = 0;
            while (at < static_cast<std::size_t>(n)) {
                // Answers come in the order of their requests, so the oldest plan applies. Bytes
                // that no request is waiting for get a default plan and pass.
                const Plan p = answering.empty() ? Plan{} : answering.front();
                if (answerSeen == 0) {
                    // The first answer bytes are the sign that the server has begun to respond;
                    // the check stands before anything is queued for the client.
                    if (p.fate == RequestFate::resetAfterRequest) return end(true);
                    swallowing = p.fate == RequestFate::neverAnswer;
                }
                // `take` is the share of the buffer that this turn uses up: head bytes, or body
                // bytes of the same answer. Head and body are handled in separate turns even when
                // they arrive together.
                std::size_t take = static_cast<std::size_t>(n) - at;
                bool answerDone = false;
                if (answerBodyLeft < 0) {
                    answerHead.append(buffer + at, take);
                    const auto headEnd = answerHead.find("\r\n\r\n");
                    if (headEnd == std::string::npos) {
                        // all of it is head so far
                    } else {
                        // Removes the bytes past the head from this turn's share. If 50 bytes of
                        // an 80-byte head came earlier and 50 more arrive now, answerHead holds
                        // 100, the surplus is 20 and `take` is 30; the next turn takes the 20 as
                        // body.
                        take -= answerHead.size() - (headEnd + 4);
                        answerHead.resize(headEnd + 4);
                        answerBodyLeft = contentLength(answerHead);
                        if (p.fate == RequestFate::cutHalfway) {
                            answerPassLeft =
                                static_cast<std::int64_t>(answerHead.size()) + answerBodyLeft / 2;
                        }
                        // An answer without a body is complete here, as no body bytes will follow
                        // to finish it.
                        if (answerBodyLeft == 0) answerDone = true;
                    }
                } else {
                    take = static_cast<std::size_t>(
                        std::min<std::int64_t>(answerBodyLeft, static_cast<std::int64_t>(take)));
                    answerBodyLeft -= static_cast<std::int64_t>(take);
                    if (answerBodyLeft == 0) answerDone = true;
                }
                // Swallowed bytes still advance the counters below, so the end of the answer is
                // recognised although the client gets none of it.
                std::size_t pass = swallowing ? 0 : take;
                bool reset = false;
                if (p.resetInAnswerAt &&
                    answerSeen + static_cast<std::int64_t>(take) > *p.resetInAnswerAt) {
                    pass = static_cast<std::size_t>(
                        std::max<std::int64_t>(0, *p.resetInAnswerAt - answerSeen));
                    reset = true;
                }
                bool cut = false;
                if (answerPassLeft >= 0) {
                    // For a head of 80 bytes and a body of 21, answerPassLeft is 80 + 10 = 90. The
                    // head's turn has room for 90 and passes whole; the body's turn has room for
                    // 10, so 10 bytes pass and the answer is cut.
                    const std::size_t room = static_cast<std::size_t>(
                        std::max<std::int64_t>(0, answerPassLeft - answerSeen));
                    if (pass >= room && answerBodyLeft >= 0) {
                        pass = room;
                        cut = true;
                    }
                }
                enqueue(down, buffer + at, pass);
                // Advances by what was consumed, not by what was passed on, since positions refer
                // to the server's answer.
                answerSeen += static_cast<std::int64_t>(take);
                at += take;
                if (reset) return end(true);
                if (cut) {
                    closeAfterFlush = true;
                    break;
                }
                if (answerDone) {
                    // Back to the state for reading a head; the finished request's plan is dropped
                    // so that the next answer meets its own.
                    answerHead.clear();
                    answerBodyLeft = -1;
                    answerSeen = 0;
                    answerPassLeft = -1;
                    swallowing = false;
                    if (!answering.empty()) answering.pop_front();
                }
            }
        }
    }
}

FaultProxy::FaultProxy(int upstreamPort, LinkShape shape) : state_(std::make_shared<State>()) {
    state_->shape = std::move(shape);
    state_->upstreamPort = upstreamPort;
    // Sized from the stored shape, since the parameter has been moved from. plan() indexes both
    // lists with the same number.
    state_->ruleCounts.assign(state_->shape.rules.size(), 0);
    state_->random.seed(state_->shape.seed);
    state_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    state_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The port is left at zero, so the kernel picks a free one; getsockname() then reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (state_->listenFd < 0 || state_->stopFd < 0 ||
        ::bind(state_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listenFd, 64) != 0 ||
        ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error(std::string("fault proxy: ") + std::strerror(errno));
    }
    state_->port = ntohs(address.sin_port);
    // Started last: a failure above throws while no thread is running. The socket already listens,
    // so a client may connect as soon as the constructor returns.
    state_->acceptThread = std::thread([state = state_.get()] {
        for (;;) {
            pollfd fds[2] = {{state->listenFd, POLLIN, 0}, {state->stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            const int client = ::accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Held while the thread is added, because the new connection may already be changing
            // the totals.
            std::lock_guard lock(state->mutex);
            ++state->counts.connections;
            state->pipes.emplace_back([state, client] { state->serve(client); });
        }
    });
}

FaultProxy::~FaultProxy() {
    const std::uint64_t one = 1;
    (void)!::write(state_->stopFd, &one, sizeof one);  // stays readable: every loop sees it
    // Joined first, so that no connection can be added once the list is taken.
    state_->acceptThread.join();
    std::vector<std::thread> pipes;
    {
        // The list is moved out so that the joins happen without the lock; a connection thread may
        // need this mutex to finish, and holding it here would deadlock.
        std::lock_guard lock(state_->mutex);
        pipes.swap(state_->pipes);
    }
    for (auto& pipe : pipes) pipe.join();
    ::close(state_->listenFd);
    ::close(state_->stopFd);
}

// Needs no lock, as the port is fixed before the accept thread starts.
int FaultProxy::port() const {
    return state_->port;
}

std::string FaultProxy::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + "/";
}

FaultProxy::Counts FaultProxy::counts() const {
    // Copies the totals under the lock, so the three numbers belong to one moment even while
    // connections run.
    std::lock_guard lock(state_->mutex);
    return state_->counts;
}

}  // namespace orvil::testing

#include "platform/http/HttpConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace orvil::platform {

namespace {

// In milliseconds; negative: the built-in bound.
std::atomic<std::int64_t> reuseBoundForTesting{-1};

// "address port" of one end, in the form libcurl reports it (no brackets around IPv6).
std::optional<std::string> endText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr)
            return std::nullopt;
        port = ntohs(in6.sin6_port);
    } else {
        return std::nullopt;
    }
    return std::string(text) + " " + std::to_string(port);
}

std::optional<std::string> socketEnds(curl_socket_t socket) {
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        return std::nullopt;  // not connected yet
    }
    const auto localEnd = endText(local);
    const auto peerEnd = endText(peer);
    if (!localEnd || !peerEnd) return std::nullopt;
    return *localEnd + " " + *peerEnd;
}

}  // namespace

void setReuseIdleConnectionsBelowForTesting(std::optional<std::chrono::milliseconds> bound) {
    reuseBoundForTesting.store(bound ? bound->count() : -1);
}

std::chrono::milliseconds reuseIdleConnectionsBelow() {
    const auto forTesting = reuseBoundForTesting.load();
    return forTesting >= 0 ? std::chrono::milliseconds(forTesting) : kReuseIdleConnectionsBelow;
}

namespace detail {

int IdleConnections::onOpened(void* self, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        auto* connections = static_cast<IdleConnections*>(self);
        Connection fresh;
        fresh.id = connections->nextId_++;
        connections->connections_[socket] = std::move(fresh);
    }
    return CURL_SOCKOPT_OK;
}

// libcurl hands every socket it opened back here to be closed, whichever transfer (or none) is
// attached to its connection by then.
int IdleConnections::onClosed(void* self, curl_socket_t socket) {
    static_cast<IdleConnections*>(self)->connections_.erase(socket);
    return ::close(socket);
}

void IdleConnections::watch(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &IdleConnections::onOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &IdleConnections::onClosed);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void IdleConnections::take(Hold& hold, const char* peerIp, const char* localIp, int peerPort,
                           int localPort) {
    release(hold);
    if (peerIp == nullptr || localIp == nullptr) return;
    const std::string wanted = std::string(localIp) + " " + std::to_string(localPort) + " " +
                               peerIp + " " + std::to_string(peerPort);
    for (auto& [socket, connection] : connections_) {
        if (connection.shut) continue;
        if (!connection.ends) connection.ends = socketEnds(socket);
        if (connection.ends != wanted) continue;
        ++connection.holders;
        connection.idleSince.reset();
        hold = Hold{socket, connection.id};
        return;
    }
}

void IdleConnections::release(Hold& hold) {
    const auto it = connections_.find(hold.socket);
    // The id tells a socket number that libcurl has closed and opened again since.
    if (it != connections_.end() && it->second.id == hold.id && it->second.holders > 0 &&
        --it->second.holders == 0) {
        it->second.idleSince = std::chrono::steady_clock::now();
    }
    hold = Hold{};
}

void IdleConnections::shutStale(std::chrono::steady_clock::time_point now,
                                std::chrono::milliseconds bound) {
    for (auto& [socket, connection] : connections_) {
        if (connection.shut || connection.holders > 0 || !connection.idleSince) continue;
        if (now - *connection.idleSince < bound) continue;
        // Shut, not closed: the descriptor stays libcurl's until it closes it itself.
        ::shutdown(socket, SHUT_RDWR);
        connection.shut = true;
    }
}

}  // namespace detail
}  // namespace orvil::platform

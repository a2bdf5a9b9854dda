#pragma once
// The connections one multi handle keeps open between transfers, as far as their reuse goes:
// which transfers hold each one, and since when an unheld one has been idle. A connection left
// idle for too long is shut before a transfer can pick it: servers close idle connections after a
// keep-alive of their own, and a request sent on one just as its server closes it is lost. Network
// thread only.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvil::platform {

// Connections idle this long or longer are not reused: below the keep-alive of common servers
// (5 s for Apache, Node.js and cpp-httplib), and above the poll's 1 s wait, so that the requests
// of one question still share their connection.
inline constexpr std::chrono::milliseconds kReuseIdleConnectionsBelow{3000};

// Replaces that bound in every session (nothing: back to it), for tests whose servers keep idle
// connections for a few hundred milliseconds only.
void setReuseIdleConnectionsBelowForTesting(std::optional<std::chrono::milliseconds> bound);
std::chrono::milliseconds reuseIdleConnectionsBelow();

namespace detail {

class IdleConnections {
  public:
    // A transfer's hold on one connection; empty when the connection is not known.
    struct Hold {
        curl_socket_t socket = CURL_SOCKET_BAD;
        std::uint64_t id = 0;
    };

    IdleConnections() = default;
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Has libcurl report the sockets it opens and closes for `easy`.
    void watch(CURL* easy);
    // The connection a transfer is about to send on, as libcurl names it when the connection is
    // ready; `hold` lets go of the one it held before (a redirect may move to another).
    void take(Hold& hold, const char* peerIp, const char* localIp, int peerPort, int localPort);
    // The transfer has ended: the connection, if libcurl keeps it, is idle from now on unless
    // another transfer holds it as well.
    void release(Hold& hold);
    // Shuts the connections that have been idle for `bound` or longer. libcurl's check before
    // reuse then finds them dead, drops them and closes their sockets.
    void shutStale(std::chrono::steady_clock::time_point now, std::chrono::milliseconds bound);

  private:
    struct Connection {
        std::uint64_t id = 0;
        int holders = 0;
        std::optional<std::chrono::steady_clock::time_point> idleSince;
        bool shut = false;
        // The socket's two ends, looked up once it is connected.
        std::optional<std::string> ends;
    };
    static int onOpened(void* self, curl_socket_t socket, curlsocktype purpose);
    static int onClosed(void* self, curl_socket_t socket);

    std::unordered_map<curl_socket_t, Connection> connections_;
    std::uint64_t nextId_ = 1;
};

}  // namespace detail
}  // namespace orvil::platform

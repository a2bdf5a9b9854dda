#pragma once
// This process's connected TCP sockets, found by their local and peer address and shut down.

#include <functional>
#include <string>

namespace orvil::backend {

struct SocketAddress {
    std::string ip;
    int port = -1;
    bool operator==(const SocketAddress&) const = default;
};

// Shuts down this process's connected TCP sockets that `match` picks, by their local and peer
// address. The HTTP library keeps its sockets to itself; this is how a handler hangs up without
// answering and how stop() ends idle kept-alive connections at once.
int shutdownSockets(const std::function<bool(const SocketAddress&, const SocketAddress&)>& match,
                    bool firstOnly);

}  // namespace orvil::backend

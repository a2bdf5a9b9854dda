#include "SocketControl.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>

namespace orvil::backend {

namespace {

std::optional<SocketAddress> socketAddress(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0)
        return std::nullopt;
    if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6) return std::nullopt;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::nullopt;
    return SocketAddress{host, std::atoi(service)};
}

}  // namespace

int shutdownSockets(const std::function<bool(const SocketAddress&, const SocketAddress&)>& match,
                    bool firstOnly) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        auto local = socketAddress(static_cast<int>(fd), false);
        if (!local) continue;
        auto peer = socketAddress(static_cast<int>(fd), true);
        if (!peer || !match(*local, *peer)) continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
        ++count;
        if (firstOnly) break;
    }
    ::closedir(dir);
    return count;
}

}  // namespace orvil::backend

#include "tests/support/loopback_ports.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv_test {

bool portFreeOn(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
                      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

std::string loopbackAddressWithFreePort(int port) {
    const unsigned seed = static_cast<unsigned>(::getpid());
    for (unsigned i = 0; i < 4096; ++i) {
        const unsigned n = (seed * 7919u + i * 104729u) % (250u * 250u);
        const std::string address = "127.0." + std::to_string(n / 250 + 1) + "." + std::to_string(n % 250 + 2);
        if (portFreeOn(address, port)) return address;
    }
    return std::string();
}

int portFreeOnAll(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return freeLoopbackPort();
    for (const int port : candidateLoopbackPorts()) {
        bool all = true;
        for (size_t i = 0; i < addresses.size() && all; ++i) all = portFreeOn(addresses[i], port);
        if (all && claimTestPort(port)) return port;
    }
    return 0;
}

int listenOnLoopback(int* port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

} // namespace cv_test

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
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, addresses.front().c_str(), &addr.sin_addr);
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            socklen_t len = sizeof addr;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
        }
        ::close(fd);
        if (port == 0) continue;
        bool all = true;
        for (size_t i = 1; i < addresses.size() && all; ++i) all = portFreeOn(addresses[i], port);
        if (all) return port;
    }
    return 0;
}

} // namespace cv_test

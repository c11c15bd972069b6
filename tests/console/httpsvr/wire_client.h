// A small HTTP/1.1 client over a plain socket for the frame's tests: it sends exactly the bytes
// given and parses exactly one reply, so tests can see chunking, headers and connection closes
// as they are on the wire.
#pragma once

#include "tests/support/test_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wire {

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Reply {
    bool ok = false;               // a whole reply was read
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;   // names in lower case
    std::string body;              // de-chunked
    bool chunked = false;

    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.first == lower(name)) return h.second;
        }
        return std::string();
    }
    bool has(const std::string& name) const {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == lower(name); });
    }
    int count(const std::string& name) const {
        return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                              [&](const auto& h) { return h.first == lower(name); }));
    }
};

// Builds a request; "Host" and, for a body, "Content-Length" are added unless given.
inline std::string request(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           const std::string& body = std::string()) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    bool host = false, length = false;
    for (const auto& h : headers) {
        host = host || lower(h.first) == "host";
        length = length || lower(h.first) == "content-length" ||
                 lower(h.first) == "transfer-encoding";
    }
    if (!host) out += "Host: 127.0.0.1\r\n";
    for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
    if (!body.empty() && !length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

class Connection {
public:
    explicit Connection(int port, int timeoutMs = cv_test::kHangGuardMs) : timeoutMs_(timeoutMs) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // One reply; `head`: the reply to a HEAD request (no body follows).
    Reply read(bool head = false) {
        Reply r;
        std::string headText;
        if (!readUntil("\r\n\r\n", &headText)) return r;
        size_t pos = headText.find("\r\n");
        const std::string statusLine = headText.substr(0, pos);
        if (statusLine.size() < 12) return r;
        r.status = std::atoi(statusLine.c_str() + 9);
        while (pos + 2 < headText.size()) {
            const size_t end = headText.find("\r\n", pos + 2);
            const std::string line = headText.substr(pos + 2, end - pos - 2);
            pos = end;
            if (line.empty()) break;
            const size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers.emplace_back(lower(line.substr(0, colon)), value);
        }
        if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
            r.ok = true;
            return r;
        }
        if (lower(r.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
            r.chunked = true;
            for (;;) {
                std::string sizeLine;
                if (!readUntil("\r\n", &sizeLine)) return r;
                const size_t n = std::strtoul(sizeLine.c_str(), nullptr, 16);
                std::string data;
                if (!readExact(n + 2, &data)) return r;
                if (n == 0) break;
                r.body += data.substr(0, n);
            }
        } else if (r.has("Content-Length")) {
            if (!readExact(std::strtoul(r.header("Content-Length").c_str(), nullptr, 10), &r.body)) {
                return r;
            }
        } else {
            char buf[4096];
            for (;;) {
                const ssize_t n = recvSome(buf, sizeof(buf));
                if (n <= 0) break;
                r.body.append(buf, static_cast<size_t>(n));
            }
        }
        r.ok = true;
        return r;
    }

    // True when bytes from the server wait to be read (or arrive within the time).
    bool hasUnread(int waitMs = 0) {
        if (!pending_.empty()) return true;
        pollfd p {fd_, POLLIN, 0};
        return ::poll(&p, 1, waitMs) > 0;
    }

    // True when the server closes the connection within the time.
    bool closedByPeer(int waitMs = 2000) {
        if (!pending_.empty()) return false;
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
    }

private:
    ssize_t recvSome(char* buf, size_t size) {
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs_) <= 0) return -1;
        return ::recv(fd_, buf, size, 0);
    }

    bool fillPending() {
        char buf[16384];
        const ssize_t n = recvSome(buf, sizeof(buf));
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    bool readUntil(const std::string& marker, std::string* out) {
        for (;;) {
            const size_t at = pending_.find(marker);
            if (at != std::string::npos) {
                *out = pending_.substr(0, at + marker.size());
                pending_.erase(0, at + marker.size());
                return true;
            }
            if (!fillPending()) return false;
        }
    }

    bool readExact(size_t n, std::string* out) {
        while (pending_.size() < n) {
            if (!fillPending()) return false;
        }
        *out = pending_.substr(0, n);
        pending_.erase(0, n);
        return true;
    }

    int fd_ = -1;
    int timeoutMs_;
    std::string pending_;
};

// One request on a fresh connection.
inline Reply exchange(int port, const std::string& bytes, bool head = false) {
    Connection c(port);
    if (!c.connected() || !c.send(bytes)) return Reply();
    return c.read(head);
}

} // namespace wire

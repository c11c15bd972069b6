// ConnectionFront: the front itself (start, stop, what a handler asks of its connection), the
// body budget, and the helpers its sources share; connection_front_impl.h tells how the sources
// divide the work.
#include "common/connection_front_impl.h"

#include "common/cv_log.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cv_common {

// ---------------------------------------------------------------------------------------------
// Shared helpers

int64_t ConnectionFront::Impl::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

char ConnectionFront::Impl::lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ConnectionFront::Impl::equalsNoCase(const char* data, size_t size, const char* word) {
    const size_t n = std::strlen(word);
    if (size != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(data[i]) != word[i]) return false;
    }
    return true;
}

bool ConnectionFront::Impl::startsWithNoCase(const char* data, size_t size, const char* word) {
    const size_t n = std::strlen(word);
    return size >= n && equalsNoCase(data, n, word);
}

bool ConnectionFront::Impl::isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

void ConnectionFront::Impl::trim(const char** begin, const char** end) {
    while (*begin < *end && isSpaceOrTab(**begin)) ++*begin;
    while (*end > *begin && isSpaceOrTab((*end)[-1])) --*end;
}

void ConnectionFront::Impl::addressText(const sockaddr_storage& addr, std::string* ip, int* port) {
    char buf[INET6_ADDRSTRLEN] = {0};
    *port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
        *port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        *port = ntohs(a->sin6_port);
    }
    *ip = buf;
}

const char* ConnectionFront::Impl::reasonPhrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

bool ConnectionFront::Impl::expectsBody(const std::string& in) {
    for (const char* method : {"POST ", "PUT ", "PATCH "})
        if (in.compare(0, std::strlen(method), method) == 0) return true;
    return false;
}

uint64_t ConnectionFront::Impl::askSlice(uint64_t ns) {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    struct Attr {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;
        uint64_t deadline;
        uint64_t period;
    } attr {};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) return 0;
    if (attr.policy != 0) return 0;   // only a thread of the normal policy
    const uint64_t before = attr.runtime;
    attr.size = sizeof(attr);
    attr.flags = 0;
    attr.runtime = ns;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
    return before;
#else
    (void)ns;
    return 0;
#endif
}

std::string ConnectionFront::Impl::closingReply(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}


// ---------------------------------------------------------------------------------------------

ConnectionFront::ConnectionFront(Config config) : config_(std::move(config)), d_(std::make_unique<Impl>(*this)) {
    set_keep_alive_max_count(std::max<size_t>(1, config_.keepAliveMaxRequests));
    set_keep_alive_timeout(std::max(1, config_.keepAliveTimeoutMs / 1000));
    set_read_timeout(config_.readTimeoutMs / 1000, (config_.readTimeoutMs % 1000) * 1000);
    set_write_timeout(config_.writeTimeoutMs / 1000, (config_.writeTimeoutMs % 1000) * 1000);
    set_tcp_nodelay(true);
    // Every reply that ends its connection says so, once.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        Impl::Serving* serving = Impl::tServing;
        const bool closing = (serving && (serving->close || serving->drain)) || res.status == 400 ||
                             res.status == 413 || res.status == 414 || res.status == 431 || Impl::replySaysClose(res);
        if (!closing) return;
        res.headers.erase("Connection");
        res.headers.erase("Keep-Alive");
        res.headers.emplace("Connection", "close");
        if (serving) serving->close = true;
    });
}

ConnectionFront::~ConnectionFront() {
    stop();
}

bool ConnectionFront::start(std::string* error) {
    if (error) error->clear();
    return d_->start(error);
}

void ConnectionFront::stop() {
    d_->stop();
}

bool ConnectionFront::isRunning() const {
    std::lock_guard<std::mutex> lock(d_->mu);
    return d_->started && !d_->stopping && d_->listenFd >= 0;
}

std::string ConnectionFront::serveBytes(const std::string& input) {
    return d_->serveBytes(input);
}

int ConnectionFront::port() const {
    return d_->boundPort;
}

ConnectionFront::Counts ConnectionFront::counts() const {
    std::lock_guard<std::mutex> lock(d_->mu);
    Counts c = d_->counts;
    c.open = d_->conns.size();
    for (const auto& kv : d_->conns)
        if (kv.second->body.active && kv.second->body.admitted) ++c.bodiesArriving;
    return c;
}

void ConnectionFront::closeAfterReply() {
    if (Impl::tServing) Impl::tServing->close = true;
}

void ConnectionFront::drainBeforeClose() {
    if (Impl::tServing) Impl::tServing->drain = true;
}

bool ConnectionFront::readUnreadBody(size_t n, std::string* out) {
    if (!Impl::tServing || !Impl::tServing->stream) return false;
    return Impl::tServing->stream->readExact(n, out);
}

bool BodyBudget::take(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (n > capacity_ || used_ > capacity_ - n) return false;
    used_ += n;
    return true;
}

void BodyBudget::give(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= std::min(used_, n);
    // Under the lock, so that a front that stops watching is never woken after.
    for (const auto& w : watchers_) w.second();
}

uint64_t BodyBudget::used() const {
    std::lock_guard<std::mutex> lock(mu_);
    return used_;
}

void BodyBudget::watch(const void* key, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.emplace_back(key, std::move(wake));
}

void BodyBudget::unwatch(const void* key) {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                   [key](const std::pair<const void*, std::function<void()>>& w) { return w.first == key; }),
                    watchers_.end());
}

// "12" -> 12; false for anything but 1 to 19 decimal digits.
bool parseDecimalLength(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

} // namespace cv_common

#include "console/httpsvr/http_listener.h"

#include "common/qt/cv_log_qt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv_httpsvr {

namespace {

// Request headers the library must not act on are renamed on the wire to this prefix and named
// back when the request is handed over: "Range" (the library would refuse or apply ranges itself)
// and "Accept-Encoding" (it would compress replies). A client header that already carries the
// prefix gets it once more, so every header arrives as it was sent.
const char kHiddenPrefix[] = "Cv-Hidden-";
constexpr size_t kHiddenPrefixLen = sizeof(kHiddenPrefix) - 1;

constexpr size_t kRecvChunk = 16384;
constexpr size_t kMaxHeadLine = 16384;   // a longer line goes through unchanged
constexpr size_t kOutLimit = 65536;      // replies are sent in writes of about this size
constexpr int kListenBacklog = 128;
constexpr int kLingerMs = 2000;          // time to drain an unread body before closing

bool startsWithNoCase(const char* data, size_t size, const char* word)
{
    const size_t n = std::strlen(word);
    if (size < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

bool equalsNoCase(const char* data, size_t size, const char* word)
{
    return size == std::strlen(word) && startsWithNoCase(data, size, word);
}

void addressText(const sockaddr_storage& addr, std::string* ip, int* port)
{
    char buf[INET6_ADDRSTRLEN] = {0};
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

// One client connection: buffered reads (with the request head rewritten line by line, see
// kHiddenPrefix) and buffered writes, so that a reply normally leaves in one send.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, int readTimeoutMs) : fd_(fd), readTimeoutMs_(readTimeoutMs)
    {
        sockaddr_storage addr {};
        socklen_t len = sizeof(addr);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            addressText(addr, &peerIp_, &peerPort_);
        }
        len = sizeof(addr);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            addressText(addr, &localIp_, &localPort_);
        }
    }

    bool is_readable() const override
    {
        if (rpos_ < rend_) return true;
        pollfd p {fd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, readTimeoutMs_);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

    bool is_writable() const override { return !failed_; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (!out_.empty() && !flush()) return -1;
        if (rpos_ >= rend_) {
            rpos_ = rend_ = 0;
            if (!fill()) return eof_ ? 0 : -1;
        }
        if (inHead_ && !lineReady_) prepareHeadLine();
        const size_t limit = inHead_ ? lineEnd_ : rend_;
        const size_t n = std::min(size, limit - rpos_);
        std::memcpy(ptr, in_.data() + rpos_, n);
        rpos_ += n;
        if (inHead_ && rpos_ >= lineEnd_) {
            lineReady_ = false;
            if (lineBlank_ && !firstLine_) inHead_ = false;
            firstLine_ = false;
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (failed_) return -1;
        if (out_.size() + size > kOutLimit) {
            if (!flush()) return -1;
            if (size >= kOutLimit) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
        }
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = peerIp_;
        port = peerPort_;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = localIp_;
        port = localPort_;
    }

    socket_t socket() const override { return fd_; }

    // The next bytes start a request.
    void beginRequest()
    {
        inHead_ = true;
        firstLine_ = true;
        lineReady_ = false;
    }

    bool hasBufferedInput() const { return rpos_ < rend_; }

    bool flush() const
    {
        if (out_.empty()) return !failed_;
        const bool ok = sendAll(out_.data(), out_.size());
        out_.clear();
        return ok;
    }

    // Reads exactly `n` bytes of body (after the head).
    bool readExact(size_t n, std::string* out)
    {
        out->clear();
        out->reserve(n);
        std::vector<char> chunk(std::min<size_t>(n, kRecvChunk) + 1);
        while (out->size() < n) {
            const ssize_t got = read(chunk.data(), std::min(chunk.size(), n - out->size()));
            if (got <= 0) return false;
            out->append(chunk.data(), static_cast<size_t>(got));
        }
        return true;
    }

private:
    void reserve(size_t extra)
    {
        if (in_.size() < rend_ + extra) in_.resize(rend_ + extra);
    }

    bool fill()
    {
        reserve(kRecvChunk);
        ssize_t n;
        do {
            n = ::recv(fd_, in_.data() + rend_, kRecvChunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n == 0) {
                eof_ = true;
            } else {
                failed_ = true;
            }
            return false;
        }
        rend_ += static_cast<size_t>(n);
        return true;
    }

    // Makes sure the head line starting at rpos_ is buffered whole and rewritten.
    void prepareHeadLine()
    {
        const char* nl = nullptr;
        for (;;) {
            nl = static_cast<const char*>(std::memchr(in_.data() + rpos_, '\n', rend_ - rpos_));
            if (nl) break;
            if (rend_ - rpos_ > kMaxHeadLine) {
                inHead_ = false;   // not a head we understand; pass it through
                return;
            }
            if (rpos_ > 0) {
                std::memmove(in_.data(), in_.data() + rpos_, rend_ - rpos_);
                rend_ -= rpos_;
                rpos_ = 0;
            }
            if (!fill()) {
                lineEnd_ = rend_;
                lineBlank_ = false;
                lineReady_ = true;
                return;
            }
        }
        lineEnd_ = static_cast<size_t>(nl - in_.data()) + 1;
        const size_t lineLen = lineEnd_ - rpos_;
        const char* line = in_.data() + rpos_;
        lineBlank_ = (lineLen == 1) || (lineLen == 2 && line[0] == '\r');
        if (!firstLine_ && !lineBlank_) {
            const char* colon = static_cast<const char*>(std::memchr(line, ':', lineLen));
            if (colon) {
                const size_t nameLen = static_cast<size_t>(colon - line);
                if (equalsNoCase(line, nameLen, "range") ||
                    equalsNoCase(line, nameLen, "accept-encoding") ||
                    startsWithNoCase(line, nameLen, "cv-hidden-")) {
                    reserve(kHiddenPrefixLen);
                    char* base = in_.data();
                    std::memmove(base + rpos_ + kHiddenPrefixLen, base + rpos_, rend_ - rpos_);
                    std::memcpy(base + rpos_, kHiddenPrefix, kHiddenPrefixLen);
                    rend_ += kHiddenPrefixLen;
                    lineEnd_ += kHiddenPrefixLen;
                }
            }
        }
        lineReady_ = true;
    }

    bool sendAll(const char* data, size_t size) const
    {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_;
    int readTimeoutMs_;
    std::vector<char> in_;
    size_t rpos_ = 0;
    size_t rend_ = 0;
    bool inHead_ = false;
    bool firstLine_ = false;
    bool lineReady_ = false;
    bool lineBlank_ = false;
    size_t lineEnd_ = 0;
    mutable std::string out_;
    mutable bool failed_ = false;
    bool eof_ = false;
    std::string peerIp_;
    std::string localIp_;
    int peerPort_ = 0;
    int localPort_ = 0;
};

// What the request code tells the connection loop about the current request.
struct ConnectionContext {
    ConnectionStream* stream = nullptr;
    bool closeAfterReply = false;   // the reply ends the connection
    bool bodyUnread = false;        // the client may still be sending a body nobody reads
};

thread_local ConnectionContext* tCurrentConnection = nullptr;

enum class BodyResult { Ok, TooLarge, Bad };

bool parseContentLength(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

} // namespace

HttpRequestHandler::HttpRequestHandler(QObject* parent) : QObject(parent) {}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(RawRequest& /*request*/, RawResponse& response)
{
    response.status = 501;
    setRawBody(response, std::string());
}

HttpListenerConfig HttpListenerConfig::fromSettings(const QVariantMap& settings)
{
    HttpListenerConfig config;
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        const QString key = it.key();
        if (key == QLatin1String("host")) {
            config.host = it.value().toString();
        } else if (key == QLatin1String("port")) {
            config.port = it.value().toInt();
        } else if (key == QLatin1String("maxRequestSize")) {
            config.maxRequestSize = it.value().toLongLong();
        } else if (key.compare(QLatin1String("maxMultipartSize"), Qt::CaseInsensitive) == 0) {
            config.maxMultipartSize = it.value().toLongLong();
        }
    }
    return config;
}

class HttpListener::Impl : public httplib::Server {
public:
    Impl(const HttpListenerConfig& config, HttpRequestHandler* handler)
        : config_(config), handler_(handler)
    {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

        const int threads = std::max(1, config_.threads);
        new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
        set_tcp_nodelay(true);
        set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            ::fcntl(sock, F_SETFD, FD_CLOEXEC);
            int family = 0;
            socklen_t len = sizeof(family);
            if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &family, &len) == 0 &&
                family == AF_INET6) {
                const int no = 0;
                ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
            }
        });
        const time_t timeoutSec = std::max(1, config_.readTimeoutMs / 1000);
        set_keep_alive_max_count(std::max<size_t>(1, config_.keepAliveMaxRequests));
        set_keep_alive_timeout(timeoutSec);
        set_read_timeout(config_.readTimeoutMs / 1000, (config_.readTimeoutMs % 1000) * 1000);
        set_write_timeout(config_.writeTimeoutMs / 1000, (config_.writeTimeoutMs % 1000) * 1000);
        set_payload_max_length(static_cast<size_t>(
            std::max<qint64>(0, std::max(config_.maxRequestSize, config_.maxMultipartSize))));

        const Handler plain = [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, nullptr);
        };
        const HandlerWithContentReader withBody =
            [this](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { serve(req, res, &reader); };
        Get(".*", plain);
        Options(".*", plain);
        Post(".*", withBody);
        Put(".*", withBody);
        Patch(".*", withBody);
        Delete(".*", withBody);
    }

    ~Impl() override
    {
        stop();
        if (stopFd_ >= 0) ::close(stopFd_);
    }

    bool start()
    {
        const std::string port = std::to_string(config_.port);
        bool bound = false;
        if (config_.host.isEmpty()) {
            bound = bind_to_port("::", config_.port) || bind_to_port("0.0.0.0", config_.port);
        } else {
            bound = bind_to_port(config_.host.toStdString(), config_.port);
        }
        if (!bound) return false;
        // The library listens with a backlog of 5, too few for a lab connecting at once.
        ::listen(svr_sock_, kListenBacklog);

        acceptThread_ = std::thread([this] { listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return is_running();
    }

    void stop()
    {
        if (!acceptThread_.joinable()) return;
        stopping_ = true;
        if (stopFd_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(stopFd_, &one, sizeof(one));
        }
        {
            std::lock_guard<std::mutex> guard(connectionsMutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        httplib::Server::stop();
        acceptThread_.join();
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        {
            std::lock_guard<std::mutex> guard(connectionsMutex_);
            if (stopping_) {
                ::close(sock);
                return false;
            }
            connections_.insert(sock);
        }
        const int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        setTimeout(sock, SO_RCVTIMEO, config_.readTimeoutMs);
        setTimeout(sock, SO_SNDTIMEO, config_.writeTimeoutMs);

        ConnectionStream stream(sock, config_.readTimeoutMs);
        ConnectionContext context;
        context.stream = &stream;
        tCurrentConnection = &context;

        bool ret = false;
        size_t left = std::max<size_t>(1, config_.keepAliveMaxRequests);
        while (!stopping_ && svr_sock_ != INVALID_SOCKET && left > 0) {
            if (!stream.hasBufferedInput() && !waitForRequest(sock)) break;
            stream.beginRequest();
            context.closeAfterReply = false;
            bool closedByClient = false;
            ret = process_request(stream, left == 1, closedByClient, nullptr);
            if (!stream.flush()) ret = false;
            if (!ret || closedByClient || context.closeAfterReply) break;
            --left;
        }
        tCurrentConnection = nullptr;

        {
            std::lock_guard<std::mutex> guard(connectionsMutex_);
            connections_.erase(sock);
        }
        if (context.bodyUnread && !stopping_) {
            lingeringClose(sock);
        } else {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
        return ret;
    }

    static void setTimeout(int sock, int option, int ms)
    {
        timeval tv {};
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        ::setsockopt(sock, SOL_SOCKET, option, &tv, sizeof(tv));
    }

    // Waits for the next request of a keep-alive connection; false on time-out, hang-up or stop.
    bool waitForRequest(int sock) const
    {
        pollfd p[2] = {{sock, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r;
        do {
            r = ::poll(p, stopFd_ >= 0 ? 2 : 1, config_.readTimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        if (stopFd_ >= 0 && p[1].revents) return false;
        return p[0].revents != 0;
    }

    // Closes after a reply that left a request body unread: stops sending, then reads and drops
    // what the client still sends for a short while, so that it gets to read the reply.
    static void lingeringClose(int sock)
    {
        ::shutdown(sock, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
        std::vector<char> sink(kRecvChunk);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd p {sock, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t n = ::recv(sock, sink.data(), sink.size(), 0);
            if (n <= 0) break;
        }
        ::close(sock);
    }

    void serve(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader)
    {
        ConnectionContext* context = tCurrentConnection;
        try {
            RawRequest raw;
            buildRequest(req, &raw);
            switch (readBody(req, reader, context, &raw)) {
            case BodyResult::Ok:
                if (handler_) {
                    handler_->service(raw, res);
                } else {
                    res.status = 503;
                }
                break;
            case BodyResult::TooLarge:
                resetRawResponse(res);
                res.status = 413;
                setRawHeader(res, "Connection", "close");
                break;
            case BodyResult::Bad:
                resetRawResponse(res);
                res.status = 400;
                setRawHeader(res, "Connection", "close");
                break;
            }
        } catch (const std::exception& e) {
            CVLOGQT_DATA("httpserver") << "[HttpListener] request failed:" << e.what();
            resetRawResponse(res);
            res.status = 500;
        } catch (...) {
            CVLOGQT_DATA("httpserver") << "[HttpListener] request failed";
            resetRawResponse(res);
            res.status = 500;
        }
        if (res.status < 0) res.status = 200;
        finishReply(req, res, context);
    }

    static void buildRequest(const httplib::Request& req, RawRequest* raw)
    {
        raw->method = req.method;
        raw->path = req.path;
        raw->version = req.version;
        raw->peerAddress = req.remote_addr;
        raw->peerPort = req.remote_port;
        for (const auto& kv : req.headers) {
            std::string name = asciiLower(kv.first);
            // The library adds the connection's addresses as pseudo-headers.
            if (name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
                name == "local_port") {
                continue;
            }
            if (name.compare(0, kHiddenPrefixLen, "cv-hidden-") == 0) {
                name.erase(0, kHiddenPrefixLen);
            }
            raw->headers.emplace(std::move(name), kv.second);
        }
        for (const auto& kv : req.params) raw->parameters.emplace(kv.first, kv.second);
    }

    BodyResult readBody(const httplib::Request& req, const httplib::ContentReader* reader,
                        ConnectionContext* context, RawRequest* raw) const
    {
        const bool multipart = req.is_multipart_form_data();
        const uint64_t limit = static_cast<uint64_t>(
            std::max<qint64>(0, multipart ? config_.maxMultipartSize : config_.maxRequestSize));
        const bool chunked =
            asciiLower(raw->header("transfer-encoding")).find("chunked") != std::string::npos;
        const std::string lengthText = raw->header("content-length");
        uint64_t length = 0;
        const bool hasLength = !lengthText.empty();
        if (hasLength && !parseContentLength(lengthText, &length)) {
            if (context) context->bodyUnread = true;
            return BodyResult::Bad;
        }
        if (hasLength && length > limit) {
            if (context) context->bodyUnread = true;
            return BodyResult::TooLarge;
        }
        if (!chunked && length == 0) return BodyResult::Ok;

        if (!reader) {
            // GET, HEAD and OPTIONS with a body: the library leaves it in the stream.
            if (chunked || !context || !context->stream) {
                if (context) {
                    context->closeAfterReply = true;
                    context->bodyUnread = true;
                }
                return BodyResult::Ok;
            }
            if (!context->stream->readExact(static_cast<size_t>(length), &raw->body)) {
                context->closeAfterReply = true;
                return BodyResult::Bad;
            }
            return BodyResult::Ok;
        }

        bool overLimit = false;
        bool ok = false;
        if (multipart) {
            struct Part {
                httplib::MultipartFormData meta;
                std::string content;
            };
            std::vector<Part> parts;
            uint64_t total = 0;
            ok = (*reader)(
                [&](const httplib::MultipartFormData& meta) {
                    parts.push_back(Part{meta, std::string()});
                    return true;
                },
                [&](const char* data, size_t n) {
                    total += n;
                    if (total > limit) {
                        overLimit = true;
                        return false;
                    }
                    if (!parts.empty()) parts.back().content.append(data, n);
                    return true;
                });
            if (ok) {
                for (Part& part : parts) {
                    if (part.meta.filename.empty()) {
                        raw->parameters.emplace(part.meta.name, part.content);
                    } else {
                        raw->parameters.emplace(part.meta.name, part.meta.filename);
                        raw->files.emplace(part.meta.name,
                                           RawUploadedFile{part.meta.filename,
                                                           part.meta.content_type,
                                                           std::move(part.content)});
                    }
                }
            }
        } else {
            std::string body;
            ok = (*reader)([&](const char* data, size_t n) {
                if (body.size() + n > limit) {
                    overLimit = true;
                    return false;
                }
                body.append(data, n);
                return true;
            });
            if (ok) {
                raw->body = std::move(body);
                const std::string type = raw->header("content-type");
                if (startsWithNoCase(type.c_str(), type.size(),
                                     "application/x-www-form-urlencoded")) {
                    httplib::Params form;
                    httplib::detail::parse_query_text(raw->body, form);
                    for (auto& kv : form) raw->parameters.emplace(kv.first, kv.second);
                }
            }
        }
        if (ok) return BodyResult::Ok;
        if (context) {
            context->closeAfterReply = true;
            context->bodyUnread = true;
        }
        return overLimit ? BodyResult::TooLarge : BodyResult::Bad;
    }

    // A reply with "Connection: close" ends its connection: the library then writes that header
    // itself (instead of its keep-alive header) when it sees it on the request.
    static void finishReply(const httplib::Request& req, httplib::Response& res,
                            ConnectionContext* context)
    {
        const bool replyCloses = asciiLower(rawHeader(res, "Connection")) == "close";
        if (!replyCloses && !(context && context->closeAfterReply)) return;
        removeRawHeader(res, "Connection");
        // The request object is the library's own, writable one; it only reaches handlers as
        // const.
        auto& request = const_cast<httplib::Request&>(req);
        request.headers.erase("Connection");
        request.headers.emplace("Connection", "close");
        if (context) context->closeAfterReply = true;
    }

    HttpListenerConfig config_;
    HttpRequestHandler* handler_;
    std::thread acceptThread_;
    std::atomic<bool> stopping_ {false};
    int stopFd_ = -1;
    std::mutex connectionsMutex_;
    std::unordered_set<int> connections_;
};

HttpListener::HttpListener(const HttpListenerConfig& config, HttpRequestHandler* handler,
                           QObject* parent)
    : QObject(parent), config_(config), impl_(std::make_unique<Impl>(config, handler))
{
    listening_ = config_.port > 0 && impl_->start();
    if (!listening_) {
        CVLOGQT_WARN << "[HttpListener] cannot listen on"
                     << (config_.host.isEmpty() ? QStringLiteral("*") : config_.host)
                     << "port" << config_.port;
    }
}

HttpListener::~HttpListener()
{
    close();
}

bool HttpListener::isListening() const
{
    return listening_;
}

void HttpListener::close()
{
    if (impl_) impl_->stop();
    listening_ = false;
}

} // namespace cv_httpsvr

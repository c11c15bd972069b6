#include "console/httpsvr/http_listener.h"

#include "common/agent_mac.h"
#include "common/connection_front.h"
#include "common/qt/cv_log_qt.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/multipart_reader.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cv_httpsvr {

namespace {

// Request headers the library must not act on are renamed on the wire to this prefix and named
// back when the request is handed over: "Range" (the library would refuse or apply ranges itself)
// and "Accept-Encoding" (it would compress replies). A client header that already carries the
// prefix gets it once more, so every header arrives as it was sent.
const char kHiddenPrefix[] = "Cv-Hidden-";
constexpr size_t kHiddenPrefixLen = sizeof(kHiddenPrefix) - 1;

bool startsWithNoCase(const char* data, size_t size, const char* word) {
    const size_t n = std::strlen(word);
    if (size < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

bool equalsNoCase(const char* data, size_t size, const char* word) {
    return size == std::strlen(word) && startsWithNoCase(data, size, word);
}

// A "Content-Type" header line naming a multipart type: the library would read such a body
// itself, whole; our own reader takes it instead.
bool isMultipartTypeLine(const std::string& line, size_t colon) {
    if (!equalsNoCase(line.data(), colon, "content-type")) return false;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    return startsWithNoCase(line.data() + v, line.size() - v, "multipart/");
}

// One header line as it arrived (without its line end), renamed when the library must not see it.
void hideHeader(std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    if (equalsNoCase(line.data(), colon, "range") || equalsNoCase(line.data(), colon, "accept-encoding") ||
        startsWithNoCase(line.data(), colon, "cv-hidden-") || isMultipartTypeLine(line, colon)) {
        line.insert(0, kHiddenPrefix, kHiddenPrefixLen);
    }
}

// A header of the request by its lower-case name, without copying; empty when absent.
const std::string& listenerHeader(const RawRequest& raw, const char* lowerName) {
    static const std::string kNone;
    const auto it = raw.headers.find(lowerName);
    return it == raw.headers.end() ? kNone : it->second;
}

enum class BodyResult { Ok, TooLarge, Bad, Failed };

// After a request whose body held at least this much, free memory goes back to the system.
constexpr uint64_t kTrimAfterBodyBytes = 262144;

// The API envelope of the listener's own refusals: 413 for a body over its limit, 503 for one
// that found no room.
std::string refusalEnvelope(int status) {
    HttpResponse reply;
    reply.writeErrorCode(QStringLiteral("1"), status == 413 ? QStringLiteral("mivo.common.bodyTooLarge")
                                                            : QStringLiteral("mivo.common.serverBusy"));
    return reply.body.toStdString();
}

// The route limits of the configuration as the front asks for them: a route's own limit, else
// the default, never above the outer bound of its kind.
std::function<uint64_t(std::string_view, bool)> routeLimits(const HttpListenerConfig& config) {
    struct Table {
        std::unordered_map<std::string, uint64_t> exact;
        std::vector<std::pair<std::string, uint64_t>> prefixes;
        uint64_t fallback = 0;
        uint64_t plainBound = 0;
        uint64_t multipartBound = 0;
    };
    auto table = std::make_shared<Table>();
    for (const RouteBodyLimit& route : config.bodyLimits) {
        const uint64_t bytes = static_cast<uint64_t>(std::max<qint64>(0, route.bytes));
        if (route.prefix) {
            table->prefixes.emplace_back(route.path.toStdString(), bytes);
        } else {
            table->exact[route.path.toStdString()] = bytes;
        }
    }
    table->fallback = static_cast<uint64_t>(std::max<qint64>(0, config.defaultBodyLimit));
    table->plainBound = static_cast<uint64_t>(std::max<qint64>(0, config.maxRequestSize));
    table->multipartBound = static_cast<uint64_t>(std::max<qint64>(0, config.maxMultipartSize));
    return [table](std::string_view target, bool multipart) -> uint64_t {
        const uint64_t bound = multipart ? table->multipartBound : table->plainBound;
        uint64_t limit = table->fallback;
        const auto it = table->exact.find(std::string(target));
        if (it != table->exact.end()) {
            limit = it->second;
        } else {
            for (const auto& p : table->prefixes)
                if (target.compare(0, p.first.size(), p.first) == 0) limit = p.second;
        }
        return limit == 0 || limit > bound ? bound : limit;
    };
}

// The body as the library reply of a refusal that ends the connection.
void writeRefusal(httplib::Response& res, int status) {
    resetRawResponse(res);
    res.status = status;
    setRawHeader(res, "Connection", "close");
    if (status == 503) setRawHeader(res, "Retry-After", "5");
    setRawHeader(res, "Content-Type", "application/json; charset=utf-8");
    setRawBody(res, refusalEnvelope(status));
}

// A text field of a multipart body is held in memory up to this size.
constexpr size_t kMaxTextPart = 65536;

// The temporary files of one request, removed when it has been answered (a handler that keeps
// one renames it away first).
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const std::string& p : paths) ::unlink(p.c_str());
    }
};

// Writes all of `n` bytes to `fd`.
bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

HttpRequestHandler::HttpRequestHandler(QObject* parent) : QObject(parent) {}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(RawRequest& /*request*/, RawResponse& response) {
    response.status = 501;
    setRawBody(response, std::string());
}

std::string HttpRequestHandler::uploadFolder(const RawRequest& /*request*/) {
    return QFile::encodeName(QDir::tempPath()).toStdString();
}

HttpListenerConfig HttpListenerConfig::fromSettings(const QVariantMap& settings) {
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
        } else if (key == QLatin1String("maxThreads")) {
            config.maxThreads = it.value().toInt();
        } else if (key == QLatin1String("maxConnectionsPerPeer")) {
            config.maxConnectionsPerPeer = it.value().toInt();
        } else if (key == QLatin1String("keepAliveTimeoutMs")) {
            const int ms = it.value().toInt();
            if (ms > 0) config.keepAliveTimeoutMs = ms;
        }
    }
    return config;
}

cv_common::ConnectionFront::Config frontConfig(const HttpListenerConfig& config) {
    cv_common::ConnectionFront::Config front;
    front.host = config.host.toStdString();
    front.port = config.port;
    front.maxThreads = std::max(1, config.maxThreads);
    front.maxConnectionsPerPeer = std::max(0, config.maxConnectionsPerPeer);
    front.readTimeoutMs = config.readTimeoutMs;
    front.writeTimeoutMs = config.writeTimeoutMs;
    front.keepAliveTimeoutMs = config.keepAliveTimeoutMs;
    front.keepAliveMaxRequests = std::max<size_t>(1, config.keepAliveMaxRequests);
    front.logTag = "[HttpListener]";
    front.rewriteHeaderLine = hideHeader;
    for (const RouteLane& lane : config.lanes) {
        cv_common::ConnectionFront::Lane out;
        for (const QString& path : lane.paths) out.paths.push_back(path.toStdString());
        out.maxWorkers = lane.maxWorkers;
        front.lanes.push_back(std::move(out));
    }
    for (const QString& path : config.expressPaths) front.expressPaths.push_back(path.toStdString());
    cv_common::BodyRules& body = front.body;
    body.limitFor = routeLimits(config);
    if (config.defaultBodyLimit > 0) body.smallBytes = static_cast<uint64_t>(config.defaultBodyLimit);
    if (config.bodyBudgetBytes > 0)
        body.budget = std::make_shared<cv_common::BodyBudget>(static_cast<uint64_t>(config.bodyBudgetBytes));
    body.sendersPerPeer = std::max(0, config.bodySendersPerPeer);
    if (!config.spoolDir.isEmpty() && QDir().mkpath(config.spoolDir))
        body.spoolDir = QFile::encodeName(config.spoolDir).toStdString();
    body.refusalBody = refusalEnvelope;
    body.trimAfterBytes = kTrimAfterBodyBytes;
    return front;
}

class HttpListener::Impl : public cv_common::ConnectionFront {
public:
    Impl(const HttpListenerConfig& config, HttpRequestHandler* handler)
        : cv_common::ConnectionFront(frontConfig(config)), config_(config), handler_(handler) {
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

    ~Impl() override { stop(); }

private:
    void serve(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) {
        try {
            RawRequest raw;
            TempFiles temps;
            buildRequest(req, &raw);
            switch (readBody(req, reader, &raw, &temps)) {
            case BodyResult::Ok:
                if (handler_) {
                    handler_->service(raw, res);
                } else {
                    res.status = 503;
                }
                break;
            case BodyResult::TooLarge:
                writeRefusal(res, 413);
                break;
            case BodyResult::Bad:
                resetRawResponse(res);
                res.status = 400;
                setRawHeader(res, "Connection", "close");
                break;
            case BodyResult::Failed:
                resetRawResponse(res);
                res.status = 500;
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
    }

    static void buildRequest(const httplib::Request& req, RawRequest* raw) {
        raw->method = req.method;
        raw->path = req.path;
        raw->target = req.target;
        raw->version = req.version;
        raw->peerAddress = req.remote_addr;
        raw->peerPort = req.remote_port;
        for (const auto& kv : req.headers) {
            // The library adds the connection's addresses as pseudo-headers.
            const std::string& given = kv.first;
            if (given.size() >= 10 && given.size() <= 11 && given.find('_') != std::string::npos &&
                (equalsNoCase(given.data(), given.size(), "remote_addr") ||
                 equalsNoCase(given.data(), given.size(), "remote_port") ||
                 equalsNoCase(given.data(), given.size(), "local_addr") ||
                 equalsNoCase(given.data(), given.size(), "local_port"))) {
                continue;
            }
            std::string name = asciiLower(given);
            if (name.compare(0, kHiddenPrefixLen, "cv-hidden-") == 0) {
                name.erase(0, kHiddenPrefixLen);
            }
            raw->headers.emplace(std::move(name), kv.second);
        }
        for (const auto& kv : req.params) raw->parameters.emplace(kv.first, kv.second);
    }

    // A refused body is left unread: the reply ends the connection, after draining what the
    // client still sends.
    BodyResult readBody(const httplib::Request& /*req*/, const httplib::ContentReader* reader,
                        RawRequest* raw, TempFiles* temps) const {
        const std::string& contentType = listenerHeader(*raw, "content-type");
        const bool multipart = startsWithNoCase(contentType.c_str(), contentType.size(), "multipart/");
        const uint64_t limit = static_cast<uint64_t>(
            std::max<qint64>(0, multipart ? config_.maxMultipartSize : config_.maxRequestSize));
        const std::string& transfer = listenerHeader(*raw, "transfer-encoding");
        const bool chunked = !transfer.empty() && asciiLower(transfer).find("chunked") != std::string::npos;
        const std::string& lengthText = listenerHeader(*raw, "content-length");
        uint64_t length = 0;
        const bool hasLength = !lengthText.empty();
        if (hasLength && !cv_common::parseDecimalLength(lengthText, &length)) {
            drainBeforeClose();
            return BodyResult::Bad;
        }
        if (hasLength && length > limit) {
            drainBeforeClose();
            return BodyResult::TooLarge;
        }
        if (!chunked && length == 0) return BodyResult::Ok;

        if (!reader) {
            // GET, HEAD and OPTIONS with a body: the library leaves it in the stream.
            if (chunked) {
                drainBeforeClose();
                return BodyResult::Ok;
            }
            if (!readUnreadBody(static_cast<size_t>(length), &raw->body)) {
                closeAfterReply();
                return BodyResult::Bad;
            }
            return BodyResult::Ok;
        }

        bool overLimit = false;
        bool ok = false;
        if (multipart) {
            std::string boundary;
            if (!MultipartReader::boundaryOf(contentType, &boundary)) {
                drainBeforeClose();
                return BodyResult::Bad;
            }
            return readMultipart(*reader, boundary, limit, raw, temps);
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
        drainBeforeClose();
        return overLimit ? BodyResult::TooLarge : BodyResult::Bad;
    }

    // The multipart body through our own reader; see the header for what is bounded.
    BodyResult readMultipart(const httplib::ContentReader& reader, const std::string& boundary, uint64_t limit,
                             RawRequest* raw, TempFiles* temps) const {
        MultipartReader::Limits limits;
        const cv_common::HeadLimits& head = config().headLimits;
        limits.maxHeaderLine = head.maxHeaderLine;
        limits.maxHeaderLines = head.maxHeaderLines;
        limits.maxHeadBytes = head.maxHeadBytes;

        MultipartReader::PartHead part;
        std::string text;
        int fd = -1;
        uint64_t fileBytes = 0;
        bool textTooLarge = false;
        bool storeFailed = false;
        bool folderAsked = false;
        std::string folder;
        MultipartReader::Callbacks callbacks;
        callbacks.begin = [&](const MultipartReader::PartHead& h) {
            part = h;
            text.clear();
            fileBytes = 0;
            if (!part.hasFileName || part.fileName.empty()) return true;
            if (!folderAsked) {
                folderAsked = true;
                folder = handler_ ? handler_->uploadFolder(*raw) : std::string();
            }
            if (folder.empty()) {
                raw->multipartCut = MultipartCut::FileRefused;
                return false;
            }
            if (raw->files.count(part.name)) return true;   // only the first file of a name is kept
            std::string path = folder + "/.upload-XXXXXX";
            fd = ::mkostemp(&path[0], O_CLOEXEC);
            if (fd < 0) {
                CVLOGQT_DATA("httpserver") << "[HttpListener] upload temporary file failed in"
                                           << QString::fromStdString(folder) << ::strerror(errno);
                storeFailed = true;
                return false;
            }
            temps->paths.push_back(path);
            return true;
        };
        callbacks.data = [&](const char* data, size_t n) {
            if (!part.hasFileName || part.fileName.empty()) {
                if (text.size() + n > kMaxTextPart) {
                    textTooLarge = true;
                    return false;
                }
                text.append(data, n);
                return true;
            }
            if (fd < 0) return true;   // a later file of a name already kept: dropped
            if (!writeAll(fd, data, n)) {
                storeFailed = true;
                return false;
            }
            fileBytes += n;
            return true;
        };
        callbacks.end = [&]() {
            if (!part.hasFileName || part.fileName.empty()) {
                raw->parameters.emplace(part.name, text);
                return true;
            }
            raw->parameters.emplace(part.name, part.fileName);
            if (fd < 0) return true;
            const bool closed = ::close(fd) == 0;
            fd = -1;
            if (!closed) {
                storeFailed = true;
                return false;
            }
            RawUploadedFile file;
            file.fileName = part.fileName;
            file.contentType = part.contentType;
            file.tempPath = temps->paths.back();
            file.size = fileBytes;
            raw->files.emplace(part.name, std::move(file));
            return true;
        };

        MultipartReader parser(boundary, limits, std::move(callbacks));
        uint64_t total = 0;
        bool overLimit = false;
        // A body the agent signed is hashed as it streams in: its parts are not kept whole.
        std::unique_ptr<cv_common::agent_mac::BodyDigest> digest;
        if (!raw->header(cv_common::agent_mac::kMacHeader).empty())
            digest = std::make_unique<cv_common::agent_mac::BodyDigest>();
        const bool ok = reader([&](const char* data, size_t n) {
            total += n;
            if (total > limit) {
                overLimit = true;
                return false;
            }
            if (digest) digest->update(data, n);
            return parser.feed(data, n);
        });
        if (digest) raw->multipartDigest = digest->finishHex();
        if (fd >= 0) ::close(fd);
        if (ok && parser.finish()) return BodyResult::Ok;
        drainBeforeClose();
        if (overLimit) return BodyResult::TooLarge;
        if (storeFailed) return BodyResult::Failed;
        if (textTooLarge) return BodyResult::Bad;
        if (parser.error() == MultipartReader::Error::TooManyParts) raw->multipartCut = MultipartCut::TooManyParts;
        // Cut short on purpose: the route answers with the parts before the cut.
        if (raw->multipartCut != MultipartCut::None) return BodyResult::Ok;
        return BodyResult::Bad;
    }

    HttpListenerConfig config_;
    HttpRequestHandler* handler_;
};

HttpListener::HttpListener(const HttpListenerConfig& config, HttpRequestHandler* handler,
                           QObject* parent)
    : QObject(parent), config_(config), impl_(std::make_unique<Impl>(config, handler)) {
    listening_ = config_.port > 0 && impl_->start();
    if (!listening_) {
        CVLOGQT_WARN << "[HttpListener] cannot listen on"
                     << (config_.host.isEmpty() ? QStringLiteral("*") : config_.host)
                     << "port" << config_.port;
    }
}

HttpListener::~HttpListener() {
    close();
}

bool HttpListener::isListening() const {
    return listening_;
}

std::string HttpListener::serveBytes(const std::string& input) {
    return impl_ ? impl_->serveBytes(input) : std::string();
}

void HttpListener::close() {
    if (impl_) impl_->stop();
    listening_ = false;
}

} // namespace cv_httpsvr

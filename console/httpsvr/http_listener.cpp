#include "console/httpsvr/http_listener.h"

#include "common/connection_front.h"
#include "common/qt/cv_log_qt.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace cv_httpsvr {

namespace {

// Request headers the library must not act on are renamed on the wire to this prefix and named
// back when the request is handed over: "Range" (the library would refuse or apply ranges itself)
// and "Accept-Encoding" (it would compress replies). A client header that already carries the
// prefix gets it once more, so every header arrives as it was sent.
const char kHiddenPrefix[] = "Cv-Hidden-";
constexpr size_t kHiddenPrefixLen = sizeof(kHiddenPrefix) - 1;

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

// One header line as it arrived (without its line end), renamed when the library must not see it.
void hideHeader(std::string& line)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    if (equalsNoCase(line.data(), colon, "range") || equalsNoCase(line.data(), colon, "accept-encoding") ||
        startsWithNoCase(line.data(), colon, "cv-hidden-")) {
        line.insert(0, kHiddenPrefix, kHiddenPrefixLen);
    }
}

enum class BodyResult { Ok, TooLarge, Bad };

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

cv_common::ConnectionFront::Config frontConfig(const HttpListenerConfig& config)
{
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
    return front;
}

class HttpListener::Impl : public cv_common::ConnectionFront {
public:
    Impl(const HttpListenerConfig& config, HttpRequestHandler* handler)
        : cv_common::ConnectionFront(frontConfig(config)), config_(config), handler_(handler)
    {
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
               const httplib::ContentReader* reader)
    {
        try {
            RawRequest raw;
            buildRequest(req, &raw);
            switch (readBody(req, reader, &raw)) {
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

    // A refused body is left unread: the reply ends the connection, after draining what the
    // client still sends.
    BodyResult readBody(const httplib::Request& req, const httplib::ContentReader* reader,
                        RawRequest* raw) const
    {
        const bool multipart = req.is_multipart_form_data();
        const uint64_t limit = static_cast<uint64_t>(
            std::max<qint64>(0, multipart ? config_.maxMultipartSize : config_.maxRequestSize));
        const bool chunked =
            asciiLower(raw->header("transfer-encoding")).find("chunked") != std::string::npos;
        const std::string lengthText = raw->header("content-length");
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
        drainBeforeClose();
        return overLimit ? BodyResult::TooLarge : BodyResult::Bad;
    }

    HttpListenerConfig config_;
    HttpRequestHandler* handler_;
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

std::string HttpListener::serveBytes(const std::string& input)
{
    return impl_ ? impl_->serveBytes(input) : std::string();
}

void HttpListener::close()
{
    if (impl_) impl_->stop();
    listening_ = false;
}

} // namespace cv_httpsvr

#include "common/update/http_download.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "common/path_cfg.h"
#include "common/platform/file_system.h"

#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace cv_update {

namespace {

using cv_common::CvFile;

constexpr int kDefaultConnectMs = 15000;
constexpr int kDefaultSendMs = 60000;
constexpr int kReceiveMs = 30000;
constexpr int kMaxRedirects = 10;
constexpr const char* kDefaultUserAgent = "cv_updater/1.0";

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

struct Url {
    bool https = false;
    std::string host;     // without brackets
    int port = 0;
    std::string target;   // path and query, at least "/"
};

// "scheme://host[:port][/path][?query][#fragment]"; false with the reason.
bool parseUrl(const std::string& url, Url& out, std::string& why) {
    const std::string l = lower(url);
    size_t pos;
    if (startsWith(l, "https://")) {
        out.https = true;
        pos = 8;
    } else if (startsWith(l, "http://")) {
        pos = 7;
    } else {
        why = "unsupported scheme";
        return false;
    }
    const size_t end = url.find_first_of("/?#", pos);
    const std::string authority = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (authority.find('@') != std::string::npos) {
        why = "invalid URL: user information is not supported";
        return false;
    }
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            why = "invalid URL: bad host";
            return false;
        }
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                why = "invalid URL: bad host";
                return false;
            }
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (out.host.empty()) {
        why = "invalid URL: missing host";
        return false;
    }
    out.port = out.https ? 443 : 80;
    if (!portText.empty()) {
        long p = 0;
        for (char c : portText) {
            if (c < '0' || c > '9' || p > 65535) {
                why = "invalid URL: bad port";
                return false;
            }
            p = p * 10 + (c - '0');
        }
        if (p < 1 || p > 65535) {
            why = "invalid URL: bad port";
            return false;
        }
        out.port = static_cast<int>(p);
    }
    std::string rest = end == std::string::npos ? std::string() : url.substr(end);
    const size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.erase(hash);
    if (rest.empty() || rest[0] == '?') rest = "/" + rest;
    out.target = rest;
    return true;
}

// "/a/b/../c/./d" -> "/a/c/d" (the path part; a query is left as it is).
std::string removeDotSegments(const std::string& target) {
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q), query = q == std::string::npos ? std::string() : target.substr(q);
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string seg = path.substr(start, slash - start);
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
            if (slash == path.size()) out.push_back("");
        } else if (seg == ".") {
            if (slash == path.size()) out.push_back("");
        } else {
            out.push_back(seg);
        }
        start = slash + 1;
    }
    std::string joined;
    for (const std::string& seg : out) joined += "/" + seg;
    return (joined.empty() ? "/" : joined) + query;
}

// A Location header against the URL that answered with it.
std::string resolveLocation(const std::string& base, const std::string& location) {
    const std::string l = lower(location);
    if (startsWith(l, "http://") || startsWith(l, "https://")) return location;
    const size_t schemeEnd = base.find("://");
    const std::string scheme = base.substr(0, schemeEnd);
    if (startsWith(location, "//")) return scheme + ":" + location;
    const size_t authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
    const std::string origin = base.substr(0, authorityEnd);
    if (startsWith(location, "/")) return origin + location;
    std::string path = authorityEnd == std::string::npos ? "/" : base.substr(authorityEnd);
    const size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.erase(cut);
    path.erase(path.find_last_of('/') + 1);
    return origin + removeDotSegments(path + location);
}

std::string envValue(const char* name) { return cv_common::readEnvVar(name); }

// Whether no_proxy (a comma-separated list of host names, domain suffixes or "*") covers the host.
bool bypassesProxy(const std::string& host) {
    std::string list = envValue("no_proxy");
    if (list.empty()) list = envValue("NO_PROXY");
    const std::string h = lower(host);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = lower(list.substr(start, comma - start));
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (!entry.empty() && (h == entry || (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
                                              h[h.size() - entry.size() - 1] == '.')))
            return true;
        start = comma + 1;
    }
    return false;
}

// Applies the proxy of the environment for the URL's scheme, unless no_proxy covers the host.
void applyProxy(httplib::ClientImpl& client, const Url& url) {
    std::string proxy = url.https ? envValue("https_proxy") : envValue("http_proxy");
    if (proxy.empty() && url.https) proxy = envValue("HTTPS_PROXY");
    if (proxy.empty() || bypassesProxy(url.host)) return;
    if (lower(proxy).find("://") == std::string::npos) proxy = "http://" + proxy;
    std::string user, pass;
    const size_t schemeEnd = proxy.find("://") + 3;
    const size_t at = proxy.find('@', schemeEnd);
    const size_t slash = proxy.find('/', schemeEnd);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const std::string info = proxy.substr(schemeEnd, at - schemeEnd);
        const size_t colon = info.find(':');
        user = info.substr(0, colon);
        pass = colon == std::string::npos ? std::string() : info.substr(colon + 1);
        proxy = proxy.substr(0, schemeEnd) + proxy.substr(at + 1);
    }
    Url p;
    std::string why;
    if (!parseUrl("http://" + proxy.substr(schemeEnd), p, why)) {
        CVLOG_WARN << "httpDownloadFile: proxy setting ignored:" << why;
        return;
    }
    client.set_proxy(p.host, p.port);
    if (!user.empty()) client.set_proxy_basic_auth(user, pass);
}

void setTimeout(int ms, const std::function<void(time_t, time_t)>& set) {
    set(static_cast<time_t>(ms / 1000), static_cast<time_t>((ms % 1000) * 1000));
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

// "bytes <first>-<last>/<total>"; false when it cannot be read.
bool parseContentRange(const std::string& v, int64_t& first, int64_t& total) {
    if (lower(v).compare(0, 6, "bytes ") != 0) return false;
    const char* s = v.c_str() + 6;
    char* end = nullptr;
    errno = 0;
    first = std::strtoll(s, &end, 10);
    if (errno || end == s || *end != '-') return false;
    const char* slash = std::strchr(end, '/');
    if (!slash) return false;
    if (slash[1] == '*') {
        total = -1;
        return true;
    }
    total = std::strtoll(slash + 1, &end, 10);
    return !errno && end != slash + 1 && *end == '\0';
}

bool readLength(const httplib::Response& res, int64_t& out) {
    if (!res.has_header("Content-Length")) return false;
    const std::string v = res.get_header_value("Content-Length");
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno || end == v.c_str() || *end != '\0' || n < 0) return false;
    out = n;
    return true;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

bool isHttpUrl(const std::string& url) {
    const std::string l = lower(url.substr(0, 8));
    return startsWith(l, "http://") || startsWith(l, "https://");
}

std::string systemErrorText(uint32_t code) {
    char buf[256];
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0) return "error " + std::to_string(code);
    return text;
}

HttpDownloadResult httpDownloadFile(const HttpDownloadOptions& o) {
    HttpDownloadResult r;
    const std::string shownUrl = cv_common::maskUrlSecrets(o.url);
    // Every failure from the URL check on is logged with its message.
    auto fail = [&](uint32_t sys, const std::string& error, int level) {
        r.ok = false;
        r.systemError = sys;
        r.error = error;
        cv_common::CvLogStream(cv_common::CvLog::instance(), level) << "httpDownloadFile:" << error;
        return r;
    };

    if (!isHttpUrl(o.url)) {
        r.systemError = 2;
        r.error = "unsupported scheme";
        CVLOG_ERROR << "httpDownloadFile: unsupported scheme:" << shownUrl;
        return r;
    }
    if (!isWellFormedUtf8(o.url)) return fail(2, "invalid URL (UTF-8 conversion failed)", cv_common::CvLog::Error);
    const std::string folder = folderOf(o.destPath);
    if (!folder.empty() && !CvFile::mkdirs(folder))
        return fail(1, "failed to create directory: " + folder, cv_common::CvLog::Error);
    const std::string part = o.destPath + ".part";
    if (o.destPath.empty() || !isWellFormedUtf8(o.destPath))
        return fail(2, "invalid destination path (UTF-8 conversion failed)", cv_common::CvLog::Error);

    int64_t offset = 0;
    if (o.resume) {
        const int64_t size = CvFile::fileSize(part);
        offset = size > 0 ? size : 0;
    }
    const int connectMs = o.connectTimeoutMs > 0 ? o.connectTimeoutMs : kDefaultConnectMs;
    const int sendMs = o.sendTimeoutMs > 0 ? o.sendTimeoutMs : kDefaultSendMs;
    const std::string userAgent = o.userAgent.empty() ? kDefaultUserAgent : o.userAgent;

    std::string url = o.url;
    Url parsed;
    std::string why;
    if (!parseUrl(url, parsed, why)) return fail(2, why, cv_common::CvLog::Error);
    if (offset > 0) r.resumed = true;
    CVLOG_DEBUG << "httpDownloadFile: GET" << shownUrl << "->" << o.destPath
                << (offset > 0 ? "(resume at " + std::to_string(offset) + ")" : std::string());

    // The side file from the moment a 2xx status has been accepted.
    int fd = -1;
    bool sideFileOwned = false;
    int64_t received = 0;
    int64_t total = -1;       // what the finished file must hold; -1 when unknown
    std::string bodyError;    // a failure inside the body callbacks
    uint32_t bodyErrno = 0;
    bool cancelled = false;

    auto finishFailure = [&](uint32_t sys, const std::string& error, int level) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (sideFileOwned && !o.keepPartial && !cancelled) CvFile::remove(part);
        r.bytes = received;
        return fail(sys, error, level);
    };

    for (int hop = 0;; ++hop) {
        std::unique_ptr<httplib::ClientImpl> client;
        if (parsed.https)
            client.reset(new httplib::SSLClient(parsed.host, parsed.port));
        else
            client.reset(new httplib::ClientImpl(parsed.host, parsed.port));
        setTimeout(connectMs, [&](time_t s, time_t us) { client->set_connection_timeout(s, us); });
        setTimeout(sendMs, [&](time_t s, time_t us) { client->set_write_timeout(s, us); });
        setTimeout(kReceiveMs, [&](time_t s, time_t us) { client->set_read_timeout(s, us); });
        client->set_follow_location(false);
        client->set_decompress(false);
        client->set_keep_alive(false);
        if (parsed.https) client->enable_server_certificate_verification(true);
        applyProxy(*client, parsed);

        httplib::Headers headers = {{"User-Agent", userAgent}, {"Accept-Encoding", "identity"}};
        if (offset > 0) headers.emplace("Range", "bytes=" + std::to_string(offset) + "-");

        int status = 0;
        std::string location;
        bool accepted = false;

        auto onResponse = [&](const httplib::Response& res) {
            status = res.status;
            r.httpStatus = status;
            if (isRedirect(status)) {
                location = res.get_header_value("Location");
                return false;
            }
            if (status < 200 || status > 299) return false;
            if (offset > 0 && status == 200) {
                CVLOG_WARN << "httpDownloadFile: server ignored Range, restarting" << shownUrl;
                r.resumed = false;
                offset = 0;
            }
            int64_t length = -1;
            const bool hasLength = readLength(res, length);
            total = hasLength ? offset + length : -1;
            if (offset > 0 && res.has_header("Content-Range")) {
                int64_t first = 0, whole = -1;
                if (!parseContentRange(res.get_header_value("Content-Range"), first, whole) || first != offset) {
                    bodyError = "unexpected Content-Range: " + res.get_header_value("Content-Range");
                    return false;
                }
                if (whole >= 0) total = whole;
            }
            if (o.maxBytes > 0 && total > o.maxBytes) {
                bodyError = "download exceeds " + std::to_string(o.maxBytes) + " bytes";
                bodyErrno = EFBIG;
                return false;
            }
            sideFileOwned = true;
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0644);
            if (fd < 0 || (offset > 0 && ::lseek(fd, offset, SEEK_SET) != offset)) {
                bodyErrno = static_cast<uint32_t>(errno);
                bodyError = std::string(fd < 0 ? "cannot open side file: " : "cannot seek side file: ") +
                            systemErrorText(bodyErrno);
                return false;
            }
            accepted = true;
            if (o.progress) o.progress(offset, total);
            return true;
        };

        auto onData = [&](const char* data, size_t n) {
            if (o.cancelFlag && o.cancelFlag->load()) {
                cancelled = true;
                return false;
            }
            if (o.maxBytes > 0 && offset + received + static_cast<int64_t>(n) > o.maxBytes) {
                bodyError = "download exceeds " + std::to_string(o.maxBytes) + " bytes";
                bodyErrno = EFBIG;
                return false;
            }
            size_t done = 0;
            while (done < n) {
                const ssize_t w = ::write(fd, data + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    bodyErrno = static_cast<uint32_t>(w < 0 ? errno : EIO);
                    bodyError = "write failed: " + systemErrorText(bodyErrno);
                    return false;
                }
                done += static_cast<size_t>(w);
            }
            received += static_cast<int64_t>(n);
            if (o.progress) o.progress(offset + received, total);
            return true;
        };

        errno = 0;
        const httplib::Result res = client->Get(parsed.target, headers, onResponse, onData);
        const int transportErrno = errno;

        if (isRedirect(status) && !location.empty()) {
            const std::string next = resolveLocation(url, location);
            if (hop + 1 > kMaxRedirects) return finishFailure(0, "Too many redirects", cv_common::CvLog::Error);
            Url nextParsed;
            if (!parseUrl(next, nextParsed, why)) return finishFailure(2, "redirect refused: " + why, cv_common::CvLog::Error);
            if (parsed.https && !nextParsed.https)
                return finishFailure(2, "insecure redirect refused", cv_common::CvLog::Error);
            url = next;
            parsed = nextParsed;
            continue;
        }
        if (status != 0 && (status < 200 || status > 299))
            return finishFailure(0, "HTTP status " + std::to_string(status), cv_common::CvLog::Debug);
        if (cancelled) {
            r.cancelled = true;
            if (fd >= 0) ::close(fd);
            fd = -1;
            r.bytes = received;
            r.error = "cancelled";
            r.systemError = 0;
            CVLOG_WARN << "httpDownloadFile: cancelled, partial kept at" << part;
            return r;
        }
        if (!bodyError.empty()) return finishFailure(bodyErrno, bodyError, cv_common::CvLog::Error);
        if (total >= 0 && accepted && offset + received < total)
            return finishFailure(res ? 0u : static_cast<uint32_t>(transportErrno),
                                 "incomplete body: got " + std::to_string(offset + received) + " of " +
                                     std::to_string(total) + " bytes",
                                 cv_common::CvLog::Error);
        if (!res || !accepted) {
            const uint32_t sys = transportErrno ? static_cast<uint32_t>(transportErrno) : static_cast<uint32_t>(EIO);
            std::string text = "request failed: " + httplib::to_string(res.error());
            if (transportErrno) text += " (" + systemErrorText(sys) + ")";
            return finishFailure(sys, text, cv_common::CvLog::Debug);
        }
        break;
    }

    if (::fsync(fd) != 0) {
        const uint32_t e = static_cast<uint32_t>(errno);
        return finishFailure(e, "fsync failed: " + systemErrorText(e), cv_common::CvLog::Error);
    }
    if (::close(fd) != 0) {
        fd = -1;
        const uint32_t e = static_cast<uint32_t>(errno);
        return finishFailure(e, "close failed: " + systemErrorText(e), cv_common::CvLog::Error);
    }
    fd = -1;
    std::string moveError;
    errno = 0;
    if (!cv_common::atomicReplaceFile(part, o.destPath, &moveError)) {
        const uint32_t e = errno ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(EIO);
        return finishFailure(e, "rename failed: " + moveError, cv_common::CvLog::Error);
    }
    r.ok = true;
    r.bytes = offset + received;
    r.error.clear();
    r.systemError = 0;
    if (o.progress) o.progress(r.bytes, r.bytes);
    CVLOG_DEBUG << "httpDownloadFile: complete," << static_cast<long long>(r.bytes) << "bytes, HTTP" << r.httpStatus;
    return r;
}

} // namespace cv_update

#include "console/httpsvr/static_file_controller.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv_httpsvr {

namespace {

// Files up to this size are read into the reply at once; larger ones stream in 64 KiB pieces.
constexpr off_t kWholeFileLimit = 1024 * 1024;
constexpr size_t kPieceBytes = 65536;
const char* const kCacheControl = "max-age=60";
// Files up to this size are remembered in memory; at most this many and this many bytes in all
// (past either bound the memory starts over).
constexpr off_t kCachedFileLimit = 64 * 1024;
constexpr size_t kCacheEntries = 1024;
constexpr size_t kCacheBytes = 32 * 1024 * 1024;
// A remembered file's whole path check (root, folders, links) is redone this often.
constexpr int64_t kRecheckMs = 2000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct OpenFile {
    int fd = -1;
    std::vector<char> buffer;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

void answer(RawResponse& res, int status, const char* text) {
    res.status = status;
    setRawHeader(res, "Content-Type", "text/plain; charset=utf-8");
    setRawBody(res, text);
}

bool refusedPath(const std::string& path) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return true;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return true;
        begin = end + 1;
    }
    return false;
}

bool canonical(const std::string& path, std::string* out, int* err) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) {
        *err = errno;
        return false;
    }
    *out = buf;
    return true;
}

bool isInside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

} // namespace

struct StaticFileController::CachedFile {
    std::string resolved;      // the canonical path it was read from
    struct stat st {};         // the file as it was read
    std::string contentType;
    std::string body;
    int64_t checkedMs = 0;     // when the whole path check last ran
};

StaticFileController::StaticFileController(const QString& docRoot, bool cacheSmallFiles)
    : docRoot_(docRoot), cacheSmallFiles_(cacheSmallFiles) {
}

StaticFileController::~StaticFileController() = default;

std::shared_ptr<const StaticFileController::CachedFile> StaticFileController::cached(const std::string& path) const {
    if (!cacheSmallFiles_) return nullptr;
    std::shared_ptr<const CachedFile> file;
    {
        std::lock_guard<std::mutex> lock(cacheMu_);
        const auto it = cache_.find(path);
        if (it == cache_.end()) return nullptr;
        file = it->second;
    }
    if (steadyMs() - file->checkedMs > kRecheckMs) return nullptr;
    struct stat now {};
    if (::stat(file->resolved.c_str(), &now) != 0 || !sameFile(now, file->st)) return nullptr;
    return file;
}

void StaticFileController::remember(const std::string& path, std::shared_ptr<const CachedFile> file) const {
    if (!cacheSmallFiles_) return;
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = cache_.find(path);
    if (it != cache_.end()) {
        cacheBytes_ -= it->second->body.size();
        cache_.erase(it);
    }
    if (cache_.size() >= kCacheEntries || cacheBytes_ + file->body.size() > kCacheBytes) {
        cache_.clear();
        cacheBytes_ = 0;
    }
    cacheBytes_ += file->body.size();
    cache_.emplace(path, std::move(file));
}

std::string StaticFileController::contentTypeFor(const std::string& fileName) {
    static const std::unordered_map<std::string, std::string> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "text/xml; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"eot", "application/vnd.ms-fontobject"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    const size_t slash = fileName.rfind('/');
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const auto it = kTypes.find(asciiLower(fileName.substr(dot + 1)));
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void StaticFileController::service(const RawRequest& request, RawResponse& res) const {
    std::string path = request.path;
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    if (refusedPath(path)) {
        answer(res, 403, "403 forbidden");
        return;
    }
    if (const std::shared_ptr<const CachedFile> hit = cached(path)) {
        res.status = 200;
        setRawHeader(res, "Content-Type", hit->contentType);
        setRawHeader(res, "Cache-Control", kCacheControl);
        setRawBody(res, hit->body);
        return;
    }

    std::string root;
    int err = 0;
    if (!canonical(QFile::encodeName(QDir::cleanPath(docRoot_)).toStdString(), &root, &err)) {
        answer(res, 404, "404 not found");
        return;
    }

    std::string candidate = root == "/" ? path : root + path;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (candidate.back() != '/') candidate.push_back('/');
        candidate += "index.html";
    }

    std::string resolved;
    if (!canonical(candidate, &resolved, &err)) {
        if (err == EACCES) {
            answer(res, 403, "403 forbidden");
        } else {
            answer(res, 404, "404 not found");
        }
        return;
    }
    if (!isInside(resolved, root)) {
        answer(res, 403, "403 forbidden");
        return;
    }

    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) {
        const bool refused = errno == EACCES;
        answer(res, refused ? 403 : 404, refused ? "403 forbidden" : "404 not found");
        return;
    }
    if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        answer(res, 404, "404 not found");
        return;
    }

    res.status = 200;
    setRawHeader(res, "Content-Type", contentTypeFor(candidate));
    setRawHeader(res, "Cache-Control", kCacheControl);

    if (st.st_size <= kWholeFileLimit) {
        std::string content(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < content.size()) {
            const ssize_t n = ::read(file->fd, &content[got], content.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        content.resize(got);
        struct stat after {};
        if (st.st_size <= kCachedFileLimit && got == static_cast<size_t>(st.st_size) &&
            ::fstat(file->fd, &after) == 0 && sameFile(after, st)) {
            auto entry = std::make_shared<CachedFile>();
            entry->resolved = resolved;
            entry->st = st;
            entry->contentType = contentTypeFor(candidate);
            entry->body = content;
            entry->checkedMs = steadyMs();
            remember(path, std::move(entry));
        }
        setRawBody(res, std::move(content));
        return;
    }

    const size_t total = static_cast<size_t>(st.st_size);
    res.body.clear();
    res.is_chunked_content_provider_ = false;
    res.content_length_ = total;
    res.content_provider_ = [file, total](size_t offset, size_t /*length*/,
                                          httplib::DataSink& sink) {
        if (offset >= total) return true;
        const size_t want = std::min(kPieceBytes, total - offset);
        file->buffer.resize(kPieceBytes);
        ssize_t n;
        do {
            n = ::pread(file->fd, file->buffer.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        return sink.write(file->buffer.data(), static_cast<size_t>(n));
    };
}

} // namespace cv_httpsvr

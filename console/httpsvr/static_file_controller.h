// StaticFileController: serves the web bundle and the material files below one folder.
//
// The request path (already percent-decoded) names a file below the folder; a folder serves its
// index.html. Paths holding a ".." segment, a backslash or a NUL, and paths that resolve (through
// symbolic links too) to anything outside the folder, are refused with 403; a missing file gets
// 404. Content types come from the file's extension; replies carry "Cache-Control: max-age=60".
//
// Small files (up to 64 KiB) are kept in memory with their content type once served: a later
// request for the same path costs one stat() of the file, which must still be the same file
// (device, inode, size, modification time), and the whole path check runs again at most every
// two seconds. A file that changed is read again; a missing file is never remembered. Larger
// files are streamed from disk at every request.
#pragma once

#include "console/httpsvr/raw_http.h"

#include <QString>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cv_httpsvr {

class StaticFileController {
public:
    // `docRoot`: the static folder; a relative path is taken from the current folder.
    // `cacheSmallFiles` false: every request reads the file from disk (files that change often).
    explicit StaticFileController(const QString& docRoot, bool cacheSmallFiles = true);
    ~StaticFileController();

    const QString& docRoot() const { return docRoot_; }

    void service(const RawRequest& request, RawResponse& response) const;

    // "text/html; charset=utf-8" for "a/b.html"; "application/octet-stream" when unknown.
    static std::string contentTypeFor(const std::string& fileName);

    struct CachedFile;

private:
    // The remembered reply for `path` when it is still good to send; null otherwise.
    std::shared_ptr<const CachedFile> cached(const std::string& path) const;
    void remember(const std::string& path, std::shared_ptr<const CachedFile> file) const;

    QString docRoot_;
    bool cacheSmallFiles_;
    mutable std::mutex cacheMu_;
    mutable std::unordered_map<std::string, std::shared_ptr<const CachedFile>> cache_;
    mutable size_t cacheBytes_ = 0;
};

} // namespace cv_httpsvr

// httpDownloadFile: one URL over HTTP or HTTPS into a file, through a side file.
//
// The body goes into "<dest>.part" and is moved over the destination only when all of it has
// arrived (as many bytes as the Content-Length or the Content-Range total announced) and has been
// flushed to disk, so the destination is either the old file or the complete new one. A partial
// side file can be resumed with a byte-range request (a server that ignores the range restarts
// the download). Redirects are followed for at most 10 hops, never from https to http. HTTPS
// certificates are checked against the system's trust store; proxies come from https_proxy,
// http_proxy and no_proxy.
//
//   cv_update::HttpDownloadOptions o;
//   o.url = url;
//   o.destPath = dest;
//   const cv_update::HttpDownloadResult r = cv_update::httpDownloadFile(o);
//   if (!r.ok) ... r.error, r.httpStatus, r.systemError ...
//
// Blocking, on the caller's thread; calls share nothing, but two calls for one destination must
// not overlap. The cancel flag may be set from any thread; it is read before every chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace cv_update {

struct HttpDownloadOptions {
    std::string url;                  // http:// or https:// (any letter case)
    std::string destPath;
    int32_t connectTimeoutMs = 15000; // 0 or less: 15000
    int32_t sendTimeoutMs = 0;        // 0 or less: 60000
    std::string userAgent = "cv_updater/1.0";   // empty: "cv_updater/1.0"
    bool resume = true;               // continue an existing side file with a range request
    bool keepPartial = true;          // keep the side file when the download fails
    std::function<void(int64_t received, int64_t total)> progress;   // total -1: unknown
    std::atomic<bool>* cancelFlag = nullptr;
    int64_t maxBytes = 0;             // 0: no limit; else the file may not grow beyond it
};

struct HttpDownloadResult {
    bool ok = false;          // the destination now holds the complete body
    bool cancelled = false;
    bool resumed = false;     // a range request was sent and not answered with 200
    int32_t httpStatus = 0;   // 0 when no response arrived
    uint32_t systemError = 0; // errno of the failing call (EFBIG: over maxBytes); 1 folder not created;
                              // 2 refused URL or path
    std::string error;        // empty on success
    int64_t bytes = 0;        // on success the destination's size, else the bytes received now
};

HttpDownloadResult httpDownloadFile(const HttpDownloadOptions& options);

// The URL, lower-cased, begins with "http://" or "https://".
bool isHttpUrl(const std::string& url);

// The system's text for an errno value; "error <n>" when it has none.
std::string systemErrorText(uint32_t code);

} // namespace cv_update

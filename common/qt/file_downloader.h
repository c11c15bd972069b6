// FileDownloader: a URL into a file, through "<dest>.part", with retries of transient errors and
// an exponential back-off of its own.
//
// The destination is replaced in one rename of the finished part file over it: a reader sees the
// old file or the new one, and a failed download leaves the old file as it was.
#pragma once

#include "common/qt/http.h"

#include <QString>

#include <functional>

namespace cv_common_qt {

class FileDownloader {
public:
    // Callers fill all five (the console uses 6000 to 10000 ms, 0 or 3 retries, 1000 ms,
    // verification on).
    struct Options {
        int timeoutMs = 0;        // per attempt
        int maxRetries = 0;       // retries after the first attempt
        int backoffMs = 0;        // base delay; doubled per retry, at most 10000 ms
        bool skipIfExists = false;
        bool verifySsl = true;
        qint64 maxBytes = 0;      // a larger file ends the download (FileTooLarge); <= 0: no cap
        // Each redirect target is followed only when this returns true; unset: every redirect
        // that does not drop from https to http.
        std::function<bool(const QString& url)> redirectAllowed;
    };

    struct Result {
        bool ok = false;
        Http::ErrorType errorType = Http::NoError;
        int httpStatus = 0;
        QString message;
        qint64 size = 0;          // bytes of the destination on success
    };

    static Result download(const QString& url, const QString& destFile, const Options& options);

    // Removes the part file and its "<part>.meta" sidecar.
    static void removePartFiles(const QString& partFile);

    // The pause before retry number retriesDone + 1: min(max(backoffMs, 1) * 2^retriesDone, 10000).
    static int backoffDelayMs(int backoffMs, int retriesDone);
};

} // namespace cv_common_qt

#include "common/qt/file_downloader.h"

#include "common/cv_file.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"

#include <QFile>
#include <QFileInfo>

#include <string>

namespace cv_common_qt {

namespace {

constexpr qint64 kMaxBackoffMs = 10000;

FileDownloader::Result failed(Http::ErrorType type, int status, const QString& message) {
    FileDownloader::Result r;
    r.ok = false;
    r.errorType = type;
    r.httpStatus = status;
    r.message = message;
    return r;
}

bool samePath(const QString& a, const QString& b) {
    return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

} // namespace

int FileDownloader::backoffDelayMs(int backoffMs, int retriesDone) {
    qint64 delay = backoffMs > 0 ? backoffMs : 1;
    for (int i = 0; i < retriesDone && delay < kMaxBackoffMs; ++i) delay *= 2;
    return static_cast<int>(delay < kMaxBackoffMs ? delay : kMaxBackoffMs);
}

void FileDownloader::removePartFiles(const QString& partFile) {
    QFile::remove(partFile);
    QFile::remove(partFile + QStringLiteral(".meta"));
}

FileDownloader::Result FileDownloader::download(const QString& url, const QString& destFile,
                                                const Options& options) {
    if (url.isEmpty()) return failed(Http::InvalidUrl, 0, QStringLiteral("URL is empty"));
    if (destFile.isEmpty()) return failed(Http::InvalidConfig, 0, QStringLiteral("destFile is empty"));
    const QFileInfo destInfo(destFile);
    if (destInfo.isDir())
        return failed(Http::InvalidConfig, 0, QStringLiteral("Download destination is a directory: ") + destFile);

    if (options.skipIfExists && destInfo.exists()) {
        Result r;
        r.ok = true;
        r.httpStatus = 200;
        r.size = destInfo.size();
        return r;
    }

    const QString part = destFile + QStringLiteral(".part");
    const QString shownUrl = maskUrlSecrets(url);
    int retriesDone = 0;
    Http::Response last;

    for (;;) {
        const Http::Response r = Http::Call::download(url)
                                     .noRetry()
                                     .saveTo(part)
                                     .timeout(options.timeoutMs)
                                     .verifySsl(options.verifySsl)
                                     .maxBytes(options.maxBytes)
                                     .redirectAllowed(options.redirectAllowed)
                                     .execute();
        if (r.errorType == Http::NoError) {
            // The finished part file goes over the destination in one rename; until then the
            // old destination stays as it was.
            const QString source = r.savedPath.isEmpty() ? part : r.savedPath;
            std::string detail;
            if (!cv_common::atomicReplaceFile(source.toStdString(), destFile.toStdString(), &detail)) {
                QFile::remove(source);
                removePartFiles(part);
                const QString message = QStringLiteral("rename to ") + destFile + QStringLiteral(" failed");
                CVLOGQT_ERROR << "FileDownloader io error: " << message << QString::fromStdString(detail);
                return failed(Http::NetworkError, 0, message);
            }
            removePartFiles(part);
            Result ok;
            ok.ok = true;
            ok.httpStatus = r.httpStatus != 0 ? r.httpStatus : 200;
            ok.size = QFileInfo(destFile).size();
            CVLOGQT_INFO << "FileDownloader downloaded: " << shownUrl << " -> " << destFile << " ("
                         << ok.size << " bytes)";
            return ok;
        }

        last = r;
        if (!Http::isTransientError(r.errorType) || retriesDone >= options.maxRetries) break;

        if (!r.savedPath.isEmpty()) QFile::remove(r.savedPath);
        removePartFiles(part);
        const int delay = backoffDelayMs(options.backoffMs, retriesDone);
        ++retriesDone;
        CVLOGQT_WARN << "FileDownloader retry " << retriesDone << "/" << options.maxRetries << " for " << shownUrl
                     << " error: " << Http::errorTypeName(r.errorType) << " backoffMs=" << delay;
        CvSleep::msleep(delay);
    }

    removePartFiles(part);
    if (!last.savedPath.isEmpty() && !samePath(last.savedPath, part)) QFile::remove(last.savedPath);
    const QString message = Http::errorText(last.errorType, last.message);
    CVLOGQT_WARN << "FileDownloader download failed after " << (retriesDone + 1) << " attempt(s): " << shownUrl
                 << " -> " << destFile << " msg=" << maskUrlSecrets(message);
    return failed(last.errorType, last.httpStatus, message);
}

} // namespace cv_common_qt

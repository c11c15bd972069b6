// TEMPORARY: see webpage_launcher_placeholder.h.
#include "console/app/webpage_launcher_placeholder.h"

#include <QMetaObject>
#include <QProcess>
#include <QThread>

namespace cv_webpage {

namespace {

OpenResult openWithSystemOpener(const QString& url) {
    OpenResult r;
    qint64 pid = 0;
    if (QProcess::startDetached(QStringLiteral("xdg-open"), {url}, QString(), &pid)) {
        r.outcome = OpenResult::SystemOpener;
        r.detail = "xdg-open " + url.toStdString();
        r.pid = pid;
    } else {
        r.outcome = OpenResult::Failed;
        r.detail = "xdg-open could not be started";
    }
    return r;
}

} // namespace

WebpageLauncher::WebpageLauncher(QObject* parent)
    : QObject(parent), thread_(new QThread), worker_(new QObject) {
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

WebpageLauncher::~WebpageLauncher() {
    thread_->quit();
    thread_->wait();
    delete thread_;
}

void WebpageLauncher::open(const QString& url, const BrowserConfig& config) {
    Q_UNUSED(config);
    // Runs on the worker's thread, after any request queued before it.
    QMetaObject::invokeMethod(worker_, [this, url] {
        const OpenResult r = openWithSystemOpener(url);
        emit finished(r.outcome, QString::fromStdString(r.detail));
    }, Qt::QueuedConnection);
}

int closePage(const BrowserConfig& config, std::string* detail) {
    Q_UNUSED(config);
    if (detail) *detail = "no owned window";
    return 0;
}

} // namespace cv_webpage

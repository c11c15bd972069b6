#include "webpage/qt/webpage_launcher.h"

#include <QMetaObject>

namespace cv_webpage {

WebpageLauncher::WebpageLauncher(QObject* parent) : WebpageLauncher(PageOpener::OpenFunction(), parent) {}

WebpageLauncher::WebpageLauncher(PageOpener::OpenFunction open, QObject* parent)
    : QObject(parent), opener_(new PageOpener(std::move(open))) {}

WebpageLauncher::~WebpageLauncher() {
    // First the opener: it waits for an open in progress, whose result is posted to this object
    // and removed with it.
    opener_.reset();
}

void WebpageLauncher::open(const QString& url, const BrowserConfig& config) {
    opener_->openAsync(url.toUtf8().toStdString(), config, [this](const OpenResult& result) {
        const int outcome = result.outcome;
        const QString detail = QString::fromUtf8(result.detail.data(), static_cast<int>(result.detail.size()));
        QMetaObject::invokeMethod(
            this, [this, outcome, detail] { emit finished(outcome, detail); }, Qt::QueuedConnection);
    });
}

} // namespace cv_webpage

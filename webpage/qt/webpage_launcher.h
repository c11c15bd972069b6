// WebpageLauncher: the console's Qt face of the page opener. The tray asks it to open the teacher
// page; the open runs on the opener's worker thread and its result comes back as `finished` in
// the thread the launcher lives in.
//
//   auto* launcher = new cv_webpage::WebpageLauncher(this);
//   connect(launcher, &cv_webpage::WebpageLauncher::finished, this, &Tray::onPageOpenFinished);
//   launcher->open(url, config);    // returns at once
//
// A request dropped as a duplicate of the open in progress gives no signal. Destroying the
// launcher waits for an open in progress; its result is dropped with the object.
#pragma once

#include "webpage/browser_config.h"
#include "webpage/page_opener.h"

#include <QObject>
#include <QString>

#include <memory>

namespace cv_webpage {

class WebpageLauncher : public QObject {
    Q_OBJECT
public:
    explicit WebpageLauncher(QObject* parent = nullptr);
    // Opens through `open` in place of openPage (tests).
    WebpageLauncher(PageOpener::OpenFunction open, QObject* parent);
    ~WebpageLauncher() override;

    void open(const QString& url, const BrowserConfig& config);

signals:
    void finished(int outcome, QString detail);

private:
    std::unique_ptr<PageOpener> opener_;
};

} // namespace cv_webpage

// TEMPORARY: stands in for the browser launcher's page opener (page settings, asynchronous open,
// closing of the console's own browser windows) until that subsystem lands in its own library.
// The real launcher finds an installed browser and opens, focuses and closes the page in app or
// kiosk mode; this one hands every page to the desktop's default opener (xdg-open, started with
// an argument list, no shell) and owns no window, so closePage closes nothing. Delete this file
// and its .cpp, and include the launcher's own header in system_tray.h, when it exists.
#pragma once

#include <QObject>
#include <QString>

#include <string>

class QThread;

namespace cv_webpage {

// The launcher's page settings.
struct BrowserConfig {
    bool enabled = true;
    int openMode = 1;               // 0 the system's default opener, 1 app window, 2 kiosk
    std::string browserPath;
    std::string userDataDir;
    std::string titleMatch;
    int width = 0;
    int height = 0;
    bool reuseWindow = true;
    bool startMaximized = false;
    std::string coldStartPolicy = "focus";   // "focus" or "relaunch"
};

// The result of one open.
struct OpenResult {
    enum Outcome : int { Reused = 0, Launched = 1, SystemOpener = 2, Failed = 3 };
    int outcome = Failed;
    std::string detail;
    qint64 pid = 0;
};

// Opens pages on its own thread, one request after the other.
class WebpageLauncher : public QObject {
    Q_OBJECT
public:
    explicit WebpageLauncher(QObject* parent = nullptr);
    ~WebpageLauncher() override;

    // Queues the open and returns at once; `finished` follows from the launcher's thread.
    void open(const QString& url, const BrowserConfig& config);

signals:
    void finished(int outcome, QString detail);

private:
    QThread* thread_;
    QObject* worker_;
};

// Closes the browser windows this process opened; returns how many it closed or asked to close.
int closePage(const BrowserConfig& config, std::string* detail);

} // namespace cv_webpage

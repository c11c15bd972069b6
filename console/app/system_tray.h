// SystemTray: the console's only user interface while it runs, a tray icon with a two-item menu
// (open the teacher page, quit), balloon notices (ready after start-up, already running on a
// second start, browser failure) and a confirmation before quitting.
//
// The tray step builds it on the GUI thread after the HTTP server has started:
//
//   auto tray = std::make_unique<cv_mivo::SystemTray>();
//   tray->setServiceInfo(ips, port, routes);
//   connect(tray.get(), &SystemTray::quitRequested, qApp, &QCoreApplication::quit);
//   connect(&instanceManager, &AppInstanceManager::activationRequested,
//           tray.get(), &SystemTray::onActivationRequested);
//   tray->showReadyNotice();    // 800 ms later
//   tray->scheduleAutoOpen();   // the teacher page 1200 ms later when [center] web_teacher_url is set
//
// Texts come from the message catalogue; boxes go through cv_common_qt::UiPrompter. Requests to
// open the teacher page closer than 500 ms to the last accepted one are dropped (a double click
// makes two). Without a system tray the console keeps serving HTTP and starts up as with one: in
// place of the ready notice an information window that blocks nothing says so, no icon is shown
// and every other notice is skipped.
#pragma once

#include "console/app/notifier.h"
#include "webpage/browser_config.h"
#include "webpage/qt/webpage_launcher.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenu;

namespace cv_mivo {

class MivoConfig;

// What the tray reaches outside itself; an empty member takes the default given.
struct SystemTrayHooks {
    const MivoConfig* config = nullptr;                       // MivoConfig::instance()
    std::function<bool()> trayAvailable;                      // QSystemTrayIcon::isSystemTrayAvailable
    std::function<qint64()> nowMs;                            // wall clock, ms since 1970
    // Runs `fn` once after `ms` unless `context` is gone by then (QTimer::singleShot).
    std::function<void(int ms, QObject* context, std::function<void()> fn)> singleShot;
    // The notice channel, made as a child of the tray (a TrayNotifier over the icon).
    std::function<Notifier*(QSystemTrayIcon* icon, QObject* parent)> makeNotifier;
    // Opens the teacher page (the launcher's open; its result comes to onPageOpenFinished).
    std::function<void(const QString& url, const cv_webpage::BrowserConfig& config)> openPage;
    std::function<int(const cv_webpage::BrowserConfig& config, std::string* detail)> closePages;  // closePage
    std::function<bool(const QUrl& url)> openUrl;             // QDesktopServices::openUrl
    std::function<void()> promoteIcon;                        // TrayPromote::process().start()
};

class SystemTray : public QObject {
    Q_OBJECT
public:
    using Hooks = SystemTrayHooks;

    // Which notice was shown last.
    enum NoticeState : int { NoNotice = 0, ReadyNotice = 1, AlreadyRunningNotice = 2, BrowserFailNotice = 3 };

    explicit SystemTray(QObject* parent = nullptr, Hooks hooks = Hooks());
    ~SystemTray() override;

    // Addresses, port and route lines shown by onShowServiceInfo.
    void setServiceInfo(const QStringList& ips, int port, const QStringList& routes);
    // The ready notice, 800 ms from now; without a system tray the window saying so instead.
    void showReadyNotice();
    // Opens the teacher page 1200 ms from now when its URL is configured.
    void scheduleAutoOpen();
    // A second start of the console was handed to this one: the already-running notice 300 ms
    // from now.
    void onActivationRequested();

    // The launcher settings from the [browser] configuration.
    static cv_webpage::BrowserConfig browserConfigFrom(const MivoConfig& config);

    int noticeState() const { return noticeState_; }
    bool autoOpenScheduled() const { return autoOpenScheduled_; }
    QSystemTrayIcon* icon() const { return icon_; }
    Notifier* notifier() const { return notifier_; }
    QMenu* menu() const { return menu_.get(); }
    QAction* openAction() const { return openAction_; }
    QAction* quitAction() const { return quitAction_; }

signals:
    void quitRequested();

public slots:
    void onNotificationActivated();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void onOpenTeacherPage();
    void onOpenFamilyPage();
    void onShowServiceInfo();
    void onPageOpenFinished(int outcome, QString detail);
    void onQuitRequested();

private:
    const MivoConfig& config() const;

    Hooks hooks_;
    int noticeState_ = NoNotice;
    bool autoOpenScheduled_ = false;
    QPointer<QSystemTrayIcon> icon_;
    QPointer<Notifier> notifier_;
    cv_webpage::WebpageLauncher* launcher_ = nullptr;
    qint64 lastOpenMs_ = 0;
    std::unique_ptr<QMenu> menu_;
    QAction* openAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QStringList serviceIps_;
    int servicePort_ = 0;
    QStringList serviceRoutes_;
};

} // namespace cv_mivo

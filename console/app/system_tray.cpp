#include "console/app/system_tray.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/tray_promote.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/run_application.h"
#include "console/app/tray_notifier.h"
#include "webpage/page_open.h"

#include <QAction>
#include <QCursor>
#include <QDateTime>
#include <QDesktopServices>
#include <QMenu>
#include <QTimer>

namespace cv_mivo {

namespace {

constexpr int kOpenGateMs = 500;
constexpr int kReadyNoticeDelayMs = 800;
constexpr int kAutoOpenDelayMs = 1200;
constexpr int kAlreadyRunningDelayMs = 300;
constexpr int kNoticeMs = 5000;

QString msg(const char* key) { return cv_common_qt::MsgCatalog::translate(QString::fromLatin1(key)); }

} // namespace

SystemTray::SystemTray(QObject* parent, Hooks hooks) : QObject(parent), hooks_(std::move(hooks)) {
    if (!hooks_.trayAvailable) hooks_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!hooks_.nowMs) hooks_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!hooks_.singleShot)
        hooks_.singleShot = [](int ms, QObject* context, std::function<void()> fn) {
            QTimer::singleShot(ms, context, std::move(fn));
        };
    if (!hooks_.makeNotifier)
        hooks_.makeNotifier = [](QSystemTrayIcon* icon, QObject* owner) -> Notifier* {
            return new TrayNotifier(icon, owner);
        };
    if (!hooks_.closePages)
        hooks_.closePages = [](const cv_webpage::BrowserConfig& c, std::string* detail) {
            return cv_webpage::closePage(c, detail);
        };
    if (!hooks_.openUrl) hooks_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!hooks_.promoteIcon) hooks_.promoteIcon = [] { cv_common_qt::TrayPromote::process().start(); };

    icon_ = new QSystemTrayIcon(this);
    if (hooks_.trayAvailable()) {
        icon_->setIcon(loadAppIcon());
        icon_->setToolTip(msg("mivo.tray.tooltip"));
        connect(icon_, &QSystemTrayIcon::activated, this, &SystemTray::onTrayActivated);
        hooks_.promoteIcon();
        icon_->show();
    } else {
        // Nothing here may wait for the user: start-up goes on to the workers, the event loop and
        // the signal handlers; showReadyNotice says it in a window that blocks nothing.
        CVLOGQT_WARN << "system tray not available — service running headless";
    }

    notifier_ = hooks_.makeNotifier(icon_, this);
    if (notifier_) connect(notifier_, &Notifier::defaultActionInvoked, this, &SystemTray::onNotificationActivated);

    menu_ = std::make_unique<QMenu>();
    openAction_ = menu_->addAction(msg("mivo.tray.openTeacherPage"));
    connect(openAction_, &QAction::triggered, this, &SystemTray::onOpenTeacherPage);
    menu_->addSeparator();
    quitAction_ = menu_->addAction(msg("mivo.tray.quit"));
    connect(quitAction_, &QAction::triggered, this, &SystemTray::onQuitRequested);
    icon_->setContextMenu(menu_.get());

    if (!hooks_.openPage) {
        launcher_ = new cv_webpage::WebpageLauncher(this);
        connect(launcher_, &cv_webpage::WebpageLauncher::finished, this, &SystemTray::onPageOpenFinished);
        hooks_.openPage = [launcher = launcher_](const QString& url, const cv_webpage::BrowserConfig& cfg) {
            launcher->open(url, cfg);
        };
    }
}

SystemTray::~SystemTray() {
    delete icon_;   // before the menu it refers to
}

const MivoConfig& SystemTray::config() const {
    return hooks_.config ? *hooks_.config : MivoConfig::instance();
}

void SystemTray::setServiceInfo(const QStringList& ips, int port, const QStringList& routes) {
    serviceIps_ = ips;
    servicePort_ = port;
    serviceRoutes_ = routes;
}

cv_webpage::BrowserConfig SystemTray::browserConfigFrom(const MivoConfig& cfg) {
    cv_webpage::BrowserConfig c;
    c.enabled = cfg.browserEnabled();
    const QString mode = cfg.browserOpenMode().trimmed().toLower();
    c.openMode = mode == QLatin1String("kiosk") ? 2 : mode == QLatin1String("default") ? 0 : 1;
    c.browserPath = cfg.browserPath().toStdString();
    c.userDataDir = cfg.browserUserDataDir().toStdString();
    c.titleMatch = cfg.browserTitleMatch().toStdString();
    c.width = cfg.browserWidth();
    c.height = cfg.browserHeight();
    c.reuseWindow = cfg.browserReuseWindow();
    c.startMaximized = cfg.browserStartMaximized();
    const QString policy = cfg.browserColdStartPolicy().trimmed().toLower();
    c.coldStartPolicy = policy == QLatin1String("relaunch") ? "relaunch" : "focus";
    return c;
}

void SystemTray::showReadyNotice() {
    if (!icon_) return;
    if (!hooks_.trayAvailable()) {
        hooks_.singleShot(kReadyNoticeDelayMs, this, [] {
            cv_common_qt::MessageBoxRequest r;
            r.icon = QMessageBox::Information;
            r.title = msg("mivo.tray.windowTitle");
            r.text = msg("mivo.tray.notAvailableBody");
            cv_common_qt::UiPrompter::current().showMessage(r);
        });
        return;
    }
    hooks_.singleShot(kReadyNoticeDelayMs, this, [this] {
        if (!icon_ || !notifier_) return;
        noticeState_ = ReadyNotice;
        notifier_->notify(msg("mivo.tray.readyTitle"),
                          autoOpenScheduled_ ? msg("mivo.tray.readyBody") : msg("mivo.tray.readyBodyManual"), kNoticeMs);
    });
}

void SystemTray::scheduleAutoOpen() {
    if (config().webTeacherUrl().trimmed().isEmpty()) {
        CVLOGQT_INFO << "未配置 [center] web_teacher_url，跳过启动自动打开教师页";
        return;
    }
    autoOpenScheduled_ = true;
    hooks_.singleShot(kAutoOpenDelayMs, this, [this] { onOpenTeacherPage(); });
}

void SystemTray::onActivationRequested() {
    CVLOGQT_INFO << "收到重复启动激活请求，弹出已在运行提示";
    if (!icon_ || !hooks_.trayAvailable()) return;
    hooks_.singleShot(kAlreadyRunningDelayMs, icon_, [this] {
        if (!icon_ || !notifier_ || !notifier_->isAvailable()) return;
        noticeState_ = AlreadyRunningNotice;
        notifier_->notify(msg("mivo.tray.alreadyRunningTitle"), msg("mivo.tray.alreadyRunningBody"), kNoticeMs);
    });
}

void SystemTray::onNotificationActivated() {
    if (noticeState_ == ReadyNotice && autoOpenScheduled_) {
        CVLOGQT_INFO << "首启气泡点击忽略：教师页已在启动时自动打开";
        return;
    }
    onOpenTeacherPage();
}

void SystemTray::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Context:
        menu_->popup(QCursor::pos());
        break;
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
        onOpenTeacherPage();
        break;
    default:
        break;
    }
}

void SystemTray::onOpenTeacherPage() {
    const qint64 now = hooks_.nowMs();
    if (lastOpenMs_ > 0 && now - lastOpenMs_ < kOpenGateMs) {
        CVLOGQT_INFO << "教师页打开请求被 500ms 闸门抑制";
        return;
    }
    lastOpenMs_ = now;

    const QString url = config().webTeacherUrl().trimmed();
    if (url.isEmpty()) {
        cv_common_qt::warningBox(msg("mivo.config.missingTitle"), msg("mivo.config.missingWebTeacherUrl"));
        return;
    }
    CVLOGQT_INFO << "打开教师页（受控窗口）:" << url;
    hooks_.openPage(url, browserConfigFrom(config()));
}

void SystemTray::onPageOpenFinished(int outcome, QString detail) {
    switch (outcome) {
    case cv_webpage::Failed:
        CVLOGQT_WARN << "打开教师页失败:" << detail;
        if (notifier_ && notifier_->isAvailable()) {
            noticeState_ = BrowserFailNotice;
            notifier_->notify(msg("mivo.tray.browserFailTitle"), msg("mivo.tray.browserFailBody"), kNoticeMs);
        }
        break;
    case cv_webpage::SystemOpener:
        CVLOGQT_WARN << "教师页降级为系统默认打开:" << detail;
        break;
    case cv_webpage::Reused:
    case cv_webpage::Launched:
        CVLOGQT_INFO << "教师页打开完成:" << detail;
        break;
    default:
        break;
    }
}

void SystemTray::onQuitRequested() {
    cv_common_qt::MessageBoxRequest box;
    box.icon = QMessageBox::Question;
    box.title = msg("mivo.tray.quit");
    box.text = msg("mivo.tray.quitConfirm");
    box.buttons = {{msg("mivo.tray.quit"), QMessageBox::YesRole},
                   {msg("mivo.ui.cancel"), QMessageBox::NoRole}};
    box.defaultButton = 1;
    box.fixedSizeDialog = true;
    box.stayOnTop = true;
    if (cv_common_qt::UiPrompter::current().messageBox(box) != 0) return;   // No, or closed

    std::string detail;
    const int closed = hooks_.closePages(browserConfigFrom(config()), &detail);
    CVLOGQT_INFO << "exit: closed pages=" << closed << detail;
    emit quitRequested();
}

void SystemTray::onOpenFamilyPage() {
    const QString url = config().webFamilyUrl();
    if (url.isEmpty()) {
        cv_common_qt::warningBox(msg("mivo.config.missingTitle"), msg("mivo.config.missingWebFamilyUrl"));
        return;
    }
    hooks_.openUrl(QUrl(url, QUrl::TolerantMode));
}

void SystemTray::onShowServiceInfo() {
    QString text = QStringLiteral("IP:\n");
    for (const QString& ip : serviceIps_) text += QStringLiteral("  %1\n").arg(ip);
    text += msg("mivo.tray.serviceInfoPort").arg(servicePort_);
    text += msg("mivo.tray.serviceInfoApiList");
    for (const QString& route : serviceRoutes_) text += QStringLiteral("  %1\n").arg(route);

    cv_common_qt::MessageBoxRequest box;
    box.icon = QMessageBox::Information;
    box.title = msg("mivo.tray.serviceInfoTitle");
    box.text = text;
    box.styleSheet = QStringLiteral("QMessageBox { font-family: monospace; }");
    cv_common_qt::UiPrompter::current().messageBox(box);
}

} // namespace cv_mivo

#include "console/app/tray_notifier.h"

#include "common/qt/cv_log_qt.h"

#include <QSystemTrayIcon>

namespace cv_mivo {

TrayNotifier::TrayNotifier(QSystemTrayIcon* icon, QObject* parent) : Notifier(parent), icon_(icon) {
    if (icon) connect(icon, &QSystemTrayIcon::messageClicked, this, &Notifier::defaultActionInvoked);
}

bool TrayNotifier::isAvailable() const {
    return icon_ && QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible();
}

bool TrayNotifier::notify(const QString& title, const QString& body, int timeoutMs) {
    if (!isAvailable()) {
        CVLOGQT_WARN << "[Notify] tray notifier unavailable; skip:" << title;
        return false;
    }
    icon_->showMessage(title, body, QSystemTrayIcon::Information, timeoutMs);
    return true;
}

} // namespace cv_mivo

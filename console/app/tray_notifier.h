// TrayNotifier: notices as balloon messages of the tray icon. Available only while the desktop
// has a system tray and the icon is visible; otherwise a notice is skipped with a warning.
#pragma once

#include "console/app/notifier.h"

#include <QPointer>

class QSystemTrayIcon;

namespace cv_mivo {

class TrayNotifier : public Notifier {
    Q_OBJECT
public:
    // `icon` is not owned and may be null; a click on its balloon becomes defaultActionInvoked.
    explicit TrayNotifier(QSystemTrayIcon* icon, QObject* parent = nullptr);

    bool isAvailable() const override;
    bool notify(const QString& title, const QString& body, int timeoutMs) override;

private:
    QPointer<QSystemTrayIcon> icon_;
};

} // namespace cv_mivo

// Notifier: the console's channel for short desktop notices (a title, a body, a display time).
// A click on the last notice shown is reported by defaultActionInvoked. The tray's notices go
// through TrayNotifier (tray_notifier.h); tests put a recording notifier in its place.
#pragma once

#include <QObject>
#include <QString>

namespace cv_mivo {

class Notifier : public QObject {
    Q_OBJECT
public:
    explicit Notifier(QObject* parent = nullptr) : QObject(parent) {}
    ~Notifier() override = default;

    // Whether notices can be shown at all on this desktop.
    virtual bool isAvailable() const = 0;
    // Shows a notice; false when it was not shown.
    virtual bool notify(const QString& title, const QString& body, int timeoutMs) = 0;

signals:
    // The user clicked the last notice.
    void defaultActionInvoked();
};

} // namespace cv_mivo

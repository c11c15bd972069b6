// The exam services finished since this console started, by id, in memory only. A student page
// that still names one of them is told that its exam is over, not that it was paused: a closed
// service and a finished one look alike to the request guards otherwise (neither is running).
// Header only; thread-safe.
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QString>

namespace cv_mivo {

class FinishedServices {
public:
    // Called by the finish path once the service's node is Finished.
    static void remember(const QString& serviceId) {
        if (serviceId.isEmpty()) return;
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        r.ids.insert(serviceId);
    }
    static bool contains(const QString& serviceId) {
        if (serviceId.isEmpty()) return false;
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        return r.ids.contains(serviceId);
    }
    // Tests only.
    static void clearForTests() {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        r.ids.clear();
    }

private:
    struct Registry {
        QMutex mutex;
        QSet<QString> ids;
    };
    static Registry& registry() {
        static Registry* r = new Registry;   // read by connection threads that may outlive main
        return *r;
    }
};

} // namespace cv_mivo

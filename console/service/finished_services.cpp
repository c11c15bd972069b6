#include "console/service/finished_services.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace cv_mivo {

namespace {

struct Registry {
    QMutex mutex;
    QSet<QString> ids;
};

Registry& registry() {
    static Registry* r = new Registry;   // read by connection threads that may outlive main
    return *r;
}

} // namespace

void FinishedServices::remember(const QString& serviceId) {
    if (serviceId.isEmpty()) return;
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.ids.insert(serviceId);
}

bool FinishedServices::contains(const QString& serviceId) {
    if (serviceId.isEmpty()) return false;
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    return r.ids.contains(serviceId);
}

void FinishedServices::clearForTests() {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.ids.clear();
}

} // namespace cv_mivo

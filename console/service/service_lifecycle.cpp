#include "console/service/service_lifecycle.h"

#include "common/qt/cv_log_qt.h"

#include <QElapsedTimer>
#include <QMutexLocker>

namespace cv_mivo {

namespace {

bool transitionAllowed(ServiceState from, ServiceState to) {
    switch (from) {
    case ServiceState::Running: return to == ServiceState::Closed || to == ServiceState::Finished;
    case ServiceState::Closed: return to == ServiceState::Running || to == ServiceState::Finished;
    case ServiceState::Finished: return false;
    }
    return false;
}

// Waits (node mutex held by `lock`) until nothing is in flight; false when timeoutMs ran out.
bool waitForZero(ServiceLifecycleNode& n, int32_t timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (n.inFlight > 0) {
        const qint64 remaining = static_cast<qint64>(timeoutMs) - timer.elapsed();
        if (remaining <= 0)
            return false;
        if (!n.changed.wait(&n.mutex, static_cast<unsigned long>(remaining)))
            return n.inFlight == 0;
    }
    return true;
}

} // namespace

const char* serviceStateName(ServiceState state) {
    switch (state) {
    case ServiceState::Running: return "Running";
    case ServiceState::Closed: return "Closed";
    case ServiceState::Finished: return "Finished";
    }
    return "Unknown";
}

ServiceLifecycleNode& ServiceLifecycle::node() {
    static ServiceLifecycleNode n;
    return n;
}

QString ServiceLifecycle::serviceId() {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    return n.serviceId;
}

ServiceState ServiceLifecycle::state() {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    return n.state;
}

bool ServiceLifecycle::isIdle() {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    return n.inFlight == 0 && !n.transitionInProgress;
}

bool ServiceLifecycle::resetNode(const QString& serviceId, ServiceState state) {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    if (n.inFlight != 0 || n.transitionInProgress)
        return false;
    n.serviceId = serviceId;
    n.state = n.from = n.to = state;
    return true;
}

bool ServiceLifecycle::beginTransition(ServiceState to, bool drain, int32_t timeoutMs) {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    if (n.transitionInProgress || !transitionAllowed(n.state, to))
        return false;
    n.transitionInProgress = true;
    n.from = n.state;
    n.to = to;
    if (!drain || waitForZero(n, timeoutMs))
        return true;

    n.transitionInProgress = false;
    n.changed.wakeAll();
    CVLOGQT_WARN << "ServiceLifecycle: drain timeout" << "serviceId=" << n.serviceId << "from="
                 << serviceStateName(n.from) << "to=" << serviceStateName(n.to) << "inFlight=" << n.inFlight
                 << "timeoutMs=" << timeoutMs;
    return false;
}

bool ServiceLifecycle::commitTransition() {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    if (!n.transitionInProgress)
        return false;
    n.state = n.to;
    n.transitionInProgress = false;
    n.changed.wakeAll();
    return true;
}

bool ServiceLifecycle::forceFinished(const QString& serviceId) {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    if (n.transitionInProgress || serviceId != n.serviceId)
        return false;
    n.state = n.from = n.to = ServiceState::Finished;
    n.transitionInProgress = false;
    n.changed.wakeAll();
    return true;
}

bool ServiceLifecycle::drainInFlight(int32_t timeoutMs) {
    ServiceLifecycleNode& n = node();
    QMutexLocker lock(&n.mutex);
    return waitForZero(n, timeoutMs);
}

QRecursiveMutex& ServiceLifecycle::operationLock() {
    static QRecursiveMutex m;
    return m;
}

ServiceTransition::~ServiceTransition() {
    if (!begun_ || committed_)
        return;
    ServiceLifecycleNode& n = ServiceLifecycle::node();
    QMutexLocker lock(&n.mutex);
    if (n.transitionInProgress) {
        n.transitionInProgress = false;
        n.changed.wakeAll();
    }
}

bool ServiceTransition::begin(ServiceState to, bool drain, int32_t timeoutMs) {
    if (begun_)
        return false;
    begun_ = ServiceLifecycle::beginTransition(to, drain, timeoutMs);
    return begun_;
}

bool ServiceTransition::commit() {
    if (!begun_ || committed_)
        return false;
    committed_ = ServiceLifecycle::commitTransition();
    return committed_;
}

ServiceRequestGuard::ServiceRequestGuard(const QString& serviceId, ServiceState expected) : serviceId_(serviceId) {
    ServiceLifecycleNode& n = ServiceLifecycle::node();
    QMutexLocker lock(&n.mutex);
    if (serviceId == n.serviceId && n.state == expected && !n.transitionInProgress) {
        ++n.inFlight;
        admitted_ = true;
    }
}

ServiceRequestGuard::~ServiceRequestGuard() {
    if (!admitted_)
        return;
    ServiceLifecycleNode& n = ServiceLifecycle::node();
    QMutexLocker lock(&n.mutex);
    if (n.inFlight > 0)
        --n.inFlight;
    if (n.inFlight == 0)
        n.changed.wakeAll();
}

} // namespace cv_mivo

// The running exam service as the whole console sees it: which service is tracked, its state,
// whether a state change is under way and how many requests are working on it.
//
// Every request that touches a running service's data enters through a ServiceRequestGuard,
// admitted only for the tracked service in state Running while no transition runs, and counted
// in flight until it leaves. Every state change goes through a transition that first shuts the
// door to new requests and may wait ("drain") for those inside. The operation lock serialises
// the service-level operations (create, activate, close, finish, reconcile, snapshot refresh);
// it is always taken before the node's own mutex, and request guards never take it, so a drain
// under the operation lock cannot deadlock with the requests it waits for. A thread holding a
// request guard must not begin a transition on the node.
#pragma once

#include <QMutex>
#include <QRecursiveMutex>
#include <QString>
#include <QWaitCondition>

#include <cstdint>

namespace cv_mivo {

enum class ServiceState : int32_t { Running = 0, Closed = 1, Finished = 2 };

// "Running", "Closed", "Finished", "Unknown" (log lines only).
const char* serviceStateName(ServiceState state);

// The one node of the process. Touch it only through ServiceLifecycle.
struct ServiceLifecycleNode {
    QMutex mutex;
    QWaitCondition changed;   // woken when the in-flight count reaches 0 or a transition ends
    QString serviceId;
    ServiceState state = ServiceState::Finished;
    ServiceState from = ServiceState::Finished;
    ServiceState to = ServiceState::Finished;
    bool transitionInProgress = false;
    int32_t inFlight = 0;
};

class ServiceLifecycle {
public:
    static ServiceLifecycleNode& node();

    static QString serviceId();
    static ServiceState state();
    // Nothing in flight and no transition running.
    static bool isIdle();
    // When idle: tracks serviceId in `state` (from and to too); otherwise false, nothing changes.
    static bool resetNode(const QString& serviceId, ServiceState state);

    // Opens a transition to `to` (Running -> Closed | Finished, Closed -> Running | Finished,
    // nothing from Finished); false when one runs already or the target is not allowed. From
    // here on no request is admitted. With `drain`, waits at most timeoutMs for the requests in
    // flight to leave; on time-out the transition is dropped (requests are admitted again), a
    // "ServiceLifecycle: drain timeout" warning is logged and the result is false. The state
    // changes only on commit.
    static bool beginTransition(ServiceState to, bool drain, int32_t timeoutMs);
    // Applies the open transition; false when none is open.
    static bool commitTransition();
    // Finished at once, for the tracked serviceId while no transition runs.
    static bool forceFinished(const QString& serviceId);
    // Waits at most timeoutMs until nothing is in flight, without closing the door.
    static bool drainInFlight(int32_t timeoutMs);

    static QRecursiveMutex& operationLock();
};

// Holds the operation lock for its scope.
class ServiceOperationLocker {
public:
    ServiceOperationLocker() { ServiceLifecycle::operationLock().lock(); }
    ~ServiceOperationLocker() { ServiceLifecycle::operationLock().unlock(); }
    ServiceOperationLocker(const ServiceOperationLocker&) = delete;
    ServiceOperationLocker& operator=(const ServiceOperationLocker&) = delete;
};

// A transition owned by one operation: aborted on destruction unless committed.
class ServiceTransition {
public:
    ServiceTransition() = default;
    ~ServiceTransition();
    ServiceTransition(const ServiceTransition&) = delete;
    ServiceTransition& operator=(const ServiceTransition&) = delete;

    // False at once when this object already began one.
    bool begin(ServiceState to, bool drain, int32_t timeoutMs);
    bool commit();

private:
    bool begun_ = false;
    bool committed_ = false;
};

// One request's admission to the running service, released on destruction.
class ServiceRequestGuard {
public:
    ServiceRequestGuard(const QString& serviceId, ServiceState expected);
    ~ServiceRequestGuard();
    ServiceRequestGuard(const ServiceRequestGuard&) = delete;
    ServiceRequestGuard& operator=(const ServiceRequestGuard&) = delete;

    bool admitted() const { return admitted_; }

private:
    bool admitted_ = false;
    QString serviceId_;
};

} // namespace cv_mivo

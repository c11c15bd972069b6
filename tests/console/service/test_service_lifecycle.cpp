// The lifecycle node: transitions, request admission, drains and the time-out line.
#include "console/service/service_lifecycle.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using cv_mivo::ServiceLifecycle;
using cv_mivo::ServiceRequestGuard;
using cv_mivo::ServiceState;
using cv_mivo::ServiceTransition;
using namespace std::chrono_literals;

namespace {

const QString kId = QStringLiteral("26121501");

int inFlight() {
    auto& n = ServiceLifecycle::node();
    QMutexLocker lock(&n.mutex);
    return n.inFlight;
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ServiceLifecycle::resetNode(QString(), ServiceState::Finished)); }
    void TearDown() override { ServiceLifecycle::resetNode(QString(), ServiceState::Finished); }
    static bool admitted(const QString& id = kId) { return ServiceRequestGuard(id, ServiceState::Running).admitted(); }
};

} // namespace

TEST_F(LifecycleTest, StateNames) {
    EXPECT_STREQ(cv_mivo::serviceStateName(ServiceState::Running), "Running");
    EXPECT_STREQ(cv_mivo::serviceStateName(ServiceState::Closed), "Closed");
    EXPECT_STREQ(cv_mivo::serviceStateName(ServiceState::Finished), "Finished");
    EXPECT_STREQ(cv_mivo::serviceStateName(static_cast<ServiceState>(7)), "Unknown");
}

TEST_F(LifecycleTest, AnUntrackedNodeAdmitsNothingAndAllowsNoTransition) {
    EXPECT_FALSE(admitted(QString()));
    EXPECT_FALSE(admitted());
    for (ServiceState to : {ServiceState::Running, ServiceState::Closed, ServiceState::Finished})
        EXPECT_FALSE(ServiceLifecycle::beginTransition(to, true, 10000));
    EXPECT_TRUE(ServiceLifecycle::isIdle());
}

TEST_F(LifecycleTest, AllowedTransitions) {
    const ServiceState all[] = {ServiceState::Running, ServiceState::Closed, ServiceState::Finished};
    const bool allowed[3][3] = {{false, true, true}, {true, false, true}, {false, false, false}};
    for (int from = 0; from < 3; ++from)
        for (int to = 0; to < 3; ++to) {
            ASSERT_TRUE(ServiceLifecycle::resetNode(kId, all[from]));
            EXPECT_EQ(ServiceLifecycle::beginTransition(all[to], false, 0), allowed[from][to]) << from << "->" << to;
            if (allowed[from][to]) {
                EXPECT_EQ(ServiceLifecycle::state(), all[from]);   // unchanged until commit
                EXPECT_FALSE(ServiceLifecycle::beginTransition(all[to], false, 0));   // one at a time
                EXPECT_TRUE(ServiceLifecycle::commitTransition());
                EXPECT_EQ(ServiceLifecycle::state(), all[to]);
            }
            EXPECT_FALSE(ServiceLifecycle::commitTransition());
        }
}

TEST_F(LifecycleTest, RequestsAreAdmittedOnlyForTheRunningTrackedService) {
    ASSERT_TRUE(ServiceLifecycle::resetNode(kId, ServiceState::Running));
    {
        ServiceRequestGuard a(kId, ServiceState::Running);
        EXPECT_TRUE(a.admitted());
        EXPECT_EQ(inFlight(), 1);
        ServiceRequestGuard other(QStringLiteral("26121502"), ServiceState::Running);
        EXPECT_FALSE(other.admitted());
        EXPECT_EQ(inFlight(), 1);
        EXPECT_FALSE(ServiceLifecycle::isIdle());
        EXPECT_FALSE(ServiceLifecycle::resetNode(kId, ServiceState::Closed));   // busy
    }
    EXPECT_EQ(inFlight(), 0);
    ASSERT_TRUE(ServiceLifecycle::resetNode(kId, ServiceState::Closed));
    EXPECT_FALSE(admitted());
    EXPECT_EQ(inFlight(), 0);
}

TEST_F(LifecycleTest, ADrainWaitsForTheRequestsInFlight) {
    ASSERT_TRUE(ServiceLifecycle::resetNode(kId, ServiceState::Running));
    std::vector<std::unique_ptr<ServiceRequestGuard>> inside;
    for (int i = 0; i < 3; ++i)
        inside.push_back(std::make_unique<ServiceRequestGuard>(kId, ServiceState::Running));
    auto drained = std::async(std::launch::async,
                              [] { return ServiceLifecycle::beginTransition(ServiceState::Finished, true, 10000); });
    // Once the door is shut a fourth request is refused at once.
    QElapsedTimer t;
    t.start();
    while (admitted() && t.elapsed() < 5000)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(admitted());
    EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);
    inside.clear();
    ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    EXPECT_TRUE(ServiceLifecycle::commitTransition());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Finished);
}

TEST_F(LifecycleTest, ADrainThatTimesOutReopensAdmissionAndLogsIt) {
    ASSERT_TRUE(ServiceLifecycle::resetNode(kId, ServiceState::Running));
    ServiceRequestGuard stuck(kId, ServiceState::Running);
    testing::internal::CaptureStderr();
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(ServiceLifecycle::beginTransition(ServiceState::Finished, true, 200));
    EXPECT_GE(t.elapsed(), 190);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ServiceLifecycle: drain timeout serviceId= 26121501 from= Running to= Finished inFlight= 1 "
                       "timeoutMs= 200"),
              std::string::npos)
        << log;
    EXPECT_TRUE(admitted());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    EXPECT_FALSE(ServiceLifecycle::drainInFlight(50));

    // Without drain the transition opens at once, requests or not.
    EXPECT_TRUE(ServiceLifecycle::beginTransition(ServiceState::Closed, false, 10000));
    EXPECT_FALSE(admitted());
    EXPECT_FALSE(ServiceLifecycle::forceFinished(kId));   // a transition is open
    EXPECT_TRUE(ServiceLifecycle::commitTransition());
}

TEST_F(LifecycleTest, DrainInFlightKeepsTheDoorOpen) {
    ASSERT_TRUE(ServiceLifecycle::resetNode(kId, ServiceState::Running));
    EXPECT_TRUE(ServiceLifecycle::drainInFlight(0));
    auto guard = std::make_unique<ServiceRequestGuard>(kId, ServiceState::Running);
    auto drained = std::async(std::launch::async, [] { return ServiceLifecycle::drainInFlight(5000); });
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(admitted());
    guard.reset();
    EXPECT_TRUE(drained.get());
}

TEST_F(LifecycleTest, ForceFinishedAndScopedTransitions) {
    ASSERT_TRUE(ServiceLifecycle::resetNode(kId, ServiceState::Running));
    EXPECT_FALSE(ServiceLifecycle::forceFinished(QStringLiteral("other")));
    {
        ServiceTransition tr;
        EXPECT_TRUE(tr.begin(ServiceState::Closed, true, 1000));
        EXPECT_FALSE(tr.begin(ServiceState::Closed, true, 1000));
        EXPECT_FALSE(admitted());
    }   // not committed: aborted
    EXPECT_TRUE(admitted());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    {
        ServiceTransition tr;
        ASSERT_TRUE(tr.begin(ServiceState::Closed, false, 0));
        EXPECT_TRUE(tr.commit());
        EXPECT_FALSE(tr.commit());
    }
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Closed);
    EXPECT_TRUE(ServiceLifecycle::forceFinished(kId));
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Finished);
    EXPECT_FALSE(ServiceTransition().commit());
}

TEST_F(LifecycleTest, TheOperationLockIsRecursive) {
    cv_mivo::ServiceOperationLocker outer;
    cv_mivo::ServiceOperationLocker inner;
    auto other = std::async(std::launch::async, [] { return ServiceLifecycle::operationLock().try_lock(); });
    EXPECT_FALSE(other.get());
}

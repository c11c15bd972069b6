// The watchdog pass under the test clock: strict thresholds, the open assumed, stalled and timed
// out, the idle close, retention of finished sessions, and the work-folder sweep.
#include "op/session/op_fs.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <future>

namespace {

using optest::FakeDriver;
using optest::json;

class Watchdog : public optest::EngineTest {
protected:
    std::shared_ptr<FakeDriver> office = std::make_shared<FakeDriver>(std::vector<int32_t>{21});

    static std::string field(const std::shared_ptr<cv_op::Session>& s, std::string cv_op::Session::*member) {
        std::lock_guard<std::mutex> g(s->lock);
        return (*s).*member;
    }
    static void age(const std::string& path, int64_t seconds) {
        const time_t t = std::time(nullptr) - static_cast<time_t>(seconds);
        utimbuf times{t, t};
        ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
    }
};

TEST_F(Watchdog, OpenAssumedAfterItsThresholdAndNotTimedOutInTheSamePass) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    ASSERT_EQ(call(*engine, "POST", "session", answerBody("s1"))["code"], "0");
    optest::drain(*engine);
    auto s = engine->findSession("s1");
    clock.advance(5000);   // equal: not yet
    engine->tick();
    EXPECT_EQ(optest::stateOf(s), cv_op::kStateOpening);
    clock.advance(26000);  // past openAssumedSec and openTimeoutSec at once
    optest::CaptureLog log;
    engine->tick();
    EXPECT_EQ(optest::stateOf(s), cv_op::kStateReady);
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "open_assumed");
    EXPECT_NE(log.take().find("[op_session] open_assumed sid= s1  after= 31000 ms (addin sent no OpenFileFinished)"),
              std::string::npos);

    // Turned off with openAssumedSec 0; a document the driver did not report open waits too.
    for (bool off : {true, false}) {
        cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
        if (off) cfg.openAssumedSec = 0;
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        if (!off) driver->holdOpen = true;   // no completion: docOpen stays false
        auto e = makeEngine(cfg, {driver});
        ASSERT_EQ(call(*e, "POST", "session", answerBody("s2"))["code"], "0");
        optest::drain(*e);
        clock.advance(10000);
        e->tick();
        EXPECT_EQ(optest::stateOf(e->findSession("s2")), cv_op::kStateOpening) << off;
    }
}

TEST_F(Watchdog, OpenTimeoutAndStall) {
    // handed to the driver, never confirmed: times out after openTimeoutSec
    office->holdOpen = true;
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    ASSERT_EQ(call(*engine, "POST", "session", answerBody("t1"))["code"], "0");
    optest::drain(*engine);
    auto s = engine->findSession("t1");
    clock.advance(30000);
    engine->tick();
    EXPECT_EQ(optest::stateOf(s), cv_op::kStateOpening);
    clock.advance(1);
    optest::CaptureLog log;
    engine->tick();
    optest::drain(*engine);
    EXPECT_EQ(optest::stateOf(s), cv_op::kStateError);
    EXPECT_EQ(field(s, &cv_op::Session::lastError), "apiOpOpenTimeout");
    EXPECT_EQ(field(s, &cv_op::Session::lastErrorDetail), "still opening after 30001ms (openTimeoutSec=30)");
    EXPECT_NE(log.take().find("[op_session] open_timeout sid=t1 msgKey=apiOpOpenTimeout detail=still opening after 30001ms"),
              std::string::npos);
    ASSERT_EQ(office->closeCount(), 1u);   // the clean-up close
    EXPECT_FALSE(office->closeCalls()[0].sendEndExam);
    EXPECT_FALSE(office->closeCalls()[0].resetEnvironment);
    EXPECT_TRUE(engine->findSession("t1"));   // stays in the table

    // never handed over (the worker is busy): stalls after openStalledSec from creation
    auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    auto busy = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    busy->post([gate] { gate.wait(); });
    ASSERT_EQ(call(*busy, "POST", "session", answerBody("t2"))["code"], "0");
    auto t = busy->findSession("t2");
    clock.advance(900000);
    busy->tick();
    EXPECT_EQ(optest::stateOf(t), cv_op::kStateOpening);
    clock.advance(1);
    optest::CaptureLog log2;
    busy->tick();
    EXPECT_EQ(optest::stateOf(t), cv_op::kStateError);
    EXPECT_EQ(field(t, &cv_op::Session::lastErrorDetail), "open not dispatched after 900001ms (openStalledSec=900)");
    EXPECT_NE(log2.take().find("detail=still opening after 900001ms"), std::string::npos);
    release.set_value();
    optest::drain(*busy);
    EXPECT_EQ(driver->openCount(), 0u);   // the open job found it no longer opening
}

TEST_F(Watchdog, LifetimeFiresAtEquality) {
    office->holdOpen = true;
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    json body = answerBody("l1");
    body["session"] = {{"maxLifetimeSec", 0}};   // below 1: the role's default, 10800 s
    ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
    auto s = engine->findSession("l1");
    engine->failSession(s, "apiOpOpenTimeout", "", "open_timeout");   // a failed session expires too
    clock.advance(10800 * 1000 - 1);
    engine->tick();
    EXPECT_EQ(optest::stateOf(s), cv_op::kStateError);
    clock.advance(1);
    engine->tick();
    optest::drain(*engine);
    EXPECT_EQ(optest::stateOf(s), cv_op::kStateClosed);
    EXPECT_EQ(field(s, &cv_op::Session::closeReason), "expired");
}

TEST_F(Watchdog, IdleCloseOnAuthorEnginesOnly) {
    struct Case {
        int32_t role;
        int idleSec;
        bool closes;
    };
    for (const Case& c : {Case{cv_op::kRoleAuthor, 60, true}, Case{cv_op::kRoleAuthor, 0, false},
                          Case{cv_op::kRoleAnswer, 60, false}}) {
        SCOPED_TRACE(std::to_string(c.role) + "/" + std::to_string(c.idleSec));
        cv_op::CapabilityConfig cfg = baseConfig(c.role);
        cfg.idleSec = c.idleSec;
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        auto engine = makeEngine(cfg, {driver});
        const json body = c.role == cv_op::kRoleAuthor ? authorBody("i1") : answerBody("i1");
        ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
        optest::drain(*engine);
        auto s = engine->findSession("i1");
        clock.advance(6000);
        engine->tick();   // ready, 6 s after its last activity
        ASSERT_EQ(optest::stateOf(s), cv_op::kStateReady);
        clock.advance(54000);   // exactly idleSec
        engine->tick();
        optest::drain(*engine);
        EXPECT_EQ(optest::stateOf(s), cv_op::kStateReady);
        clock.advance(1);
        optest::CaptureLog log;
        engine->tick();
        optest::drain(*engine);
        EXPECT_EQ(optest::stateOf(s), c.closes ? cv_op::kStateClosed : cv_op::kStateReady);
        if (c.closes) {
            EXPECT_EQ(field(s, &cv_op::Session::closeReason), "expired");
            EXPECT_NE(log.take().find("[op_session] idle_close sid= i1  idleSec= 60"), std::string::npos);
        }
    }
}

TEST_F(Watchdog, FinishedSessionsLeaveAfterTheirRetention) {
    for (int hours : {24, 0}) {
        cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
        cfg.retentionHours = hours;
        cfg.maxSessionsAnswer = 3;
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        auto engine = makeEngine(cfg, {driver});
        for (const char* sid : {"closed", "failed", "live"}) {
            json body = answerBody(sid);
            body["session"] = {{"maxLifetimeSec", 200000}};
            ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
        }
        optest::drain(*engine);
        auto closed = engine->findSession("closed");
        call(*engine, "POST", "session/close", json{{"sid", "closed"}, {"sendEndExam", false}});
        clock.advance(10LL * 3600 * 1000);
        engine->failSession(engine->findSession("failed"), "apiOpInternal", "", "x");   // later than its last activity
        clock.advance(14LL * 3600 * 1000);   // exactly 24 h after their last activity
        engine->tick();
        EXPECT_TRUE(engine->findSession("closed"));
        EXPECT_TRUE(engine->findSession("failed"));
        clock.advance(1);
        engine->tick();
        EXPECT_EQ(engine->findSession("closed") == nullptr, hours > 0) << hours;
        EXPECT_EQ(engine->findSession("failed") == nullptr, hours > 0) << hours;
        EXPECT_TRUE(engine->findSession("live"));   // ready: a live session stays
    }
}

TEST_F(Watchdog, TheSweep) {
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
    const std::string w = cfg.workRoot;
    auto engine = makeEngine(cfg, {office});
    auto s = openReady(*engine, "own");   // its first tick swept an empty root
    const std::string owned = w + "/own/" + s->runId;
    const int64_t old = 25 * 3600;
    ASSERT_TRUE(cv_op::fs::makeDirs(w + "/own/gone-run"));
    ASSERT_TRUE(cv_op::fs::makeDirs(w + "/own/young-run"));
    ASSERT_TRUE(cv_op::fs::makeDirs(w + "/empty"));
    ASSERT_TRUE(cv_op::fs::makeDirs(cfg.vdiskRoot + "/web"));
    ASSERT_TRUE(cv_op::fs::makeDirs(work_.path() + "/outside/precious"));
    ASSERT_TRUE(cv_op::fs::writeFile(work_.path() + "/outside/precious/f", "x"));
    ASSERT_EQ(::symlink((work_.path() + "/outside").c_str(), (w + "/own/linked-run").c_str()), 0);
    ASSERT_EQ(::symlink((work_.path() + "/outside").c_str(), (w + "/linked-sid").c_str()), 0);
    for (const std::string& p : {owned, w + "/own/gone-run", w + "/own", w + "/empty", cfg.vdiskRoot + "/web",
                                 work_.path() + "/outside/precious", work_.path() + "/outside"}) {
        age(p, old);
    }
    age(w + "/own/young-run", 3600);

    engine->tick();   // within ten minutes of the first sweep: nothing yet
    EXPECT_TRUE(cv_op::fs::isDir(w + "/own/gone-run"));
    clock.advance(600000);
    engine->tick();
    EXPECT_FALSE(cv_op::fs::exists(w + "/own/gone-run"));
    EXPECT_TRUE(cv_op::fs::isDir(owned));                 // a session's folder, whatever its age
    EXPECT_TRUE(cv_op::fs::isDir(w + "/own/young-run"));
    EXPECT_TRUE(cv_op::fs::isDir(w + "/empty"));          // first-level folders stay
    EXPECT_TRUE(cv_op::fs::isDir(cfg.vdiskRoot + "/web")); // never inside vdiskRoot
    EXPECT_TRUE(cv_test::fileExists(work_.path() + "/outside/precious/f"));   // no link followed
    EXPECT_TRUE(cv_op::fs::exists(w + "/own/linked-run"));

    // retentionHours 0: the sweep deletes nothing
    cv_op::CapabilityConfig keep = cfg;
    keep.retentionHours = 0;
    auto keeper = makeEngine(keep, {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
    ASSERT_TRUE(cv_op::fs::makeDirs(w + "/own/gone-again"));
    age(w + "/own/gone-again", old);
    keeper->tick();
    EXPECT_TRUE(cv_op::fs::isDir(w + "/own/gone-again"));
}

} // namespace

// The relay heartbeat, every two seconds of the engine clock once the engine has taken its part
// of the relay: the owner's drivers keep their relay; an attached engine's do not, until the
// owner has gone and it takes over, sessions or not.
TEST_F(Watchdog, TheRelayHeartbeatReachesTheOwnersDriversOnly) {
    auto ownerDriver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    auto attachedDriver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    auto owner = makeEngine(baseConfig(cv_op::kRoleAnswer), {ownerDriver});
    auto attached = makeEngine(baseConfig(cv_op::kRoleAnswer), {attachedDriver});
    const auto beat = [&](cv_op::Capability& e, int64_t ms) {
        clock.advance(ms);
        e.tick();
        optest::drain(e);
    };
    beat(*owner, 2000);   // no open yet: no part in the relay, no heartbeat
    EXPECT_EQ(ownerDriver->heartbeatCount(), 0);

    ASSERT_EQ(call(*owner, "POST", "session", answerBody("s1"))["code"], "0");
    optest::drain(*owner);
    ASSERT_EQ(call(*attached, "POST", "session", answerBody("s2"))["code"], "0");
    optest::drain(*attached);
    EXPECT_EQ(call(*attached, "GET", "relay", json())["data"]["state"], "attached");
    // The owner closes its session: the heartbeat goes on without one.
    ASSERT_EQ(call(*owner, "POST", "session/close", {{"sid", "s1"}})["code"], "0");
    optest::drain(*owner);
    beat(*owner, 2000);
    beat(*attached, 0);
    EXPECT_EQ(ownerDriver->heartbeatCount(), 1);
    EXPECT_EQ(attachedDriver->heartbeatCount(), 0);
    beat(*owner, 1999);
    EXPECT_EQ(ownerDriver->heartbeatCount(), 1);
    beat(*owner, 1);
    EXPECT_EQ(ownerDriver->heartbeatCount(), 2);

    // The owner ends: the attached engine's next beat makes it the owner and reaches its driver.
    owner.reset();
    beat(*attached, 2000);
    EXPECT_EQ(call(*attached, "GET", "relay", json())["data"]["state"], "owner");
    EXPECT_EQ(attachedDriver->heartbeatCount(), 1);
}


// The per-service statistics lock: one holder per "userCode/serviceId", taken without waiting
// or within a time-out, released when the holder goes; a "finish" generation waits for it and
// every other trigger fails at once; the registry drops only entries nobody holds, and only
// above 256 entries.
#include "console/stats/statistics_service.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using cv_mivo::ServiceStatsLock;
using cv_mivo::StatisticsService;
using cv_mivo::StatsLockRegistry;

TEST(ServiceStatsLock, OneHolderPerServiceReleasedWithTheObject) {
    StatisticsService& stats = StatisticsService::instance();
    ServiceStatsLock a = stats.lockService("T1", "S1", 0);
    ASSERT_TRUE(a.isLocked());
    std::thread([&] {
        EXPECT_FALSE(stats.lockService("T1", "S1", 0).isLocked());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(stats.lockService("T1", "S1", 30).isLocked());
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
        EXPECT_TRUE(stats.lockService("T1", "S2", 0).isLocked()) << "another service";
        EXPECT_TRUE(stats.lockService("T2", "S1", 0).isLocked()) << "another teacher";
    }).join();
    // Not recursive: the holder's own second attempt fails too.
    EXPECT_FALSE(stats.lockService("T1", "S1", 0).isLocked());

    ServiceStatsLock moved = std::move(a);
    EXPECT_FALSE(a.isLocked());
    EXPECT_TRUE(moved.isLocked());
    moved = ServiceStatsLock();
    std::thread([&] { EXPECT_TRUE(stats.lockService("T1", "S1", 0).isLocked()); }).join();
}

TEST(ServiceStatsLock, AWaitingTakerGetsTheLockFreedWithinItsTimeout) {
    StatisticsService& stats = StatisticsService::instance();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        const ServiceStatsLock l = stats.lockService("T1", "W1", 0);
        held = l.isLocked();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_TRUE(stats.lockService("T1", "W1", 2000).isLocked());
    holder.join();
}

// The trigger decides the wait: "finish" waits (here lowered to 300 ms) and proceeds when the
// holder lets go in time, and fails with "mivo.stats.busy" otherwise; "manual" never waits.
// Without a data root the generation stops at "invalid service", after the lock was taken.
TEST(ServiceStatsLock, FinishWaitsForTheLockAndOtherTriggersFailAtOnce) {
    StatisticsService& stats = StatisticsService::instance();
    stats.finishLockWaitMs = 300;
    struct Case {
        const char* trigger;
        int holdMs;
        const char* error;
    } cases[] = {
        {"finish", 50, "invalid service"},
        {"finish", 1500, "mivo.stats.busy"},
        {"manual", 50, "mivo.stats.busy"},
        {"archiveRetry", 50, "mivo.stats.busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trigger) + " hold " + std::to_string(c.holdMs));
        std::atomic<bool> held{false};
        std::thread holder([&] {
            const ServiceStatsLock l = stats.lockService("T1", "G1", 0);
            held = l.isLocked();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        });
        while (!held)
            std::this_thread::yield();
        QJsonObject result{{"stale", true}};
        QString error;
        EXPECT_FALSE(stats.generate("T1", "G1", QString::fromLatin1(c.trigger), &result, &error));
        EXPECT_EQ(error.toStdString(), c.error);
        EXPECT_TRUE(result.isEmpty());
        holder.join();
    }
    stats.finishLockWaitMs = 10000;
}

TEST(StatsLockRegistry, PruneAbove256EntriesKeepsTheHeldOnes) {
    StatsLockRegistry& registry = StatsLockRegistry::instance();
    StatisticsService& stats = StatisticsService::instance();
    // Fill up to exactly 256: nothing is dropped.
    for (int i = 0; registry.size() < 256; ++i)
        stats.lockService("P", QStringLiteral("fill%1").arg(i), 0);
    registry.prune();
    EXPECT_EQ(registry.size(), 256);

    const ServiceStatsLock held = stats.lockService("P", "held", 0);
    ASSERT_TRUE(held.isLocked());
    const std::shared_ptr<std::timed_mutex> kept = registry.mutexFor("P/kept");   // a reference outside
    ASSERT_GT(registry.size(), 256);
    registry.prune();
    EXPECT_EQ(registry.size(), 2) << "only the held entries stay";
    EXPECT_EQ(registry.mutexFor("P/kept"), kept);
    std::thread([&] { EXPECT_FALSE(stats.lockService("P", "held", 0).isLocked()); }).join();
}

} // namespace

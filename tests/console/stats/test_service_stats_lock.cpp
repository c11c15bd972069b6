// The per-service statistics lock: one holder per "userCode/serviceId", taken without waiting
// or within a time-out, released when the holder goes, and held by a report's generation.
#include "console/stats/statistics_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using cv_mivo::ServiceStatsLock;
using cv_mivo::StatisticsService;

TEST(ServiceStatsLock, OneHolderPerServiceReleasedWithTheObject) {
    StatisticsService& stats = StatisticsService::instance();
    ServiceStatsLock a = stats.lockService("T1", "S1", 0);
    ASSERT_TRUE(a.isLocked());
    std::thread([&] {
        EXPECT_FALSE(stats.lockService("T1", "S1", 0).isLocked());
        EXPECT_FALSE(stats.lockService("T1", "S1", 30).isLocked());
        EXPECT_TRUE(stats.lockService("T1", "S2", 0).isLocked()) << "another service";
        EXPECT_TRUE(stats.lockService("T2", "S1", 0).isLocked()) << "another teacher";
    }).join();

    ServiceStatsLock moved = std::move(a);
    EXPECT_FALSE(a.isLocked());
    EXPECT_TRUE(moved.isLocked());
    moved = ServiceStatsLock();
    std::thread([&] { EXPECT_TRUE(stats.lockService("T1", "S1", 0).isLocked()); }).join();
}

TEST(ServiceStatsLock, GenerateHoldsItAndReportsAScriptedFailure) {
    StatisticsService& stats = StatisticsService::instance();
    std::atomic<bool> heldInside{false};
    stats.setGenerateScript([&](const QString& user, const QString& service, const QString&, QJsonObject*,
                                QString* error) {
        std::thread([&] { heldInside = !stats.lockService(user, service, 0).isLocked(); }).join();
        *error = QStringLiteral("scripted");
        return false;
    });
    QJsonObject report;
    QString error;
    EXPECT_FALSE(stats.generate("T1", "S9", "finish", &report, &error));
    EXPECT_EQ(error, "scripted");
    EXPECT_TRUE(heldInside);

    // The default run (its files are another test's) leaves the lock free as well.
    stats.setGenerateScript(nullptr);
    stats.generate("T1", "S9", "finish", &report, &error);
    EXPECT_TRUE(stats.lockService("T1", "S9", 0).isLocked());
}

} // namespace

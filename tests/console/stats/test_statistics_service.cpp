// The statistics stand-in: the backfill scheduled after a login runs later on the application's
// thread, whichever thread asked for it, and not at all without an application.
#include "console/stats/statistics_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <string>
#include <thread>

namespace {

const char* const kBackfillLine = "StatisticsService::backfillPendingStats:";

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(StatisticsService, ScheduledBackfillRunsLaterOnTheApplicationThread) {
    cv_mivo::StatisticsService& stats = cv_mivo::StatisticsService::instance();
    testing::internal::CaptureStderr();
    stats.scheduleBackfill();   // no application yet: nothing at all
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(kBackfillLine), std::string::npos);

    int argc = 1;
    char name[] = "tests_stats";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    testing::internal::CaptureStderr();
    stats.scheduleBackfill();
    std::thread([&] { stats.scheduleBackfill(); }).join();   // an HTTP thread has no event loop
    const std::string beforeLoop = testing::internal::GetCapturedStderr();
    EXPECT_EQ(beforeLoop.find(kBackfillLine), std::string::npos) << "returned before it ran";

    testing::internal::CaptureStderr();
    pump(200);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::size_t first = log.find(kBackfillLine);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(kBackfillLine, first + 1), std::string::npos) << log;
}

} // namespace

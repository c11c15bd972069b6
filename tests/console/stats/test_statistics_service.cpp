// The statistics stand-in: the backfill scheduled after a login runs later on the application's
// thread, whichever thread asked for it, and not at all without an application.
#include "console/stats/statistics_service.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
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

TEST(StatisticsService, ListPendingStatsTakesOnlyValidFoldersWhoseMetaSaysPending) {
    cv_test::TempDir tmp("cvpending");
    const QString root = QString::fromStdString(tmp.path()) + QStringLiteral("/cv_stats");
    const struct {
        const char* dir;
        const char* meta;   // null: no meta.json
    } folders[] = {
        {"u2/s1", R"({"cloudState":"pending"})"}, {"u1/s2", R"({"cloudState":"pending"})"},
        {"u1/s1", R"({"cloudState":"pending"})"}, {"u1/s3", R"({"cloudState":"Pending"})"},
        {"u1/s4", R"({"cloudState":"uploaded"})"}, {"u1/s5", nullptr},
        {"u1/s6", "not json"},                    {"bad user/s1", R"({"cloudState":"pending"})"},
        {"u1/bad.id", R"({"cloudState":"pending"})"},
    };
    for (const auto& f : folders) {
        const QString dir = root + QLatin1Char('/') + QLatin1String(f.dir);
        ASSERT_TRUE(QDir().mkpath(dir));
        if (f.meta)
            ASSERT_TRUE(cv_test::writeFile((dir + QStringLiteral("/meta.json")).toStdString(), f.meta));
    }
    cv_mivo::StatisticsService& stats = cv_mivo::StatisticsService::instance();
    using Pair = QPair<QString, QString>;
    EXPECT_EQ(stats.listPendingStats(root), (QList<Pair>{{"u1", "s1"}, {"u1", "s2"}, {"u2", "s1"}}));
    EXPECT_TRUE(stats.listPendingStats(root + QStringLiteral("/missing")).isEmpty());
    EXPECT_TRUE(stats.listPendingStats(QString()).isEmpty());
}

} // namespace

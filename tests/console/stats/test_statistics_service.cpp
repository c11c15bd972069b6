// The statistics stand-in: the backfill scheduled after a login runs later on the application's
// thread, whichever thread asked for it, and not at all without an application.
#include "console/stats/statistics_service.h"

#include "common/path_cfg.h"
#include "console/app/config/mivo_path_cfg.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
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

// The stand-in's reports: numbered through seq.dat, named after the service, the time and the
// number, read back newest first, with the pending and not-found answers when there is none.
TEST(StatisticsService, GenerateStoresNumberedReportsAndGetLocalReadsThemBack) {
    cv_test::TempDir tmp("cvstatsgen");
    ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
    ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
    cv_mivo::StatisticsService& stats = cv_mivo::StatisticsService::instance();
    const cv_mivo::MivoPathCfg& paths = cv_mivo::MivoPathCfg::instance();
    const QString user = QStringLiteral("T2026001");
    const QString service = QStringLiteral("26121501");
    QJsonObject result;
    QString error;

    // Nothing stored, no database: not found; a database: pending with the hint.
    EXPECT_FALSE(stats.getLocal(user, service, &result, &error));
    EXPECT_EQ(error, "mivo.stats.notFound");
    ASSERT_TRUE(QDir().mkpath(paths.serviceDir(user, service)));
    ASSERT_TRUE(cv_test::writeFile(paths.serviceDbPath(user, service).toStdString(), "db"));
    ASSERT_TRUE(stats.getLocal(user, service, &result, &error));
    EXPECT_EQ(result.value("source").toString(), "pending");
    EXPECT_EQ(result.value("hintKey").toString(), "mivo.stats.hintArchiveFirst");

    QJsonObject report;
    ASSERT_TRUE(stats.generate(user, service, "manual", &report, &error)) << error.toStdString();
    for (const char* key : {"schemaVersion", "serviceId", "serviceName", "examInfo", "userCode", "trigger",
                            "generatedAt", "summary", "questionInfo", "studentList", "knowledgeList", "warnings"})
        EXPECT_TRUE(report.contains(QLatin1String(key))) << key;
    EXPECT_EQ(report.value("trigger").toString(), "manual");
    const QString dir = paths.statsDir(user, service);
    const QString first = cv_mivo::StatisticsService::statsFileName(
        service, static_cast<int64_t>(report.value("generatedAt").toDouble()), 1);
    EXPECT_TRUE(QFileInfo::exists(dir + "/" + first)) << first.toStdString();
    EXPECT_TRUE(first.startsWith("stats_26121501_") && first.endsWith("_1.json")) << first.toStdString();

    // The number goes on from seq.dat, even after a line break.
    ASSERT_TRUE(cv_test::writeFile(paths.statsSeqPath(user, service).toStdString(), "41\n"));
    ASSERT_TRUE(stats.generate(user, service, "archiveRetry", &report, &error));
    const QString second = cv_mivo::StatisticsService::statsFileName(
        service, static_cast<int64_t>(report.value("generatedAt").toDouble()), 42);
    EXPECT_TRUE(QFileInfo::exists(dir + "/" + second)) << second.toStdString();
    EXPECT_EQ(cv_test::readFile(paths.statsSeqPath(user, service).toStdString()), "42");

    // The newest readable report; a newer unreadable one is passed over.
    QFile older(dir + "/" + first);
    ASSERT_TRUE(older.open(QIODevice::ReadWrite));
    ASSERT_TRUE(older.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    older.close();
    const QString broken = dir + "/stats_26121501_991231_235959_99.json";
    ASSERT_TRUE(cv_test::writeFile(broken.toStdString(), "{trunc"));
    QFile b(broken);
    ASSERT_TRUE(b.open(QIODevice::ReadWrite));
    ASSERT_TRUE(b.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    b.close();
    ASSERT_TRUE(stats.getLocal(user, service, &result, &error));
    EXPECT_EQ(result.value("source").toString(), "local");
    EXPECT_EQ(result.value("data").toObject(), report);

    // Busy while another run holds the service; invalid ids.
    {
        const cv_mivo::ServiceStatsLock held = stats.lockService(user, service, 0);
        ASSERT_TRUE(held.isLocked());
        std::thread([&] {
            QString e;
            EXPECT_FALSE(stats.generate(user, service, "manual", nullptr, &e));
            EXPECT_EQ(e, "mivo.stats.busy");
        }).join();
    }
    EXPECT_FALSE(stats.generate(user, QStringLiteral("bad id"), "manual", nullptr, &error));
    EXPECT_EQ(error, "invalid service");
    EXPECT_FALSE(stats.getLocal(user, QStringLiteral("bad id"), &result, &error));
    EXPECT_EQ(error, "invalid service");
}

} // namespace

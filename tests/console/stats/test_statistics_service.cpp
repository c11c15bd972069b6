// The statistics files and the hand-off of the backfill: the backfill scheduled after a login
// runs later, on the statistics worker, whichever thread asked for it, and not at all without an
// application; the pending listing, the pruning of empty folders, the state file's readers, and
// the local sources of retrieval.
#include "console/stats/statistics_service.h"

#include "common/path_cfg.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/cloud_keys.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/qt_test_app.h"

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

const char* const kBackfillLine = "StatisticsService::backfillPendingStats: attempted";
const char* const kMissingLine = "StatisticsService::uploadStatsIfPending: aligned file missing";

void useDataRoot(const cv_test::TempDir& tmp) {
    ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
    ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
}

bool setMTime(const QString& path, int secsFromNow) {
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    return f.setFileTime(QDateTime::currentDateTime().addSecs(secsFromNow), QFileDevice::FileModificationTime);
}

TEST(StatisticsService, ScheduledBackfillRunsLaterOnTheStatisticsWorker) {
    cv_mivo::StatisticsService& stats = cv_mivo::StatisticsService::instance();
    cv_test::TempDir tmp("cvbackfill");
    ASSERT_NO_FATAL_FAILURE(useDataRoot(tmp));
    // One pending report whose file is gone: each run logs it and counts one entry.
    const QString dir = cv_mivo::MivoPathCfg::instance().statsDir("T1", "S1");
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(cv_test::writeFile((dir + "/meta.json").toStdString(),
                                   R"({"cloudState":"pending","lastRemoteKey":"/cv_mivo/stats/x/stats_S1_250101_120000_1.json"})"));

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
    cv_test::pumpEvents(100);
    ASSERT_TRUE(stats.stopWorker(5000));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(kMissingLine), std::string::npos) << log;
    const std::size_t first = log.find(kBackfillLine);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("attempted 1 pending entries"), std::string::npos) << log;
    // The two hand-offs make one or two runs, never more.
    const std::size_t second = log.find(kBackfillLine, first + 1);
    if (second != std::string::npos)
        EXPECT_EQ(log.find(kBackfillLine, second + 1), std::string::npos) << log;
    // The state stays pending.
    EXPECT_EQ(stats.listPendingStats(cv_mivo::MivoPathCfg::instance().statsRoot()).size(), 1);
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

TEST(StatisticsService, PruneRemovesEmptyServiceFoldersThenEmptyUserFolders) {
    cv_test::TempDir tmp("cvprune");
    const QString root = QString::fromStdString(tmp.path()) + QStringLiteral("/cv_stats");
    for (const char* d : {"u1/s1", "u1/s2", "u2/s3", "u3/s4"})
        ASSERT_TRUE(QDir().mkpath(root + "/" + d));
    ASSERT_TRUE(cv_test::writeFile((root + "/u1/s2/meta.json").toStdString(), "{}"));
    ASSERT_TRUE(cv_test::writeFile((root + "/u3/s4/.dl_1_a.tmp").toStdString(), "x"));   // hidden: not listed
    cv_mivo::StatisticsService& stats = cv_mivo::StatisticsService::instance();
    // u1/s1, u2/s3 and u2; u3/s4 looks empty (hidden files are not listed) but cannot be removed.
    EXPECT_EQ(stats.pruneEmptyStatsDirs(root), 3);
    EXPECT_TRUE(QFileInfo::exists(root + "/u3/s4"));
    EXPECT_FALSE(QFileInfo::exists(root + "/u1/s1"));
    EXPECT_TRUE(QFileInfo::exists(root + "/u1/s2/meta.json"));
    EXPECT_FALSE(QFileInfo::exists(root + "/u2"));
    EXPECT_TRUE(QFileInfo::exists(root));
    EXPECT_EQ(stats.pruneEmptyStatsDirs(root + "/missing"), 0);
    EXPECT_EQ(stats.pruneEmptyStatsDirs(QString()), 0);
}

// Only a plain report name taken from the cloud names a file of the statistics folder.
TEST(StatisticsFiles, ReportNamesFromTheCloudArePlainFileNamesOnly) {
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"/cv_mivo/stats/eval/1/000/000/000/S1/overview/stats_S1_250101_120000_3.json", "stats_S1_250101_120000_3.json"},
        {"http://h:1/cdn/b/stats_S1_250101_120000_3.json?x=1", "stats_S1_250101_120000_3.json"},
        {"http://h/cdn/b/stats%5FS1%5F1.json", "stats_S1_1.json"},
        {"http://h/cdn/b/report.json", ""},
        {"http://h/cdn/b/..%2F..%2Fstats_evil.json", ""},
        {"/k/..%5Cstats_evil.json", ""},
        {"/k/stats_..json", ""},
        {"/k/stats_a.json/", ""},
        {"/k/stats_a.JSON", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cv_mivo::reportFileNameFromCloud(QString::fromLatin1(c.text)).toStdString(), c.name) << c.text;
}

TEST(StatisticsFiles, MetaReadersAndTheNewReportsMeta) {
    cv_test::TempDir tmp("cvmeta");
    const QString dir = QString::fromStdString(tmp.path());
    const QJsonObject meta =
        cv_mivo::buildStatsMeta("S1", 1735700000, 3, "/k/stats_S1_x_3.json", "manual", "880001", "期末考试");
    EXPECT_EQ(QJsonDocument(meta).toJson(QJsonDocument::Compact).toStdString(),
              R"({"cloudState":"pending","evalId":"880001","generatedAt":1735700000,"lastRemoteKey":"/k/stats_S1_x_3.json","lastRemoteUrl":"","seq":3,"serviceId":"S1","serviceName":"期末考试","trigger":"manual"})");
    EXPECT_FALSE(meta.contains("urlRegistered"));

    struct Case {
        const char* content;   // null: no file
        bool reads;
        const char* cloud;
    } cases[] = {
        {nullptr, false, "{}"},
        {"[1,2]", false, "{}"},
        {"{trunc", false, "{}"},
        {R"({"cloudState":"uploaded","lastRemoteUrl":"http://x/y","other":1})", true,
         R"({"lastRemoteUrl":"http://x/y","state":"uploaded"})"},
        {"{}", true, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        const QString path = dir + "/meta.json";
        QFile::remove(path);
        if (c.content)
            ASSERT_TRUE(cv_test::writeFile(path.toStdString(), c.content));
        QJsonObject out{{"untouched", true}};
        EXPECT_EQ(cv_mivo::readJsonObjectFile(path, &out), c.reads);
        if (!c.reads)
            EXPECT_TRUE(out.contains("untouched"));
        EXPECT_EQ(QJsonDocument(cv_mivo::readStatsCloudState(path)).toJson(QJsonDocument::Compact).toStdString(),
                  c.cloud);
    }
    EXPECT_FALSE(cv_mivo::readJsonObjectFile(QString(), nullptr));

    // The state write keeps the other members and sets only what is given.
    QJsonObject m = meta;
    const QString url = QStringLiteral("http://cdn/x");
    cv_mivo::writeStatsMetaState(dir + "/meta.json", m, "pending", &url, nullptr);
    QJsonObject back;
    ASSERT_TRUE(cv_mivo::readJsonObjectFile(dir + "/meta.json", &back));
    EXPECT_EQ(back.value("cloudState").toString(), "pending");
    EXPECT_EQ(back.value("lastRemoteUrl").toString(), url);
    EXPECT_EQ(back.value("lastRemoteKey").toString(), "/k/stats_S1_x_3.json");
    EXPECT_EQ(back.value("trigger").toString(), "manual");
}

// Retrieval from the folder alone: the newest readable report (by modification time) wins over a
// newer broken one; with no report and no cloud copy, pending while a database exists.
TEST(StatisticsService, GetLocalReadsTheNewestReadableReportOrTellsWhatIsLeft) {
    cv_test::TempDir tmp("cvgetlocal");
    ASSERT_NO_FATAL_FAILURE(useDataRoot(tmp));
    cv_mivo::StatisticsService& stats = cv_mivo::StatisticsService::instance();
    const cv_mivo::MivoPathCfg& paths = cv_mivo::MivoPathCfg::instance();
    const QString user = QStringLiteral("T2026001");
    const QString service = QStringLiteral("26121501");
    QJsonObject result;
    QString error;

    EXPECT_FALSE(stats.getLocal(user, service, &result, &error));
    EXPECT_EQ(error, "mivo.stats.notFound");
    const QString archived = paths.archiveServiceDir(user, service);
    ASSERT_TRUE(QDir().mkpath(archived));
    ASSERT_TRUE(cv_test::writeFile((archived + "/service.db").toStdString(), "db"));
    ASSERT_TRUE(stats.getLocal(user, service, &result, &error));
    EXPECT_EQ(result.value("source").toString(), "pending");
    EXPECT_EQ(result.value("hintKey").toString(), "mivo.stats.hintArchiveFirst");
    EXPECT_FALSE(result.value("hint").toString().isEmpty());

    const QString dir = paths.statsDir(user, service);
    ASSERT_TRUE(QDir().mkpath(dir));
    const struct {
        const char* name;
        const char* content;
        int age;
    } files[] = {
        {"stats_26121501_250101_120000_1.json", R"({"seq":1})", -300},
        {"stats_26121501_250101_120100_2.json", R"({"seq":2})", -200},
        {"stats_26121501_250101_120200_3.json", R"({"seq":)", -100},   // the newest, truncated
        {"other.json", R"({"seq":9})", 0},
    };
    for (const auto& f : files) {
        ASSERT_TRUE(cv_test::writeFile((dir + "/" + f.name).toStdString(), f.content));
        ASSERT_TRUE(setMTime(dir + "/" + f.name, f.age));
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(stats.getLocal(user, service, &result, &error));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, (QJsonObject{{"source", "local"}, {"data", QJsonObject{{"seq", 2}}}}));
    EXPECT_EQ(log.find("W_LocalCorrupt"), std::string::npos) << log;

    EXPECT_FALSE(stats.getLocal(user, QStringLiteral("bad id"), &result, &error));
    EXPECT_EQ(error, "invalid service");
    EXPECT_TRUE(result.isEmpty());
}

} // namespace

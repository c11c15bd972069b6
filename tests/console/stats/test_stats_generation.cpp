// The statistics of the demo service against the simulated platform and its Upyun cloud: a
// generation writes seq.dat, the report and meta.json, uploads the report under its key and
// registers it; each outcome of the upload and registration with its state, log line and next
// backfill; the refusals; a newer report's state never overwritten by an older upload; the
// backfill on the statistics worker leaves the main thread free; retrieval from the cloud copy
// keeps every name inside the statistics folder.
#include "console/app/config/cloud_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_keys.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/server_api_client.h"
#include "console/service/exam_service.h"
#include "console/stats/statistics_service.h"

#include "tests/console/cloud/cloud_test_support.h"
#include "tests/console/service/service_test_support.h"
#include "tests/support/qt_test_helpers.h"
#include "tests/support/qt_test_app.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using cloud_test::json;
using cv_mivo::MivoPathCfg;
using cv_mivo::StatisticsService;

const QString kS1 = QStringLiteral("S2026001");
const QString kS2 = QStringLiteral("S2026002");
const QString kS3 = QStringLiteral("S2026003");

using cv_test::s;

QJsonObject readJson(const QString& path) {
    QJsonObject o;
    cv_mivo::readJsonObjectFile(path, &o);
    return o;
}

class StatsGenerationTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
        RunningServiceTest::SetUp();
        if (HasFatalFailure()) return;
        cloud_test::initHttp();
        sim = std::make_unique<cloud_test::SimHost>();
        ASSERT_TRUE(sim->started);
        cv_mivo::ServerConfig::instance().setBaseUrl(QString::fromStdString(sim->base()));
        const std::string session =
            sim->control("POST", "/__sim/sessions", {{"userCode", "T2026001"}})["sessionId"].get<std::string>();
        cv_mivo::ServerApiClient::instance().setSessionId(QString::fromStdString(session));
        if (initCloud)
            ASSERT_TRUE(cv_cloud::CloudService::instance().initialize(sim->upyunConfig()));
    }
    void TearDown() override {
        StatisticsService::instance().stopWorker(5000);
        StatisticsService::instance().setMillisClock(nullptr);
        cv_mivo::ServerApiClient::instance().setSessionId(QString());
        cv_mivo::ServerConfig::instance().setBaseUrl(QString());
        RunningServiceTest::TearDown();
        sim.reset();
    }

    void submitted(const QString& code, const QString& paperId = QStringLiteral("5001")) {
        ASSERT_NO_FATAL_FAILURE(start(code));
        ASSERT_TRUE(cv_mivo::ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), code));
        ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper_id = ? WHERE student_code = ?", {paperId, code}));
    }

    QString dir() { return MivoPathCfg::instance().statsDir(svc.userCode(), svc.serviceId()); }
    QString metaPath() { return MivoPathCfg::instance().statsMetaPath(svc.userCode(), svc.serviceId()); }
    QJsonObject meta() { return readJson(metaPath()); }
    QStringList reports() { return QDir(dir()).entryList({"stats_*.json"}, QDir::Files, QDir::Name); }

    struct Run {
        bool ok = false;
        QJsonObject result;
        std::string error;
        std::string log;
    };
    Run generate(const char* trigger = "manual") {
        Run r;
        QString e;
        cloud_test::LogCapture capture;
        r.ok = StatisticsService::instance().generate(svc.userCode(), svc.serviceId(), QString::fromLatin1(trigger),
                                                      &r.result, &e);
        r.log = capture.take();
        r.error = s(e);
        return r;
    }
    std::string backfill() {
        cloud_test::LogCapture capture;
        StatisticsService::instance().backfillPendingStats();
        return capture.take();
    }
    // The registrations the platform received, as name -> value.
    std::vector<std::map<std::string, std::string>> registrations() {
        std::vector<std::map<std::string, std::string>> out;
        for (const json& e : sim->journal("?path=%2FexamReport%2FregisterFile")) {
            std::map<std::string, std::string> m;
            for (const json& f : e.value("form", json::array()))
                m[f["name"].get<std::string>()] = f["value"].get<std::string>();
            m["replyStatus"] = std::to_string(e.value("status", 0));
            out.push_back(m);
        }
        return out;
    }
    int uploads() {
        int n = 0;
        for (const json& e : sim->journal())
            if (e.value("path", "").rfind("/upyun/cv-sim-bucket", 0) == 0)
                ++n;
        return n;
    }
    std::string stored(const QString& url) {
        const std::string prefix = sim->base() + "/cdn/cv-sim-bucket";
        EXPECT_EQ(s(url).rfind(prefix, 0), 0u) << s(url);
        return cv_test::readFile(sim->storedPath(s(url).substr(prefix.size())));
    }

    bool initCloud = true;
    std::unique_ptr<cloud_test::SimHost> sim;
};

TEST_F(StatsGenerationTest, AGenerationWritesItsFilesUploadsAndRegistersTheReport) {
    ASSERT_NO_FATAL_FAILURE(submitted(kS1));
    ASSERT_NO_FATAL_FAILURE(submitted(kS2));
    const Run r = generate();
    ASSERT_TRUE(r.ok) << r.error << r.log;

    // The report: the top-level members over the builders' content.
    for (const char* key : {"schemaVersion", "serviceId", "serviceName", "examInfo", "userCode", "trigger",
                            "generatedAt", "summary", "questionInfo", "studentList", "knowledgeList", "warnings", "cloud"})
        EXPECT_TRUE(r.result.contains(QLatin1String(key))) << key;
    EXPECT_EQ(r.result.value("schemaVersion").toInt(), 1);
    EXPECT_EQ(r.result.value("trigger").toString(), "manual");
    EXPECT_EQ(r.result.value("serviceId").toString(), svc.serviceId());
    EXPECT_EQ(r.result.value("studentList").toArray().size(), 2);
    EXPECT_TRUE(r.result.value("examInfo").isObject());
    EXPECT_FALSE(r.result.value("questionInfo").toObject().isEmpty());

    // seq.dat, the report file (exactly the result without "cloud"), meta.json.
    const int64_t at = static_cast<int64_t>(r.result.value("generatedAt").toDouble());
    const QString name = cv_mivo::CloudKeys::statsFileName(svc.serviceId(), at, 1);
    EXPECT_EQ(cv_test::readFile(s(dir() + "/seq.dat")), "1");
    ASSERT_EQ(reports(), QStringList{name});
    QJsonObject withoutCloud = r.result;
    withoutCloud.remove("cloud");
    const std::string fileBytes = cv_test::readFile(s(dir() + "/" + name));
    EXPECT_EQ(fileBytes, QJsonDocument(withoutCloud).toJson(QJsonDocument::Compact).toStdString());
    const QJsonObject m = meta();
    const QString key = m.value("lastRemoteKey").toString();
    EXPECT_TRUE(key.startsWith("/cv_mivo/stats/eval/880001/")) << s(key);
    EXPECT_TRUE(key.endsWith("/" + svc.serviceId() + "/overview/" + name)) << s(key);
    EXPECT_EQ(m.value("cloudState").toString(), "uploaded");
    EXPECT_EQ(m.value("urlRegistered"), QJsonValue(true));
    EXPECT_EQ(m.value("trigger").toString(), "manual");
    EXPECT_EQ(m.value("evalId").toString(), "880001");
    EXPECT_EQ(m.value("seq").toInt(), 1);
    EXPECT_FALSE(m.value("serviceName").toString().isEmpty());
    EXPECT_EQ(m.value("serviceName"), r.result.value("serviceName")) << "kept for the list of finished services";
    EXPECT_EQ(r.result.value("cloud").toObject(), cv_mivo::readStatsCloudState(metaPath()));

    // Stored under the key, registered with the key as its path.
    EXPECT_EQ(stored(m.value("lastRemoteUrl").toString()), fileBytes);
    const auto regs = registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].at("fileType"), "9");
    EXPECT_EQ(regs[0].at("path"), s(key));
    EXPECT_EQ(regs[0].at("evalId"), "880001");
    EXPECT_EQ(regs[0].at("examId"), s(svc.serviceId()));

    // Retrieval answers the newest local report as stored.
    QJsonObject got;
    QString e;
    ASSERT_TRUE(StatisticsService::instance().getLocal(svc.userCode(), svc.serviceId(), &got, &e));
    EXPECT_EQ(got, (QJsonObject{{"source", "local"}, {"data", withoutCloud}}));

    // A second report in the same second gets the next number.
    const Run again = generate("finish");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(reports().size(), 2);
    EXPECT_EQ(cv_test::readFile(s(dir() + "/seq.dat")), "2");
    EXPECT_EQ(meta().value("trigger").toString(), "finish");
}

// Each outcome of the upload and the registration: the state written, the warning, and what the
// next backfill (faults gone) makes of it.
TEST_F(StatsGenerationTest, EveryUploadOutcomeRecordsItsStateAndTheBackfillRetriesOnlyPending) {
    ASSERT_NO_FATAL_FAILURE(submitted(kS1));
    struct Case {
        const char* title;
        json fault;                 // null: none
        const char* state;
        const char* registered;     // "true", "false" or "" (absent)
        bool urlSet;
        const char* logLine;
        const char* afterBackfill;
        int registrationsAfter;     // registrations in total once the backfill ran
    } cases[] = {
        {"upload refused", {{"path", "/upyun/*"}, {"status", 500}}, "pending", "", false,
         "StatisticsService: upload failed", "uploaded", 1},
        {"registration ok", nullptr, "uploaded", "true", true, nullptr, "uploaded", 1},
        {"registration 404", {{"path", "/examReport/registerFile"}, {"status", 404}}, "uploaded", "false", true,
         "StatisticsService: registerFile unsupported by server (httpStatus= 404 ), stats marked uploaded, retry stopped",
         "uploaded", 1},
        {"registration 501", {{"path", "/examReport/registerFile"}, {"status", 501}}, "uploaded", "false", true,
         "registerFile unsupported by server (httpStatus= 501", "uploaded", 1},
        {"registration 500", {{"path", "/examReport/registerFile"}, {"status", 500}}, "pending", "", true,
         "StatisticsService: registerFile failed", "uploaded", 2},
        {"platform refuses", {{"path", "/examReport/registerFile"}, {"reply", "nonJson"}}, "pending", "", true,
         "StatisticsService: registerFile failed", "uploaded", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        sim->control("POST", "/__sim/reset");
        const std::string session =
            sim->control("POST", "/__sim/sessions", {{"userCode", "T2026001"}})["sessionId"].get<std::string>();
        cv_mivo::ServerApiClient::instance().setSessionId(QString::fromStdString(session));
        if (!c.fault.is_null())
            sim->fault(c.fault);
        const Run r = generate();
        ASSERT_TRUE(r.ok) << r.error << r.log;
        const QJsonObject m = meta();
        EXPECT_EQ(s(m.value("cloudState").toString()), c.state);
        EXPECT_EQ(r.result.value("cloud").toObject().value("state").toString(), m.value("cloudState").toString());
        if (*c.registered)
            EXPECT_EQ(m.value("urlRegistered").toBool(), std::string(c.registered) == "true");
        else
            EXPECT_FALSE(m.contains("urlRegistered"));
        EXPECT_EQ(!m.value("lastRemoteUrl").toString().isEmpty(), c.urlSet);
        if (c.logLine)
            EXPECT_NE(r.log.find(c.logLine), std::string::npos) << r.log;

        const std::string log = backfill();
        const QJsonObject after = meta();
        EXPECT_EQ(s(after.value("cloudState").toString()), c.afterBackfill) << log;
        EXPECT_EQ(static_cast<int>(registrations().size()), c.registrationsAfter) << log;
        if (std::string(c.state) == "pending") {
            EXPECT_NE(log.find("attempted 1 pending entries"), std::string::npos) << log;
            EXPECT_EQ(after.value("urlRegistered"), QJsonValue(true));
            EXPECT_EQ(stored(after.value("lastRemoteUrl").toString()),
                      cv_test::readFile(s(dir() + "/" + reports().last())));
        } else {
            EXPECT_EQ(log.find("attempted"), std::string::npos) << "nothing pending: " << log;
        }
    }
}

// Refusals and the skipped case touch no file; the warnings and analysis texts of a report.
TEST_F(StatsGenerationTest, RefusalsSkippedCaseAndWarnings) {
    Run r = generate();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, (QJsonObject{{"skipped", true}, {"reason", "noStartedStudents"}}));
    EXPECT_NE(r.log.find("StatisticsService::generate: skipped (noStartedStudents)"), std::string::npos);
    EXPECT_FALSE(QFileInfo::exists(dir()));

    ASSERT_NO_FATAL_FAILURE(submitted(kS1));
    ASSERT_NO_FATAL_FAILURE(submitted(kS2, QStringLiteral("5002")));
    struct Refusal {
        const char* trigger;
        const char* error;
        const char* log;
    } refusals[] = {
        {"manual", "mivo.stats.multiPaper", "StatisticsService::generate: multi paper detected"},
        {"archiveRetry", "mivo.stats.notFound", "StatisticsService::generate: archiveRetry db missing"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.trigger);
        r = generate(c.trigger);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.result.isEmpty());
        EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
        EXPECT_FALSE(QFileInfo::exists(dir())) << "no file, no sequence number";
    }
    QString e;
    EXPECT_FALSE(StatisticsService::instance().generate(svc.userCode(), "bad id", "manual", nullptr, &e));
    EXPECT_EQ(e, "invalid service");

    // One paper id again; a submitted roster student without a paper row, twice.
    ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper_id = '5001'", {}));
    ASSERT_TRUE(svc.setExamState(kS3, 2));
    ASSERT_TRUE(svc.setExamState(QStringLiteral("S2026004"), 2));
    for (const QVariantList& q : svc.rows("SELECT question_id, json_str FROM question")) {
        QJsonObject o = QJsonDocument::fromJson(q[1].toString().toUtf8()).object();
        o.insert("analysis", "why it is so");
        ASSERT_TRUE(svc.exec("UPDATE question SET json_str = ? WHERE question_id = ?",
                             {QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)), q[0]}));
    }
    r = generate();
    ASSERT_TRUE(r.ok) << r.error << r.log;
    const QJsonArray warnings = r.result.value("warnings").toArray();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), QJsonValue("W_RosterMissing")), 1) << s(QString(QJsonDocument(warnings).toJson()));
    EXPECT_NE(r.log.find("StatisticsService::generate: analysis populated for"), std::string::npos) << r.log;
    EXPECT_NE(QJsonDocument(r.result.value("questionInfo").toObject()).toJson().indexOf("why it is so"), -1)
        << r.log;

    // No pass line and exam information that is not an object: the warning, examInfo null, no
    // evalId and the key in the date tree.
    ASSERT_TRUE(svc.exec("UPDATE service_config SET passing_score = NULL", {}));
    ASSERT_TRUE(svc.exec("UPDATE service_info SET other_info = 'not an object'", {}));
    r = generate();
    ASSERT_TRUE(r.ok) << r.error << r.log;
    EXPECT_TRUE(r.result.value("warnings").toArray().contains(QJsonValue("W_PassLineMissing")));
    EXPECT_TRUE(r.result.value("examInfo").isNull());
    EXPECT_EQ(meta().value("evalId").toString(), "");
    EXPECT_TRUE(meta().value("lastRemoteKey").toString().startsWith("/cv_mivo/stats/date/"))
        << s(meta().value("lastRemoteKey").toString());
    EXPECT_EQ(meta().value("cloudState").toString(), "uploaded");
    EXPECT_EQ(registrations().back().count("evalId"), 0u) << "no eval id sent";
}

// The local storage backend: "local" at once, nothing sent, later backfills ignore the report.
TEST_F(StatsGenerationTest, TheLocalBackendMarksTheReportLocal) {
    ASSERT_NO_FATAL_FAILURE(submitted(kS1));
    ASSERT_TRUE(cv_cloud::CloudService::instance().initialize(
        cv_cloud::CloudConfig::fromJson(QJsonObject{{"type", "local"}})));
    const Run r = generate();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(meta().value("cloudState").toString(), "local");
    EXPECT_EQ(r.result.value("cloud").toObject().value("state").toString(), "local");
    EXPECT_EQ(backfill().find("attempted"), std::string::npos);
    EXPECT_EQ(uploads(), 0);
    EXPECT_TRUE(registrations().empty());
}

// The upload after a generation runs outside the lock; a newer report written meanwhile keeps its
// own state, and the next backfill uploads the newer report.
TEST_F(StatsGenerationTest, ANewerReportsStateIsNeverOverwrittenByAnOlderUpload) {
    ASSERT_NO_FATAL_FAILURE(submitted(kS1));
    sim->fault({{"path", "/examReport/registerFile"}, {"delayMs", 3000}});
    sim->fault({{"path", "/examReport/registerFile"}, {"status", 500}});
    auto run = [this](QString* error) {
        QJsonObject result;
        return StatisticsService::instance().generate(svc.userCode(), svc.serviceId(), "manual", &result, error);
    };
    cloud_test::LogCapture capture;
    QString firstError, secondError;
    bool firstOk = false;
    std::thread first([&] { firstOk = run(&firstError); });
    // Once the platform has the first report's registration (journalled on arrival, answered
    // 3 s later), the second generation runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (registrations().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool secondOk = run(&secondError);
    first.join();
    const std::string log = capture.take();
    ASSERT_TRUE(firstOk && secondOk) << s(firstError) << s(secondError) << log;
    EXPECT_EQ(cv_test::countOf(log, "StatisticsService::uploadOne: meta.json names a newer report, state not written"), 1)
        << log;
    const QStringList names = reports();
    ASSERT_EQ(names.size(), 2);
    QJsonObject m = meta();
    EXPECT_EQ(m.value("seq").toInt(), 2);
    EXPECT_EQ(m.value("cloudState").toString(), "pending");
    EXPECT_TRUE(m.value("lastRemoteKey").toString().endsWith(names.last())) << s(m.value("lastRemoteKey").toString());

    backfill();
    m = meta();
    EXPECT_EQ(m.value("cloudState").toString(), "uploaded");
    const auto regs = registrations();
    ASSERT_EQ(regs.size(), 3u);
    EXPECT_EQ(regs.back().at("path"), s(m.value("lastRemoteKey").toString()));
}

// A report left pending (cloud not yet set up) is uploaded by the backfill of the next login, on
// the statistics worker: a 50 ms timer of the main thread keeps firing meanwhile.
class StatsBeforeCloudTest : public StatsGenerationTest {
protected:
    StatsBeforeCloudTest() { initCloud = false; }
};

TEST_F(StatsBeforeCloudTest, PendingUntilTheCloudIsSetUpThenTheBackfillLeavesTheMainThreadFree) {
    cloud_test::ensureApp();
    ASSERT_NO_FATAL_FAILURE(submitted(kS1));
    const Run r = generate("finish");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(meta().value("cloudState").toString(), "pending");
    EXPECT_TRUE(meta().value("lastRemoteUrl").toString().isEmpty());
    EXPECT_TRUE(registrations().empty());

    ASSERT_TRUE(cv_cloud::CloudService::instance().initialize(sim->upyunConfig()));
    sim->fault({{"path", "/examReport/registerFile"}, {"delayMs", 1000}});
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    QElapsedTimer clock;
    clock.start();
    StatisticsService::instance().scheduleBackfill();
    while (meta().value("cloudState").toString() == "pending" && clock.elapsed() < 8000)
        cv_test::pumpEvents(20);
    const qint64 elapsed = clock.elapsed();
    timer.stop();
    ASSERT_EQ(meta().value("cloudState").toString(), "uploaded");
    EXPECT_GE(elapsed, 900);
    EXPECT_GE(ticks, static_cast<int>(elapsed / 50) / 2) << "ticks=" << ticks << " elapsed=" << elapsed;
    EXPECT_EQ(registrations().size(), 1u);
    EXPECT_TRUE(StatisticsService::instance().stopWorker(5000));
}

// Quitting while the worker uploads: no further pending report starts, the running one is waited
// for (and a short wait reports it still busy, the thread left running).
TEST_F(StatsBeforeCloudTest, AtQuitNoFurtherEntryStartsAndTheRunningOneIsWaitedFor) {
    ASSERT_NO_FATAL_FAILURE(submitted(kS1));
    ASSERT_TRUE(generate().ok);
    // A second pending service, listed after the first.
    const QString other = MivoPathCfg::instance().statsDir(svc.userCode(), "26129999");
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(QFile::copy(dir() + "/" + reports().first(), other + "/stats_26129999_250101_120000_1.json"));
    ASSERT_TRUE(cv_test::writeFile(s(other + "/meta.json"),
                                   json{{"cloudState", "pending"},
                                        {"lastRemoteKey", "/cv_mivo/stats/x/stats_26129999_250101_120000_1.json"}}
                                       .dump()));
    ASSERT_TRUE(cv_cloud::CloudService::instance().initialize(sim->upyunConfig()));
    sim->fault({{"path", "/examReport/registerFile"}, {"delayMs", 3000}});

    StatisticsService& stats = StatisticsService::instance();
    stats.backfillTimerSlot();
    for (int i = 0; i < 300 && uploads() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(uploads(), 1);
    EXPECT_FALSE(stats.stopWorker(100)) << "still registering the first report";
    EXPECT_TRUE(stats.stopWorker(5000));
    EXPECT_EQ(meta().value("cloudState").toString(), "uploaded");
    EXPECT_EQ(readJson(other + "/meta.json").value("cloudState").toString(), "pending");
    EXPECT_EQ(uploads(), 1) << "the second entry never started";
    EXPECT_EQ(registrations().size(), 1u);
}

// Retrieval from the cloud copy named by meta.json: saved inside the folder under its own name or
// the fallback name, never elsewhere; other schemes fetch nothing; fetch failures; downloads
// started in one millisecond.
TEST_F(StatsGenerationTest, CloudCopyRetrievalStaysInsideTheStatisticsFolder) {
    StatisticsService& stats = StatisticsService::instance();
    const std::string report = R"({"schemaVersion":1,"generatedAt":1735700000,"serviceId":"26121501"})";
    ASSERT_TRUE(QDir().mkpath(dir()));
    const std::string cdn = sim->base() + "/cdn/cv-sim-bucket";
    auto put = [&](const std::string& key, const std::string& bytes) {
        const std::string path = sim->storedPath(key);
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
        ASSERT_TRUE(cv_test::writeFile(path, bytes));
    };
    put("/r/stats_26121501_250101_120000_3.json", report);
    put("/r/report.json", report);
    put("/r/..%2F..%2Fstats_evil.json", report);
    ASSERT_TRUE(sim->client->Put("/__sim/materials/note.txt", "plain text, not a report", "text/plain"));
    const QString fallback = cv_mivo::CloudKeys::statsFileName(svc.serviceId(), 1735700000, 0);
    struct Case {
        const char* title;
        std::string url;
        bool ok;
        const char* savedAs;   // in the folder; null: nothing saved
    } cases[] = {
        {"own name", cdn + "/r/stats_26121501_250101_120000_3.json", true, "stats_26121501_250101_120000_3.json"},
        {"other name", cdn + "/r/report.json", true, nullptr},
        {"traversing name", cdn + "/r/..%252F..%252Fstats_evil.json", true, nullptr},
        {"missing object", cdn + "/r/none.json", false, nullptr},
        {"not JSON", sim->base() + "/materials/note.txt", false, nullptr},
        {"file scheme", "file:///etc/hostname", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        for (const QString& f : reports())
            QFile::remove(dir() + "/" + f);
        ASSERT_TRUE(cv_test::writeFile(s(metaPath()), json{{"cloudState", "uploaded"}, {"lastRemoteUrl", c.url}}.dump()));
        const size_t before = sim->journal().size();
        QJsonObject result;
        QString e;
        EXPECT_EQ(stats.getLocal(svc.userCode(), svc.serviceId(), &result, &e), c.ok) << s(e);
        const QStringList now = QDir(dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        if (c.ok) {
            EXPECT_EQ(result.value("source").toString(), "cloud");
            EXPECT_EQ(result.value("data").toObject().value("generatedAt").toInt(), 1735700000);
            EXPECT_EQ(reports(), QStringList{c.savedAs ? QString::fromLatin1(c.savedAs) : fallback});
            QJsonObject again;
            ASSERT_TRUE(stats.getLocal(svc.userCode(), svc.serviceId(), &again, &e));
            EXPECT_EQ(again.value("source").toString(), "local");
        } else {
            EXPECT_EQ(e, "mivo.stats.cloudFetchFailed");
            EXPECT_TRUE(reports().isEmpty());
        }
        if (std::string(c.title) == "file scheme")
            EXPECT_EQ(sim->journal().size(), before) << "no request";
        for (const QString& f : now)
            EXPECT_FALSE(f.startsWith(".dl_")) << s(f);
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(dir()).filePath("../stats_evil.json")));
    EXPECT_FALSE(QFileInfo::exists(QDir(dir()).filePath("../../stats_evil.json")));

    // Four retrievals at once, all in the same millisecond.
    stats.setMillisClock([] { return int64_t(1700000000000); });
    sim->fault({{"path", "/cdn/*"}, {"delayMs", 200}, {"times", 4}});
    for (const QString& f : reports())
        QFile::remove(dir() + "/" + f);
    ASSERT_TRUE(cv_test::writeFile(s(metaPath()),
                                   json{{"cloudState", "uploaded"}, {"lastRemoteUrl", cases[0].url}}.dump()));
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            QJsonObject result;
            QString e;
            return stats.getLocal(svc.userCode(), svc.serviceId(), &result, &e) &&
                   result.value("data").toObject().value("generatedAt").toInt() == 1735700000;
        }));
    for (auto& f : runs)
        EXPECT_TRUE(f.get());
    for (const QString& f : QDir(dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(f.startsWith(".dl_")) << s(f);
}

// A pending meta.json whose key names a file outside the folder: nothing is read or uploaded.
TEST_F(StatsGenerationTest, APendingKeyThatLeavesTheFolderIsNeverUploaded) {
    ASSERT_TRUE(QDir().mkpath(dir()));
    const QString outside = QDir(dir()).filePath("../stats_outside.json");
    ASSERT_TRUE(cv_test::writeFile(s(outside), "{}"));
    for (const char* key : {"/cv_mivo/stats/x/..%2Fstats_outside.json", "/cv_mivo/stats/x/..",
                            "/cv_mivo/stats/x/stats_none_1.json"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(cv_test::writeFile(s(metaPath()), json{{"cloudState", "pending"}, {"lastRemoteKey", key}}.dump()));
        const std::string log = backfill();
        EXPECT_NE(log.find("StatisticsService::uploadStatsIfPending: aligned file missing"), std::string::npos) << log;
        EXPECT_EQ(meta().value("cloudState").toString(), "pending");
    }
    EXPECT_EQ(uploads(), 0);
    EXPECT_TRUE(registrations().empty());
}

} // namespace

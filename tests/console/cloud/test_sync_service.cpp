// The exam sync against the simulated platform into a real service.db: the demo exam, the exam
// check, the sync records of each exam source, failures before and inside the transaction, the
// population of each column, and the error texts.

#include "tests/console/cloud/platform_test_support.h"
#include "tests/console/db/db_test_support.h"

#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/mivo_message_texts.h"
#include "console/cloud/exam_population.h"
#include "console/cloud/material_urls.h"
#include "console/cloud/sync_service.h"
#include "console/db/service_db_schema.h"
#include "console/httpsvr/static_file_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using namespace cloudtest;
using cv_mivo::DbManager;
using cv_mivo::MivoPathCfg;
using cv_mivo::ServerApiResult;
using cv_mivo::SyncFailureKind;
using cv_mivo::SyncService;

namespace {

const char kSyncUser[] = "T2026001";
const char kDemo[] = "26121501";

QString tr(const char* key) { return cv_common_qt::MsgCatalog::translate(QString::fromLatin1(key)); }

void registerTextsOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    cv_mivo::registerMivoMessageTexts();
}

} // namespace

class SyncTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        dbtest::initTestKeys();
        registerTextsOnce();
        SyncService::instance().reset();
    }
    void TearDown() override {
        for (const QString& n : db().connectionNames()) db().forceClose(n);
        CloudSimTest::TearDown();
    }

    static DbManager& db() { return DbManager::instance(); }

    // The service's folder and a new service.db, registered as the service creation does.
    QString createService(const std::string& serviceId) {
        const QString sid = q(serviceId);
        EXPECT_TRUE(QDir().mkpath(MivoPathCfg::instance().serviceDir(kSyncUser, sid)));
        const QString name = cv_mivo::serviceConnectionName(kSyncUser, sid);
        EXPECT_TRUE(db().registerConnection(name, MivoPathCfg::instance().serviceDbPath(kSyncUser, sid),
                                            cv_mivo::serviceDbSchema(), true))
            << s(db().lastError());
        return name;
    }

    // Serves `doc` for the exam id.
    void serveExam(const std::string& id, const json& doc) {
        auto r = client->Post(("/__sim/exams/" + id).c_str(), doc.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(json::parse(r->body)["code"], "0") << r->body;
    }
    json demoDocument() { return control("GET", std::string("/__sim/exams/") + kDemo); }

    bool sync(const std::string& serviceId, int examFrom, QString* error) {
        bool ok = false;
        onThread([&] { ok = SyncService::instance().syncExam(kSyncUser, q(serviceId), examFrom, error); });
        return ok;
    }

    QList<QVariantList> rows(const QString& conn, const QString& sql) {
        QList<QVariantList> out;
        for (const QVariant& r : db().query(conn, sql)) out << r.toList();
        return out;
    }
    QVariant scalar(const QString& conn, const QString& sql) {
        const auto r = rows(conn, sql);
        return r.isEmpty() ? QVariant() : r.first().value(0);
    }
    int count(const QString& conn, const char* table) {
        return scalar(conn, QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toInt();
    }
    std::vector<std::string> journalPaths() {
        std::vector<std::string> out;
        for (const json& e : journal()) {
            const std::string p = e["path"];
            if (p.rfind("/materials/", 0) != 0) out.push_back(p);
        }
        return out;
    }
};

TEST_F(SyncTest, DemoExamFillsTheServiceDatabaseInOneTransaction) {
    const QString conn = createService(kDemo);
    // Rows of an earlier life of the file: the sync empties every table first.
    for (const char* sql :
         {"INSERT INTO answer_static (student_code, question_id, question_type, create_secs, update_secs) VALUES ('x','q',1,0,0)",
          "INSERT INTO answer_dynamic (student_code, question_id, question_type, create_secs, update_secs) VALUES ('x','q',1,0,0)",
          "INSERT INTO student_paper (student_code, paper_id, create_secs, update_secs) VALUES ('x','p',0,0)",
          "INSERT INTO upload_task (task_id, student_code, kind, payload, create_secs, update_secs) VALUES ('t','x','paper','',0,0)",
          "INSERT INTO monitor_log (log_id, student_code, create_secs) VALUES ('l','x',0)"}) {
        ASSERT_TRUE(db().execute(conn, QString::fromUtf8(sql))) << sql;
    }
    const json doc = demoDocument();
    QString error;
    ASSERT_TRUE(sync(kDemo, 1, &error)) << s(error);
    EXPECT_TRUE(error.isEmpty());

    for (const char* table : {"answer_static", "answer_dynamic", "student_paper", "upload_task", "monitor_log"})
        EXPECT_EQ(count(conn, table), 0) << table;
    EXPECT_EQ(count(conn, "service_info"), 1);
    EXPECT_EQ(count(conn, "service_config"), 1);
    EXPECT_EQ(count(conn, "class"), 1);
    EXPECT_EQ(count(conn, "paper"), 1);
    EXPECT_EQ(count(conn, "question"), static_cast<int>(doc["questionList"].size()));
    EXPECT_EQ(count(conn, "student_base"), 4);
    EXPECT_EQ(count(conn, "student_state"), 4);
    // The office document, the picture, the page package and two photos.
    EXPECT_EQ(count(conn, "material_url_map"), 5);

    const auto info = rows(conn, "SELECT name, state, cloud_class, other_info FROM service_info");
    EXPECT_EQ(s(info[0][0].toString()), "信息技术期末演示考试");
    EXPECT_EQ(info[0][1].toInt(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(info[0][2].toString().toUtf8()).object(),
              QJsonDocument::fromJson(QByteArray::fromStdString(doc["cloudClass"].dump())).object());
    const QJsonObject other = QJsonDocument::fromJson(info[0][3].toString().toUtf8()).object();
    EXPECT_EQ(other.size(), 25);
    EXPECT_EQ(other.value("examId").toInt(), 26121501);
    EXPECT_EQ(s(other.value("paperTitle").toString()), "信息技术期末演示卷");
    EXPECT_TRUE(other.value("checkId").isNull());
    const auto config = rows(conn, "SELECT exam_from, paper_id, passing_score, duration_seconds, manual_type, "
                                   "schema_version, show_analysis FROM service_config");
    EXPECT_EQ(config[0][0].toInt(), 1);
    EXPECT_EQ(s(config[0][1].toString()), "5001");
    EXPECT_DOUBLE_EQ(config[0][2].toDouble(), 60);
    EXPECT_EQ(config[0][3].toInt(), 3600);
    EXPECT_EQ(config[0][4].toInt(), 1);
    EXPECT_EQ(config[0][5].toInt(), 1);
    EXPECT_EQ(config[0][6].toInt(), 1);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM student_state WHERE remaining = 3600 AND exam_state = 0").toInt(), 4);
    EXPECT_EQ(s(scalar(conn, "SELECT password FROM student_base WHERE student_code = 'S2026001'").toString()), "lm2026");
    EXPECT_TRUE(scalar(conn, "SELECT photo FROM student_base WHERE student_code = 'S2026003'").isNull());

    // Texts and photos name the console's material URLs, in the placeholder form.
    const std::string placeholder = MivoPathCfg::kMaterialPlaceholderBase;
    const std::string question = s(scalar(conn, "SELECT json_str FROM question WHERE question_id = '900601'").toString());
    EXPECT_NE(question.find(placeholder + "/urlfile/" + kDemo + "/"), std::string::npos) << question;
    EXPECT_EQ(question.find(base()), std::string::npos) << question;
    const std::string photo = s(scalar(conn, "SELECT photo FROM student_base WHERE student_code = 'S2026001'").toString());
    EXPECT_EQ(photo.rfind(placeholder + "/urlfile/" + kDemo + "/", 0), 0u) << photo;

    // The console serves every mirrored file, byte for byte what the platform had.
    const cv_httpsvr::StaticFileController files(MivoPathCfg::instance().staticRoot());
    for (const QVariantList& r : rows(conn, "SELECT local_url, remote_url FROM material_url_map")) {
        const std::string local = s(r[0].toString());
        const std::string remote = s(r[1].toString());
        SCOPED_TRACE(local);
        ASSERT_EQ(local.rfind(placeholder, 0), 0u);
        cv_httpsvr::RawRequest req;
        req.method = "GET";
        req.path = local.substr(placeholder.size());
        cv_httpsvr::RawResponse res;
        files.service(req, res);
        EXPECT_EQ(res.status, 200);
        const std::string name = remote.substr(remote.rfind('/') + 1);
        EXPECT_EQ(res.body, cv_test::readFile(cv_test::sourceDir() + "/tools/central-sim/fixtures/materials/" + name));
    }

    const cv_mivo::SyncOutcome& o = SyncService::instance().outcome();
    EXPECT_EQ(s(o.examName), "信息技术期末演示考试");
    EXPECT_EQ(s(o.classNames), "高一(1)班");
    EXPECT_EQ(o.showAnalysis, 1);
    EXPECT_EQ(o.showResult, 1);
    EXPECT_TRUE(o.hasPassingScore);
    EXPECT_DOUBLE_EQ(o.passingScore, 60);
    EXPECT_TRUE(o.hasTotalScore);
    EXPECT_DOUBLE_EQ(o.totalScore, 100);
    EXPECT_EQ(o.classCount, 1);
    EXPECT_EQ(o.studentCount, 4);
    EXPECT_EQ(o.paperCount, 1);
    EXPECT_EQ(o.questionCount, static_cast<int>(doc["questionList"].size()));
    EXPECT_TRUE(o.warnings.isEmpty());
    EXPECT_FALSE(o.emptyRoster);
    EXPECT_EQ(o.failureKind, SyncFailureKind::None);

    // Daily exams are reported with a sync record of status 3.
    EXPECT_EQ(journalPaths(), (std::vector<std::string>{"/examination/syncData", "/syncRecord/saveSyncRecord"}));
    const json record = json::parse(calls("/syncRecord/saveSyncRecord")[0]["body"].get<std::string>());
    EXPECT_EQ(record["status"], 3);
    EXPECT_EQ(record["examId"], 26121501);
    EXPECT_EQ(record["info"], s(tr("mivo.service.create.syncRecordInfoOk").arg("1", "4", QString::number(o.questionCount))));
    EXPECT_EQ(record["startTime"].get<std::string>().size(), 19u);
}

TEST_F(SyncTest, ExamCheckTakesTheCheckListAndReportsTheTeacherRecord) {
    json doc = demoDocument();
    doc["checkStudentList"] = json::array({doc["studentList"][2], doc["studentList"][3]});
    doc["studentList"] = json::array();
    serveExam("7021", doc);
    const QString conn = createService("7021");
    QString error;
    ASSERT_TRUE(sync("7021", 21, &error)) << s(error);
    EXPECT_EQ(journalPaths(), (std::vector<std::string>{"/examination/syncExamCheckData",
                                                        "/syncRecord/saveTeacherSyncRecord",
                                                        "/examination/updateExamStatus"}));
    const json status = calls("/examination/updateExamStatus")[0];
    std::map<std::string, std::string> fields;
    for (const json& f : status["form"]) fields[f["name"]] = f["value"];
    EXPECT_EQ(fields["id"], "7021");
    EXPECT_EQ(fields["status"], "4");
    EXPECT_EQ(rows(conn, "SELECT student_code FROM student_base ORDER BY student_code").size(), 2);
    EXPECT_EQ(count(conn, "material_url_map"), 3);   // no photo among the checked students
}

// Which records each exam source sends, and that a failed record never changes the result.
TEST_F(SyncTest, SyncRecordsFollowTheExamSource) {
    json doc = demoDocument();
    serveExam("7002", doc);
    struct Case {
        const char* name;
        int examFrom;
        json fault;      // on the exam document or a report path
        bool ok;
        std::vector<std::string> paths;
        int recordStatus;   // of saveSyncRecord, when sent
    };
    const std::vector<Case> cases = {
        {"source 2, success", 2, json(), true,
         {"/examination/syncData", "/syncRecord/saveTeacherSyncRecord", "/examination/updateExamStatus"}, 0},
        {"source 2, failure", 2, {{"path", "/examination/syncData"}, {"status", 500}}, false, {"/examination/syncData"}, 0},
        {"source 2, teacher record fails", 2, {{"path", "/syncRecord/saveTeacherSyncRecord"}, {"status", 500}}, true,
         {"/examination/syncData", "/syncRecord/saveTeacherSyncRecord", "/examination/updateExamStatus"}, 0},
        {"source 11, success", 11, json(), true, {"/examination/syncData", "/syncRecord/saveSyncRecord"}, 3},
        {"source 12, failure", 12, {{"path", "/examination/syncData"}, {"reply", "nonJson"}}, false,
         {"/examination/syncData", "/syncRecord/saveSyncRecord"}, 2},
        {"source 13, record fails", 13, {{"path", "/syncRecord/saveSyncRecord"}, {"status", 502}}, true,
         {"/examination/syncData", "/syncRecord/saveSyncRecord"}, 3},
    };
    const QString conn = createService("7002");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control("DELETE", "/__sim/journal");
        control("DELETE", "/__sim/faults");
        if (!c.fault.is_null()) fault(c.fault);
        LogCapture log;
        QString error;
        EXPECT_EQ(sync("7002", c.examFrom, &error), c.ok) << s(error);
        const std::string text = log.take();
        EXPECT_EQ(journalPaths(), c.paths);
        if (c.recordStatus) {
            const json record = json::parse(calls("/syncRecord/saveSyncRecord")[0]["body"].get<std::string>());
            EXPECT_EQ(record["status"], c.recordStatus);
            if (!c.ok)
                EXPECT_EQ(record["info"], s(tr("mivo.service.create.syncRecordInfoFailed")
                                                .arg(tr("mivo.service.sync.badResponse"))));
        }
        if (std::string(c.name).find("fails") != std::string::npos) {
            EXPECT_TRUE(text.find("SyncService: saveTeacherSyncRecord failed (ignored, sync data kept),") !=
                            std::string::npos ||
                        text.find("SyncService: saveSyncRecord failed (ignored),") != std::string::npos)
                << text;
            EXPECT_TRUE(error.isEmpty());
        }
        if (c.ok) EXPECT_EQ(count(conn, "student_base"), 4);
    }
}

// Failures before the transaction leave the database as it was.
TEST_F(SyncTest, FailuresBeforeTheTransactionLeaveTheDatabase) {
    const json demo = demoDocument();
    const QString conn = createService(kDemo);
    QString error;
    ASSERT_TRUE(sync(kDemo, 1, &error)) << s(error);
    const int questions = count(conn, "question");

    auto with = [&demo](const std::function<void(json&)>& change) {
        json d = demo;
        change(d);
        return d;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;
        SyncFailureKind kind;
    };
    const std::string missing = base() + "/materials/gone.docx";
    const std::vector<Case> cases = {
        {"no server", [] { cv_mivo::ServerConfig::instance().setBaseUrl(QString()); },
         "mivo.service.create.serverNotConfigured", SyncFailureKind::ServerNotConfigured},
        {"no session", [this] { api().setSessionId(QString()); }, "mivo.service.sync.sessionMissing",
         SyncFailureKind::SessionMissing},
        {"refused port", [] { cv_mivo::ServerConfig::instance().setBaseUrl(q(refusedBase())); },
         "mivo.service.sync.networkFailed: ", SyncFailureKind::NetworkFailed},
        {"HTTP 500", [this] { fault({{"path", "/examination/syncData"}, {"status", 500}}); },
         "mivo.service.sync.httpStatusFailed: 500", SyncFailureKind::HttpStatusFailed},
        {"not JSON", [this] { fault({{"path", "/examination/syncData"}, {"reply", "empty"}}); },
         "mivo.service.sync.badResponse", SyncFailureKind::BadResponse},
        {"refused without reason",
         [this] {
             fault({{"path", "/examination/syncData"}, {"reply", "raw"}, {"body", R"({"code":"9","msg":"  "})"}});
         },
         "mivo.common.serverNoReason", SyncFailureKind::ServerRejected},
        {"unknown exam", [this] { control("DELETE", std::string("/__sim/exams/") + kDemo); },
         "mivo.service.sync.serverRejected: unknown exam: 26121501", SyncFailureKind::ServerRejected},
        {"empty data", [this] { serveExam(kDemo, json::object()); }, "mivo.service.sync.missingFields: data",
         SyncFailureKind::MissingFields},
        {"no examInfo", [&, this] { serveExam(kDemo, with([](json& d) { d.erase("examInfo"); })); },
         "mivo.service.sync.missingFields: examInfo", SyncFailureKind::MissingFields},
        {"empty examInfo", [&, this] { serveExam(kDemo, with([](json& d) { d["examInfo"] = json::object(); })); },
         "mivo.service.sync.missingFields: examInfo", SyncFailureKind::MissingFields},
        {"paper not an object", [&, this] { serveExam(kDemo, with([](json& d) { d["paper"] = json::array(); })); },
         "mivo.service.sync.missingFields: paper", SyncFailureKind::MissingFields},
        {"question material missing",
         [&, this] { serveExam(kDemo, with([&](json& d) { d["questionList"][0]["content"] = missing; })); },
         "localize question failed: 900101", SyncFailureKind::LocalizeFailed},
        {"paper material missing",
         [&, this] { serveExam(kDemo, with([&](json& d) { d["paper"]["cover"] = missing; })); },
         "localize paper failed: 5001", SyncFailureKind::LocalizeFailed},
        {"photo not http",
         [&, this] { serveExam(kDemo, with([](json& d) { d["studentList"][1]["photo"] = "file:///etc/passwd"; })); },
         "localize photo failed: S2026002", SyncFailureKind::LocalizeFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control("POST", "/__sim/reset");
        session = issueSession();
        api().setSessionId(q(session));
        cv_mivo::ServerConfig::instance().setBaseUrl(q(base()));
        c.arrange();
        LogCapture log;
        error.clear();
        EXPECT_FALSE(sync(kDemo, 1, &error));
        log.take();
        EXPECT_EQ(s(error).rfind(c.error, 0), 0u) << s(error);
        EXPECT_EQ(SyncService::instance().outcome().failureKind, c.kind);
        EXPECT_EQ(count(conn, "question"), questions);
        EXPECT_EQ(count(conn, "student_base"), 4);
        // The summary of the last successful sync stays.
        EXPECT_EQ(s(SyncService::instance().outcome().classNames), "高一(1)班");
    }
    // Without a server nothing at all is sent.
    control("POST", "/__sim/reset");
    cv_mivo::ServerConfig::instance().setBaseUrl(QString());
    EXPECT_FALSE(sync(kDemo, 1, &error));
    EXPECT_TRUE(journal().empty());
}

// Failures inside the transaction roll it back whole: the rows already there survive.
TEST_F(SyncTest, FailuresInsideTheTransactionRollBack) {
    const json demo = demoDocument();
    const QString conn = createService(kDemo);
    QString error;
    ASSERT_TRUE(sync(kDemo, 1, &error)) << s(error);
    const int questions = count(conn, "question");
    const int materials = count(conn, "material_url_map");

    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* error;
        SyncFailureKind kind;
    };
    const std::vector<Case> cases = {
        {"empty paper", [](json& d) { d["paper"] = json::object(); }, "mivo.service.sync.missingFields: paper",
         SyncFailureKind::MissingFields},
        {"no question id",
         [](json& d) {
             for (json& q : d["questionList"]) q.erase("id");
         },
         "mivo.service.sync.missingFields: questionList", SyncFailureKind::MissingFields},
        {"question without type", [](json& d) { d["questionList"][3].erase("type"); }, "populate failed: ",
         SyncFailureKind::DatabaseFailed},
        {"class without name", [](json& d) { d["classList"][0].erase("name"); }, "populate failed: ",
         SyncFailureKind::DatabaseFailed},
        {"paper without title", [](json& d) { d["paper"]["title"] = nullptr; }, "populate failed: ",
         SyncFailureKind::DatabaseFailed},
        {"student without name", [](json& d) { d["studentList"][2]["name"] = 7; }, "populate failed: ",
         SyncFailureKind::DatabaseFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json d = demo;
        d["examInfo"]["name"] = "changed";
        c.change(d);
        serveExam(kDemo, d);
        LogCapture log;
        error.clear();
        EXPECT_FALSE(sync(kDemo, 1, &error));
        const std::string text = log.take();
        EXPECT_EQ(s(error).rfind(c.error, 0), 0u) << s(error);
        EXPECT_GT(error.size(), static_cast<int>(std::string(c.error).size()) - 1);
        EXPECT_EQ(SyncService::instance().outcome().failureKind, c.kind);
        EXPECT_NE(text.find("SyncService: populate failed, rolled back, serviceId= 26121501"), std::string::npos);
        EXPECT_EQ(s(scalar(conn, "SELECT name FROM service_info").toString()), "信息技术期末演示考试");
        EXPECT_EQ(count(conn, "question"), questions);
        EXPECT_EQ(count(conn, "student_state"), 4);
        EXPECT_EQ(count(conn, "material_url_map"), materials);
    }
}

// Column by column, from one document with the awkward cases in it.
TEST_F(SyncTest, PopulatesEachColumnFromTheDocument) {
    json doc = demoDocument();
    json& info = doc["examInfo"];
    info["name"] = "";
    info["passLine"] = "60";
    info["minute"] = 90;
    info.erase("info");
    info.erase("cityId");
    doc.erase("cloudClass");
    json q1 = doc["questionList"][0];
    json dup = q1;
    dup["type"] = 3;
    dup["answer"] = "C";
    dup["content"] = base() + "/materials/never-fetched.png";
    json loose = doc["questionList"][1];
    loose.erase("abilityLevel");
    loose["hasEnz"] = " TRUE ";
    loose["deEnz"] = 1;
    json noId = doc["questionList"][2];
    noId.erase("id");
    doc["questionList"] = json::array({q1, dup, loose, noId});
    doc["classList"] = json::array({{{"id", 2001}, {"name", "old name"}},
                                    {{"id", 2001}, {"name", "高一(1)班"}},
                                    {{"name", "no id"}},
                                    {{"id", "2002"}, {"name", ""}}});
    json st = doc["studentList"][2];   // no photo
    auto student = [&st](const char* code, const char* name) {
        json s = st;
        s["code"] = code;
        s["name"] = name;
        return s;
    };
    json submitted = student("S1", "submitted");
    submitted["status"] = 2;
    submitted["startTime"] = "2024-03-01 08:00:00";
    json lost = student("S2", "no class");
    lost["classId"] = 9999;
    lost["cityId"] = 3301;
    lost["password"] = "";
    json twiceA = student("S3", "first");
    json twiceB = student("S3", "second");
    twiceB.erase("password");
    json slash = student("a/b", "slash");
    json noCode = student("x", "no code");
    noCode.erase("code");
    json noStudentId = student("S4", "no id");
    noStudentId.erase("id");
    doc["studentList"] = json::array({submitted, lost, twiceA, twiceB, slash, noCode, noStudentId});
    serveExam("7003", doc);
    const QString conn = createService("7003");

    LogCapture log;
    QString error;
    ASSERT_TRUE(sync("7003", 1, &error)) << s(error);
    const std::string text = log.take();

    EXPECT_EQ(s(scalar(conn, "SELECT name FROM service_info").toString()), "exam service");
    EXPECT_TRUE(scalar(conn, "SELECT description FROM service_info").isNull());
    EXPECT_EQ(s(scalar(conn, "SELECT cloud_class FROM service_info").toString()), "{}");
    const QJsonObject other =
        QJsonDocument::fromJson(scalar(conn, "SELECT other_info FROM service_info").toString().toUtf8()).object();
    EXPECT_TRUE(other.value("cityCode").isNull());
    EXPECT_EQ(other.value("examName").toString(), "");
    EXPECT_DOUBLE_EQ(scalar(conn, "SELECT passing_score FROM service_config").toDouble(), 60);
    EXPECT_EQ(scalar(conn, "SELECT duration_seconds FROM service_config").toInt(), 5400);

    // The first item of a repeated id gives the row; the later one is neither mirrored nor written.
    const auto q = rows(conn, "SELECT question_id, type, answer, ability_level, has_enz, de_enz FROM question "
                              "ORDER BY question_id");
    ASSERT_EQ(q.size(), 2);
    EXPECT_EQ(q[0][1].toInt(), 1);
    EXPECT_EQ(s(q[0][2].toString()), "B");
    EXPECT_EQ(q[1][3].toInt(), 0);   // the column default
    EXPECT_EQ(q[1][4].toInt(), 1);
    EXPECT_EQ(q[1][5].toInt(), 1);
    EXPECT_TRUE(calls("/materials/never-fetched.png").empty());

    const auto cls = rows(conn, "SELECT class_id, name, start_time, end_time, paper_ids, type FROM class ORDER BY class_id");
    ASSERT_EQ(cls.size(), 2);
    EXPECT_EQ(s(cls[0][1].toString()), "高一(1)班");   // the later item wins
    EXPECT_EQ(cls[0][2].toInt(), 0);
    EXPECT_EQ(cls[0][3].toInt(), 0);
    EXPECT_TRUE(cls[0][4].isNull());
    EXPECT_EQ(cls[0][5].toInt(), 1);
    EXPECT_EQ(s(cls[1][1].toString()), "");   // a JSON "" stays ''

    const auto base = rows(conn, "SELECT student_code, name, class_name, city_id, password FROM student_base "
                                 "ORDER BY student_code");
    ASSERT_EQ(base.size(), 3);
    EXPECT_EQ(s(base[0][2].toString()), "高一(1)班");
    EXPECT_TRUE(base[1][2].isNull());
    EXPECT_TRUE(base[1][3].isNull());   // cityId as a number: text reading gives NULL
    EXPECT_FALSE(base[1][4].isNull());
    EXPECT_EQ(s(base[1][4].toString()), "");
    EXPECT_EQ(s(base[2][1].toString()), "second");
    EXPECT_TRUE(base[2][4].isNull());
    const auto state = rows(conn, "SELECT student_code, exam_state, up_state, remaining, start_time FROM student_state "
                                  "ORDER BY student_code");
    ASSERT_EQ(state.size(), 3);
    EXPECT_EQ(state[0][1].toInt(), 2);
    EXPECT_EQ(state[0][2].toInt(), 1);
    EXPECT_EQ(state[0][3].toInt(), 0);
    EXPECT_EQ(state[0][4].toLongLong(), 1709251200);
    EXPECT_EQ(state[1][3].toInt(), 5400);

    const cv_mivo::SyncOutcome& o = SyncService::instance().outcome();
    EXPECT_EQ(s(o.examName), "");
    EXPECT_EQ(s(o.classNames), "old name,高一(1)班");
    EXPECT_EQ(o.classCount, 2);
    EXPECT_EQ(o.studentCount, 3);
    EXPECT_EQ(o.questionCount, 2);
    EXPECT_EQ(o.skippedQuestions, 1);
    EXPECT_EQ(o.skippedStudents, 3);
    EXPECT_EQ(o.studentsWithoutClass, 1);
    EXPECT_EQ(o.warnings, QStringList{"mivo.service.sync.partialRows"});
    EXPECT_NE(text.find("populateStudents: invalid student code, skip, code= a/b"), std::string::npos);
    EXPECT_NE(text.find("populateStudents: missing/empty server student id, skip row, code= S4"), std::string::npos);
    EXPECT_NE(text.find("skippedClasses= 1 studentsWithoutClass= 1"), std::string::npos) << text;
    // The sync record counts what was written.
    EXPECT_EQ(json::parse(calls("/syncRecord/saveSyncRecord")[0]["body"].get<std::string>())["info"],
              s(tr("mivo.service.create.syncRecordInfoOk").arg("2", "3", "2")));
}

TEST_F(SyncTest, AnEmptyRosterIsASuccessWithAWarning) {
    json doc = demoDocument();
    doc["studentList"] = json::array();
    doc["checkStudentList"] = json::array();
    serveExam("7004", doc);
    const QString conn = createService("7004");
    QString error;
    ASSERT_TRUE(sync("7004", 1, &error)) << s(error);
    EXPECT_TRUE(SyncService::instance().outcome().emptyRoster);
    EXPECT_EQ(SyncService::instance().outcome().warnings, QStringList{"mivo.service.sync.emptyRoster"});
    EXPECT_EQ(count(conn, "student_base"), 0);
}

// The sync registers the service's connection only when missing, releases what it registered and
// never creates service.db.
TEST_F(SyncTest, UsesTheServiceConnectionAndNeverCreatesTheFile) {
    const QString path = MivoPathCfg::instance().serviceDbPath(kSyncUser, kDemo);
    QString error;
    LogCapture log;
    EXPECT_FALSE(sync(kDemo, 1, &error));
    log.take();
    EXPECT_EQ(s(error).rfind("open service db failed: ", 0), 0u) << s(error);
    EXPECT_EQ(SyncService::instance().outcome().failureKind, SyncFailureKind::None);
    EXPECT_FALSE(QFileInfo::exists(path));
    // Nothing was fetched; the failure is still reported.
    EXPECT_EQ(journalPaths(), std::vector<std::string>{"/syncRecord/saveSyncRecord"});

    const QString conn = createService(kDemo);
    db().releaseConnection(conn);
    ASSERT_FALSE(db().isRegistered(conn));
    ASSERT_TRUE(sync(kDemo, 1, &error)) << s(error);
    EXPECT_FALSE(db().isRegistered(conn));

    ASSERT_TRUE(db().registerConnection(conn, path, cv_mivo::serviceDbSchema(), false));
    ASSERT_TRUE(sync(kDemo, 1, &error)) << s(error);
    EXPECT_TRUE(db().isRegistered(conn));   // the caller's registration stays
    EXPECT_EQ(count(conn, "student_base"), 4);
}

TEST(SyncErrors, DescribeServerFailure) {
    struct Case {
        int kind;
        const char* error;
        int status;
        SyncFailureKind failure;
        const char* text;
    };
    const Case cases[] = {
        {1, "sessionId missing (login first)", 0, SyncFailureKind::SessionMissing, "mivo.service.sync.sessionMissing"},
        {2, "Connection refused", 0, SyncFailureKind::NetworkFailed, "mivo.service.sync.networkFailed: Connection refused"},
        {2, "  ", 0, SyncFailureKind::NetworkFailed, "mivo.service.sync.networkFailedNoDetail"},
        {0, "server not configured", 0, SyncFailureKind::NetworkFailed,
         "mivo.service.sync.networkFailed: server not configured"},
        {7, "", 0, SyncFailureKind::NetworkFailed, "mivo.service.sync.networkFailedNoDetail"},
        {3, "Error transferring", 502, SyncFailureKind::HttpStatusFailed, "mivo.service.sync.httpStatusFailed: 502"},
        {4, "exam closed", 0, SyncFailureKind::ServerRejected, "mivo.service.sync.serverRejected: exam closed"},
        {4, "", 0, SyncFailureKind::ServerRejected, "mivo.common.serverNoReason"},
        {5, "empty response", 0, SyncFailureKind::BadResponse, "mivo.service.sync.badResponse"},
        {6, "invalid JSON response", 0, SyncFailureKind::BadResponse, "mivo.service.sync.badResponse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ServerApiResult r;
        r.errorKind = c.kind;
        r.error = c.error;
        r.httpStatus = c.status;
        SyncFailureKind kind = SyncFailureKind::None;
        QString text;
        cv_mivo::describeServerFailure(r, &kind, &text);
        EXPECT_EQ(kind, c.failure);
        EXPECT_EQ(s(text), c.text);
    }
    EXPECT_EQ(s(cv_mivo::keyedError("k", "")), "k");
    EXPECT_EQ(s(cv_mivo::keyedError("k", "d")), "k: d");
}

TEST(SyncErrors, SummarizeSyncError) {
    ensureApp();
    registerTextsOnce();
    const std::string longUnknown = "unknown.key: " + std::string(300, 'x');
    struct Case {
        std::string error;
        std::string summary;
    };
    const Case cases[] = {
        {"mivo.service.sync.networkFailedNoDetail", s(tr("mivo.service.sync.networkFailedNoDetail"))},
        {"mivo.service.sync.httpStatusFailed: 502", s(tr("mivo.service.sync.httpStatusFailed").replace("%1", "502"))},
        {"mivo.service.sync.missingFields: paper", "服务器下发数据缺少必要字段：paper"},
        {"mivo.service.sync.serverRejected: 考试已结束", "考试已结束"},
        {"mivo.service.sync.emptyRoster: detail", s(tr("mivo.service.sync.emptyRoster")) + "：detail"},
        {"localize question failed: 900101", s(tr("localize question failed")) + "：900101"},
        {"no.such.key: 42", "no.such.key: 42"},
        {longUnknown, longUnknown.substr(0, 200)},
        {": starts with the separator", ": starts with the separator"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(s(cv_mivo::summarizeSyncError(q(c.error))), c.summary);
    }
    const QString longDetail = "mivo.service.sync.networkFailed: " + QString(400, 'y');
    EXPECT_EQ(cv_mivo::summarizeSyncError(longDetail).size(), 200);
}

TEST(SyncErrors, StructuralPreCheck) {
    struct Case {
        const char* doc;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "mivo.service.sync.missingFields: data"},
        {R"({"paper":{}})", "mivo.service.sync.missingFields: examInfo"},
        {R"({"examInfo":[1],"paper":{}})", "mivo.service.sync.missingFields: examInfo"},
        {R"({"examInfo":{"name":"x"}})", "mivo.service.sync.missingFields: paper"},
        {R"({"examInfo":{"name":"x"},"paper":"p"})", "mivo.service.sync.missingFields: paper"},
        {R"({"examInfo":{"name":"x"},"paper":{}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        QString error;
        const bool ok = cv_mivo::structuralPreCheck(QJsonDocument::fromJson(c.doc).object(), &error);
        EXPECT_EQ(ok, std::string(c.error).empty());
        EXPECT_EQ(s(error), c.error);
    }
}

// The readings of document fields (also run under another TZ: time texts are Asia/Shanghai).
TEST(ExamPopulation, Readings) {
    ensureApp();
    const QJsonObject o = QJsonDocument::fromJson(R"({"s":"abc","e":"","n":12,"f":1.5,"b":true,"z":null,"o":{},
        "t":"2024-03-01 08:00:00","bad":"2024-13-01 00:00:00","m90":90,"m0":0,"mneg":-3,"mtext":"45"})").object();
    EXPECT_EQ(s(cv_mivo::jsonText(o.value("s"))), "abc");
    EXPECT_FALSE(cv_mivo::jsonText(o.value("e")).isNull());
    EXPECT_TRUE(cv_mivo::jsonText(o.value("n")).isNull());
    EXPECT_TRUE(cv_mivo::textValue(o.value("missing")).isNull());
    EXPECT_FALSE(cv_mivo::textValue(o.value("e")).isNull());
    EXPECT_EQ(s(cv_mivo::jsonNumberOrText(o.value("n"))), "12");
    EXPECT_EQ(s(cv_mivo::jsonNumberOrText(o.value("f"))), "1.500000");
    EXPECT_TRUE(cv_mivo::jsonNumberOrText(o.value("b")).isNull());
    EXPECT_TRUE(cv_mivo::numberOrTextValue(o.value("o")).isNull());
    EXPECT_EQ(cv_mivo::jsonTimeSecs(o.value("t")), 1709251200);
    EXPECT_EQ(cv_mivo::jsonTimeSecs(o.value("e")), 0);
    EXPECT_EQ(cv_mivo::jsonTimeSecs(o.value("bad")), 0);
    EXPECT_EQ(cv_mivo::jsonTimeSecs(o.value("n")), 0);

    struct Loose {
        const char* json;
        bool value;
    };
    const Loose loose[] = {{"true", true},    {"false", false},  {"\" TRUE \"", true}, {"\"False\"", false},
                           {"\"1\"", true},   {"\"0\"", false},  {"\"yes\"", false},   {"2", true},
                           {"0", false},      {"null", false},   {"{}", false},        {"0.4", false}};
    for (const Loose& l : loose) {
        SCOPED_TRACE(l.json);
        const QJsonValue v = QJsonDocument::fromJson(QByteArray("[") + l.json + "]").array().at(0);
        EXPECT_EQ(cv_mivo::jsonLooseBool(v), l.value);
    }

    for (const auto& c : std::vector<std::pair<const char*, int>>{
             {"m90", 5400}, {"m0", 0}, {"mneg", 0}, {"mtext", 2700}, {"missing", 0}}) {
        QJsonObject info;
        info.insert("minute", o.value(c.first));
        EXPECT_EQ(cv_mivo::examDurationSeconds(info), c.second) << c.first;
    }

    const QJsonObject other = QJsonDocument::fromJson(
                                  cv_mivo::buildOtherInfo(QJsonDocument::fromJson(
                                                              R"({"examId":1,"name":"n","passLine":"60","cityId":3301,
                                                                  "status":[1],"unrelated":true})")
                                                              .object(),
                                                          QString())
                                      .toUtf8())
                                  .object();
    EXPECT_EQ(other.size(), 25);
    EXPECT_EQ(other.value("examName").toString(), "n");
    EXPECT_EQ(other.value("passScore").toString(), "60");
    EXPECT_EQ(other.value("cityCode").toInt(), 3301);
    EXPECT_TRUE(other.value("status").isArray());
    EXPECT_TRUE(other.value("checkId").isNull());
    EXPECT_TRUE(other.value("paperTitle").isNull());
    EXPECT_FALSE(other.contains("unrelated"));
}

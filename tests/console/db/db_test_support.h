// Shared set-up of the database tests: test key material, the registered driver, direct
// connections that bypass DbManager to look at the files, and the builder of real service.db
// files (ServiceDbSpec, ServiceDb) that the tests of every layer above the database share.
#pragma once

#include "common/key_store.h"
#include "common/path_cfg.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/answer_dao.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/db/sqlcipher_driver.h"

#include "tests/support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

// Readable failure messages for Qt values in the database tests.
inline void PrintTo(const QString& v, std::ostream* os) { *os << '"' << v.toStdString() << '"'; }
inline void PrintTo(const QVariant& v, std::ostream* os) {
    if (v.isNull())
        *os << "NULL";
    else
        *os << v.typeName() << ":" << v.toString().toStdString();
}

namespace dbtest {

// The origin of an answer the exam agent signed: what the saves of operation answers need.
inline cv_mivo::AnswerOrigin agentOrigin() {
    cv_mivo::AnswerOrigin origin;
    origin.fromAgent = true;
    return origin;
}

constexpr const char* kTestDbKey = "t3stk3y";

// Process-wide test keys; must run before the first DbManager::instance().
inline void initTestKeys() {
    cv_common::KeyMaterial m = cv_common::KeyMaterial::builtIn();
    m.seed = "AAECAwQFBgcICQoLDA0ODw==";
    m.legacyKey = kTestDbKey;
    cv_common::KeyStore::instance().initWith(m, "test material");
    cv_mivo::registerSqlCipherDriver();
}

inline cv_mivo::DbManager& manager() {
    initTestKeys();
    return cv_mivo::DbManager::instance();
}

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A connection of its own on `path`, outside DbManager; removed with the object.
class RawDb {
public:
    RawDb(const QString& driver, const QString& path, const QString& key = QString(), bool create = false)
        : name_(QStringLiteral("raw_%1").arg(counter()++)) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(driver, name_);
            db.setDatabaseName(path);
            if (!key.isEmpty())
                db.setPassword(key);
            if (create)
                db.setConnectOptions(QString::fromLatin1(cv_mivo::kSqlCipherCreateKeyOption));
            open_ = db.open();
            error_ = db.lastError().text();
        }
    }
    ~RawDb() {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    bool isOpen() const { return open_; }
    const QString& openError() const { return error_; }
    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    // First value of the first row, or an invalid variant.
    QVariant scalar(const QString& sql) const {
        QSqlQuery q(db());
        if (!q.exec(sql) || !q.next())
            return QVariant();
        return q.value(0);
    }
    bool exec(const QString& sql, QString* err = nullptr) const {
        QSqlQuery q(db());
        const bool ok = q.exec(sql);
        if (!ok && err)
            *err = q.lastError().text();
        return ok;
    }
    QStringList column(const QString& sql, int col = 0) const {
        QStringList out;
        QSqlQuery q(db());
        if (q.exec(sql))
            while (q.next())
                out << q.value(col).toString();
        return out;
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
    QString name_;
    bool open_ = false;
    QString error_;
};

// True when the file does not start with SQLite's plain header (so it is encrypted or not SQLite).
inline bool hasPlainSqliteHeader(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return f.read(16) == QByteArray("SQLite format 3\0", 16);
}

// =============================================================================================
// Real service.db files.
//
// A ServiceDbSpec says what goes into the file; ServiceDbSpec::demo() is the simulator's demo exam
// (teacher T2026001, exam 26121501, class 2001, students S2026001..S2026004 as in
// tools/central-sim/fixtures/demo.json) with the paper tests' templates and question bank
// (tests/console/paper/data): paper rows T-100 (template_mixed.json, the configured paper) and
// T-200 (template_select.json), and every question of bank.json. Change the spec before building
// to make the case a test needs.
//
// A ServiceDb gives the test its own data root (LOCALAPPDATA in a temporary folder, PathCfg set
// up for "cv_mivo"), writes the file at MivoPathCfg::serviceDbPath(userCode, serviceId) through
// DbManager (so it has the console's schema and key), and offers direct statements on it:
//
//   dbtest::ServiceDb svc;                        // the demo exam
//   ASSERT_TRUE(svc.ok()) << svc.error();
//   svc.exec("UPDATE student_state SET exam_state = 1 WHERE student_code = ?", {"S2026001"});
//   EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic").toInt(), 12);
//
// On destruction every DbManager connection is force-closed and the data root removed.
// =============================================================================================

// The paper tests' fixtures.
inline QString paperDataDir() { return qs(cv_test::sourceDir()) + QStringLiteral("/tests/console/paper/data"); }

inline QByteArray readPaperData(const QString& name) {
    QFile f(paperDataDir() + QLatin1Char('/') + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct FixtureClass {
    QString classId;
    QString name;
};

struct FixtureStudent {
    QString studentCode;
    QString studentId;
    QString name;
    int sex = 0;
    QString password;
    QString photo;
    QString classId;
    QString className;
    QString siteCode;
    QString siteName;
    int tenantId = 0;
    QString cityId;
    QString areaId;
};

struct FixturePaper {
    QString paperId;
    QString title;
    double score = 0.0;
    int totalTime = 0;
    QString jsonStr;
};

struct FixtureQuestion {
    QString questionId;
    int type = 0;
    double score = 0.0;
    QVariant answer;               // NULL when invalid
    int abilityLevel = 0;
    QVariant knowledgeId;          // NULL when invalid
    int difficultyLevel = 0;       // 0, 1, 2 for the template levels "1", "2", "3"
    QString jsonStr;
};

// A paper row holding a template file of the paper tests' data (id, title, score and minute
// taken from the template).
inline FixturePaper templatePaper(const QString& file) {
    FixturePaper p;
    p.jsonStr = QString::fromUtf8(readPaperData(file));
    const QJsonObject t = QJsonDocument::fromJson(p.jsonStr.toUtf8()).object();
    p.paperId = t.value(QStringLiteral("id")).toVariant().toString();
    p.title = t.value(QStringLiteral("title")).toString();
    p.score = t.value(QStringLiteral("score")).toVariant().toDouble();
    p.totalTime = t.value(QStringLiteral("minute")).toVariant().toInt();
    return p;
}

// One bank row from a question object of the paper tests' bank: its test-only "level" ("1",
// "2", "3") becomes difficulty_level 0, 1, 2 (any other level 9, which no strategy draws),
// "abilityId" the ability_level, "knowledgeId" the knowledge_id, "answer" the answer column;
// json_str is the object without "level".
inline FixtureQuestion bankQuestion(QJsonObject q) {
    FixtureQuestion b;
    const QString level = q.value(QStringLiteral("level")).toString();
    q.remove(QStringLiteral("level"));
    b.questionId = q.value(QStringLiteral("id")).toVariant().toString();
    b.type = q.value(QStringLiteral("type")).toInt();
    b.score = q.value(QStringLiteral("score")).toVariant().toDouble();
    if (q.contains(QStringLiteral("answer")))
        b.answer = q.value(QStringLiteral("answer")).toString();
    b.abilityLevel = q.value(QStringLiteral("abilityId")).toVariant().toInt();
    if (q.contains(QStringLiteral("knowledgeId")))
        b.knowledgeId = q.value(QStringLiteral("knowledgeId")).toVariant().toString();
    b.difficultyLevel = (level == QLatin1String("1") || level == QLatin1String("2") || level == QLatin1String("3"))
                            ? level.toInt() - 1
                            : 9;
    b.jsonStr = QString::fromUtf8(QJsonDocument(q).toJson(QJsonDocument::Compact));
    return b;
}

inline QList<FixtureQuestion> bankQuestions(const QString& file = QStringLiteral("bank.json")) {
    QList<FixtureQuestion> out;
    const QJsonArray list =
        QJsonDocument::fromJson(readPaperData(file)).object().value(QStringLiteral("questions")).toArray();
    for (const QJsonValue& v : list)
        out << bankQuestion(v.toObject());
    return out;
}

struct ServiceDbSpec {
    QString userCode = QStringLiteral("T2026001");
    QString serviceId = QStringLiteral("26121501");

    bool withServiceInfo = true;   // false: no service_info row (then no service_config row either)
    QString serviceName;
    QString description;
    qint64 startTime = 0;
    qint64 endTime = 0;
    int serviceState = 1;
    QString otherInfo;
    QString cloudClass;

    bool withServiceConfig = true;
    int examFrom = 1;
    QString planType = QStringLiteral("1");
    QString paperId;               // the configured paper
    QString type = QStringLiteral("1");
    QString typeCaption;
    int showAnalysis = 1;
    int showResult = 1;
    QVariant passingScore;         // NULL when invalid
    int durationSeconds = 0;
    int manualType = 0;

    QList<FixtureClass> classes;
    QList<FixtureStudent> students;
    QList<FixturePaper> papers;
    QList<FixtureQuestion> questions;

    const FixtureStudent* student(const QString& code) const {
        for (const FixtureStudent& s : students)
            if (s.studentCode == code)
                return &s;
        return nullptr;
    }

    static ServiceDbSpec demo() {
        ServiceDbSpec d;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        d.serviceName = QStringLiteral("信息技术期末演示考试");
        d.description = QStringLiteral("模拟中心平台下发的演示考试");
        d.startTime = now - 3600;
        d.endTime = now + 604800;
        d.otherInfo = QStringLiteral(R"({"evalId":"880001","examId":26121501,"siteCode":"SCH33010601"})");
        d.cloudClass = QStringLiteral(R"({"id":"CC2001","name":"高一(1)班云课堂","teacherCode":"T2026001"})");
        d.paperId = QStringLiteral("T-100");
        d.typeCaption = QStringLiteral("期末考试");
        d.passingScore = 60.0;
        d.durationSeconds = 3600;
        d.classes = {{QStringLiteral("2001"), QStringLiteral("高一(1)班")}};
        const QString site = QStringLiteral("SCH33010601"), siteName = QStringLiteral("演示中学");
        const QString city = QStringLiteral("3301"), area = QStringLiteral("330106");
        auto student = [&](const char* code, const char* id, const QString& name, int sex, const char* pwd) {
            FixtureStudent s;
            s.studentCode = QLatin1String(code);
            s.studentId = QLatin1String(id);
            s.name = name;
            s.sex = sex;
            s.password = QLatin1String(pwd);
            s.classId = QStringLiteral("2001");
            s.className = QStringLiteral("高一(1)班");
            s.siteCode = site;
            s.siteName = siteName;
            s.tenantId = 1;
            s.cityId = city;
            s.areaId = area;
            return s;
        };
        d.students = {student("S2026001", "3001", QStringLiteral("李明"), 0, "lm2026"),
                      student("S2026002", "3002", QStringLiteral("张华"), 1, "zh2026"),
                      student("S2026003", "3003", QStringLiteral("王芳"), 1, "wf2026"),
                      student("S2026004", "3004", QStringLiteral("赵强"), 0, "zq2026")};
        d.papers = {templatePaper(QStringLiteral("template_mixed.json")),
                    templatePaper(QStringLiteral("template_select.json"))};
        d.questions = bankQuestions();
        return d;
    }
};

// Writes a new service.db for the spec at `path`; false with the reason in `error`.
inline bool writeServiceDb(const ServiceDbSpec& spec, const QString& path, QString* error) {
    cv_mivo::DbManager& db = manager();
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("fixture_build_%1").arg(serial++);
    QDir().mkpath(QFileInfo(path).absolutePath());
    cv_mivo::DbConnectionGuard conn(name, path, cv_mivo::serviceDbSchema(), true, db);
    if (!conn.ok()) {
        if (error)
            *error = QStringLiteral("register: ") + db.lastError();
        return false;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto text = [](const QString& t) { return t.isNull() ? QVariant(QStringLiteral("")) : QVariant(t); };
    cv_mivo::DbTransactionGuard tx(name, db);
    bool ok = tx.active();
    auto run = [&](const QString& sql, const QVariantList& binds) {
        if (ok && !db.execute(name, sql, binds)) {
            ok = false;
            if (error)
                *error = sql + QStringLiteral(": ") + db.lastError();
        }
    };
    if (spec.withServiceInfo) {
        run(QStringLiteral("INSERT INTO service_info (id, name, description, start_time, end_time, state, other_info, "
                           "cloud_class, create_secs, update_secs) VALUES (?,?,?,?,?,?,?,?,?,?)"),
            {spec.serviceId, text(spec.serviceName), spec.description, spec.startTime, spec.endTime,
             spec.serviceState, spec.otherInfo, spec.cloudClass, now, now});
        if (spec.withServiceConfig)
            run(QStringLiteral("INSERT INTO service_config (id, exam_from, plan_type, paper_id, type, type_caption, "
                               "show_analysis, show_result, passing_score, duration_seconds, manual_type, "
                               "schema_version, create_secs, update_secs) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                {spec.serviceId, spec.examFrom, spec.planType, spec.paperId, spec.type, spec.typeCaption,
                 spec.showAnalysis, spec.showResult, spec.passingScore, spec.durationSeconds, spec.manualType, 1, now,
                 now});
        for (const FixtureClass& c : spec.classes)
            run(QStringLiteral("INSERT INTO class (class_id, service_id, name) VALUES (?,?,?)"),
                {c.classId, spec.serviceId, text(c.name)});
    }
    for (const FixtureStudent& s : spec.students)
        run(QStringLiteral("INSERT INTO student_base (student_code, student_id, name, sex, password, photo, class_id, "
                           "class_name, site_code, site_name, tenant_id, city_id, area_id, create_secs, update_secs) "
                           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
            {s.studentCode, s.studentId, text(s.name), s.sex, s.password, s.photo, s.classId, s.className, s.siteCode,
             s.siteName, s.tenantId, s.cityId, s.areaId, now, now});
    for (const FixturePaper& p : spec.papers)
        run(QStringLiteral("INSERT INTO paper (paper_id, title, score, total_time, json_str, create_secs, update_secs) "
                           "VALUES (?,?,?,?,?,?,?)"),
            {p.paperId, text(p.title), p.score, p.totalTime, text(p.jsonStr), now, now});
    for (const FixtureQuestion& q : spec.questions)
        run(QStringLiteral("INSERT INTO question (question_id, type, score, answer, ability_level, knowledge_id, "
                           "difficulty_level, json_str, create_secs, update_secs) VALUES (?,?,?,?,?,?,?,?,?,?)"),
            {q.questionId, q.type, q.score, q.answer, q.abilityLevel, q.knowledgeId, q.difficultyLevel,
             text(q.jsonStr), now, now});
    if (ok && !tx.commit()) {
        ok = false;
        if (error)
            *error = QStringLiteral("commit: ") + db.lastError();
    }
    return ok;
}

class ServiceDb {
public:
    explicit ServiceDb(ServiceDbSpec fixture = ServiceDbSpec::demo())
        : fixture_(std::move(fixture)), root_("cvsvcdb"), env_("LOCALAPPDATA", root_.path()) {
        manager();
        cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
        ok_ = writeServiceDb(fixture_, dbPath(), &error_);
    }
    ~ServiceDb() {
        for (const QString& n : manager().connectionNames())
            manager().forceClose(n);
    }
    ServiceDb(const ServiceDb&) = delete;
    ServiceDb& operator=(const ServiceDb&) = delete;

    bool ok() const { return ok_; }
    std::string error() const { return error_.toStdString(); }
    const ServiceDbSpec& fixture() const { return fixture_; }
    const QString& userCode() const { return fixture_.userCode; }
    const QString& serviceId() const { return fixture_.serviceId; }
    std::string root() const { return root_.path(); }

    QString dbPath() const { return cv_mivo::MivoPathCfg::instance().serviceDbPath(fixture_.userCode, fixture_.serviceId); }
    QString serviceDir() const { return cv_mivo::MivoPathCfg::instance().serviceDir(fixture_.userCode, fixture_.serviceId); }
    QString sessionPath() const {
        return cv_mivo::MivoPathCfg::instance().sessionJsonPath(fixture_.userCode, fixture_.serviceId);
    }
    // The service's general connection name.
    QString connectionName() const { return cv_mivo::serviceConnectionName(fixture_.userCode, fixture_.serviceId); }

    // Statements on a connection of the test's own (registered on first use, kept until the end).
    bool exec(const QString& sql, const QVariantList& binds = {}) { return manager().execute(probe(), sql, binds); }
    QList<QVariantList> rows(const QString& sql, const QVariantList& binds = {}) {
        QList<QVariantList> out;
        for (const QVariant& r : manager().query(probe(), sql, binds))
            out << r.toList();
        return out;
    }
    QVariant scalar(const QString& sql, const QVariantList& binds = {}) {
        const QList<QVariantList> r = rows(sql, binds);
        return r.isEmpty() || r.first().isEmpty() ? QVariant() : r.first().first();
    }
    // Keeps one registration of the named connection of this file until the end of the test,
    // as a running service keeps its general one, so the code under test reuses it instead of
    // opening the file (key derivation included) on every call.
    bool holdConnection(const QString& name) {
        if (!manager().registerConnection(name, dbPath(), cv_mivo::serviceDbSchema(), false))
            return false;
        held_ << name;
        return true;
    }

    // A student_state row as a student who logged in and is at that exam state.
    bool setExamState(const QString& studentCode, int examState, int remaining = 0) {
        return exec(QStringLiteral("INSERT OR REPLACE INTO student_state (student_code, exam_state, remaining, "
                                   "start_time, ip, update_secs) VALUES (?,?,?,?,?,?)"),
                    {studentCode, examState, remaining, examState >= 1 ? QDateTime::currentSecsSinceEpoch() : 0,
                     QStringLiteral(""), QDateTime::currentSecsSinceEpoch()});
    }

    // session.json of this (or another) service folder of the teacher, written as the console
    // writes it (eleven keys, compact).
    bool writeSession(const QString& state, qint64 lastActiveAt, const QString& serviceId = QString()) const {
        const QString id = serviceId.isEmpty() ? fixture_.serviceId : serviceId;
        const QString path = cv_mivo::MivoPathCfg::instance().sessionJsonPath(fixture_.userCode, id);
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QJsonObject o{{QStringLiteral("serviceId"), id},
                            {QStringLiteral("name"), fixture_.serviceName},
                            {QStringLiteral("state"), state},
                            {QStringLiteral("lastActiveAt"), lastActiveAt},
                            {QStringLiteral("schemaVersion"), 1},
                            {QStringLiteral("examFrom"), fixture_.examFrom},
                            {QStringLiteral("classnames"), QString()},
                            {QStringLiteral("showAnalysis"), fixture_.showAnalysis},
                            {QStringLiteral("showResult"), fixture_.showResult},
                            {QStringLiteral("passingScore"), QJsonValue(QJsonValue::Null)},
                            {QStringLiteral("totalScore"), QJsonValue(QJsonValue::Null)}};
        return cv_test::writeFile(path.toStdString(), QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
    }

private:
    QString probe() {
        if (probe_.isEmpty()) {
            static std::atomic<int> serial{0};
            probe_ = QStringLiteral("fixture_probe_%1").arg(serial++);
            manager().registerConnection(probe_, dbPath(), cv_mivo::serviceDbSchema(), false);
        }
        return probe_;
    }

    ServiceDbSpec fixture_;
    cv_test::TempDir root_;
    cv_test::ScopedEnv env_;
    bool ok_ = false;
    QString error_;
    QString probe_;
    QStringList held_;
};

} // namespace dbtest

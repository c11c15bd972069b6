// The teacher's views of the running service over the console's HTTP server: classes, the
// paged and filtered students, the students in the exam, the overview and the machine facts.
#include "common/cv_hardware.h"
#include "console/app/config/server_config.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/request_params.h"
#include "console/service/service_runtime.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/console/controller/upload_test_support.h"
#include "tests/support/log_capture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSet>

namespace {

using ctltest::json;
using ctltest::str;

TEST(Paging, ComputePaging) {
    struct Case {
        int32_t page, pageSize, total, offset, limit;
    };
    const Case cases[] = {
        {1, 20, 45, 0, 20},   {3, 20, 45, 40, 20},   {4, 20, 45, 45, 20},   {1, 500, 45, 0, 200},
        {2, 0, 45, 1, 1},     {0, 20, 45, 0, 20},    {2147483647, 200, 45, 45, 200},
        {-2147483647 - 1, 200, 45, 0, 200}, {1, -5, 0, 0, 1},
    };
    for (const Case& c : cases) {
        const cv_mivo::Paging p = cv_mivo::computePaging(c.page, c.pageSize, c.total);
        EXPECT_EQ(p.offset, c.offset) << c.page << "/" << c.pageSize;
        EXPECT_EQ(p.limit, c.limit) << c.page << "/" << c.pageSize;
    }
}

TEST(Paging, ParameterReaders) {
    cv_httpsvr::HttpRequest q;
    q.params.insert("page", " 7 ");
    q.params.insert("big", "4294967297");
    const QJsonObject body{{"n", 12.9},     {"t", " 3 "},    {"bad", "x"},         {"huge", 4294967596.0},
                           {"neg", -4},     {"s", " ab "},   {"num", 42},          {"empty", ""}};
    EXPECT_EQ(cv_mivo::readIntParam(body, q, "n", 0), 12);
    EXPECT_EQ(cv_mivo::readIntParam(body, q, "t", 0), 3);
    EXPECT_EQ(cv_mivo::readIntParam(body, q, "bad", -9), -9);
    EXPECT_EQ(cv_mivo::readIntParam(body, q, "huge", -9), -9);
    EXPECT_EQ(cv_mivo::readIntParam(body, q, "page", 0), 7);
    EXPECT_EQ(cv_mivo::readIntParam(body, q, "big", -9), -9);
    EXPECT_EQ(cv_mivo::readIntParam(QJsonObject{{"page", "x"}}, q, "page", 0), 7);
    EXPECT_EQ(cv_mivo::firstIntParam(body, q, {"neg", "missing", "t"}), 3);
    EXPECT_EQ(cv_mivo::firstIntParam(body, q, {"neg", "huge"}), -1);
    EXPECT_EQ(cv_mivo::readTextParam(body, q, "s"), "ab");
    EXPECT_EQ(cv_mivo::readTextParam(body, q, "num"), "42");
    EXPECT_EQ(cv_mivo::readTextParam(body, q, "page"), "7");
    EXPECT_EQ(cv_mivo::firstTextParam(body, q, {"empty", "missing", "s"}), "ab");
}

constexpr int kDuration = 3600;

// 45 students: the demo's four (class 2001) and 41 more in classes A and B; class C is empty.
// Three names hold "%", "_" and a quote.
dbtest::ServiceDbSpec viewSpec() {
    dbtest::ServiceDbSpec fixture = dbtest::ServiceDbSpec::demo();
    fixture.classes = {{"A", "Class A"}, {"B", "Class B"}, {"C", "Class C"}, {"2001", fixture.classes.first().name}};
    for (int i = 0; i < 41; ++i) {
        dbtest::FixtureStudent s = fixture.students.first();
        s.studentCode = QStringLiteral("X%1").arg(i, 3, 10, QLatin1Char('0'));
        s.studentId = QStringLiteral("4%1").arg(i);
        s.name = QStringLiteral("Pupil %1").arg(i);
        s.password = QStringLiteral("pw-secret-%1").arg(i);
        s.classId = i % 2 ? QStringLiteral("B") : QStringLiteral("A");
        s.className = i % 2 ? QStringLiteral("Class B") : QStringLiteral("Class A");
        fixture.students.append(s);
    }
    fixture.students[42].name = QStringLiteral("Full 100% sure");
    fixture.students[43].name = QStringLiteral("under_score");
    fixture.students[44].name = QStringLiteral("O'Neil \"Q\"");
    return fixture;
}

class ViewsTest : public ctltest::ApiServerTest {
protected:
    ViewsTest() : ApiServerTest(viewSpec()) {}
    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        now = QDateTime::currentSecsSinceEpoch();
        const qint64 fixed = now;
        cv_mivo::SvrTimeService::instance().reset();
        cv_mivo::SvrTimeService::instance().setLocalClock([fixed] { return fixed; });
        // X000..X009 in the exam, X010..X019 submitted not uploaded, X020..X024 uploaded,
        // X025..X029 uploaded with a retest pending; the rest not started.
        for (const char* code : {"S2026002", "S2026003", "S2026004"}) ASSERT_TRUE(svc.setExamState(code, 0));
        for (int i = 0; i < 41; ++i) {
            const QString code = QStringLiteral("X%1").arg(i, 3, 10, QLatin1Char('0'));
            int exam = 0, up = 0, re = 0;
            if (i < 10) exam = 1;
            else if (i < 20) exam = 2;
            else if (i < 25) { exam = 2; up = 1; }
            else if (i < 30) { exam = 2; up = 1; re = 1; }
            ASSERT_TRUE(svc.exec("INSERT OR REPLACE INTO student_state (student_code, exam_state, up_state, re_state, "
                                 "start_time, end_time, remaining, token, ip, pc_name, update_secs) VALUES (?,?,?,?,?,?,0,'','','',1)",
                                 {code, exam, up, re, exam ? now - 600 : qint64(0), exam == 2 ? now - 60 : qint64(0)}));
        }
    }
    void TearDown() override {
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
        ApiServerTest::TearDown();
    }
    QJsonObject view(const char* route, QJsonObject more) {
        return post(std::string("/api/mivo/teacher/") + route, teacherBody(std::move(more)));
    }
    QStringList codes(const QJsonObject& r) const {
        QStringList out;
        for (const QJsonValue& v : r.value("data").toObject().value("items").toArray())
            out << v.toObject().value("code").toString();
        return out;
    }
    static QJsonObject data(const QJsonObject& r) { return r.value("data").toObject(); }
    int total(const char* route, QJsonObject filter) {
        filter.insert("page", 1);
        filter.insert("pageSize", 200);
        const QJsonObject r = view(route, filter);
        EXPECT_EQ(str(r, "code"), "0") << json(r);
        return data(r).value("total").toInt();
    }
    qint64 now = 0;
};

TEST_F(ViewsTest, ClassCounts) {
    const QJsonObject r = view("class", {});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const QJsonArray items = data(r).value("items").toArray();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(data(r).value("total").toInt(), 4);
    const int expected[] = {21, 20, 0, 4};
    const char* ids[] = {"A", "B", "C", "2001"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(str(items[i].toObject(), "id"), ids[i]);
        EXPECT_EQ(items[i].toObject().value("studentCount").toInt(), expected[i]) << ids[i];
    }
    EXPECT_EQ(str(view("class", {{"serviceId", "26121599"}}), "msgKey"), "mivo.common.serviceNotRunning");
}

TEST_F(ViewsTest, PagingOfTheStudents) {
    struct Case {
        const char* label;
        QJsonValue page;
        QJsonValue pageSize;
        const char* key;
        int items;
        int pages;
        bool hasMore;
        int pageSizeOut;
    };
    const Case cases[] = {
        {"first", 1, 20, "", 20, 3, true, 20},
        {"last", 3, 20, "", 5, 3, false, 20},
        {"beyond", 4, 20, "", 0, 3, false, 20},
        {"capped", 1, 500, "", 45, 1, false, 200},
        {"page as text", "2", 20, "", 20, 3, true, 20},
        {"page 0", 0, 20, "mivo.teacher.invalidPage", 0, 0, false, 0},
        {"pageSize 0", 1, 0, "mivo.teacher.invalidPageSize", 0, 0, false, 0},
        {"both bad: page first", 0, 0, "mivo.teacher.invalidPage", 0, 0, false, 0},
        {"page not a number", "x", 20, "mivo.teacher.invalidPage", 0, 0, false, 0},
        {"page beyond 32 bits", 4294967297.0, 20, "mivo.teacher.invalidPage", 0, 0, false, 0},
        {"pageSize beyond 32 bits", 1, 4294967316.0, "mivo.teacher.invalidPageSize", 0, 0, false, 0},
        {"largest page", 2147483647, 200, "", 0, 1, false, 200},
        {"missing", QJsonValue(), QJsonValue(), "mivo.teacher.invalidPage", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QJsonObject body;
        if (!c.page.isUndefined()) body.insert("page", c.page);
        if (!c.pageSize.isUndefined()) body.insert("pageSize", c.pageSize);
        const QJsonObject r = view("students", body);
        if (*c.key) {
            EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
            continue;
        }
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        const QJsonObject d = data(r);
        EXPECT_EQ(d.value("items").toArray().size(), c.items);
        EXPECT_EQ(d.value("total").toInt(), 45);
        EXPECT_EQ(d.value("pages").toInt(), c.pages);
        EXPECT_EQ(d.value("hasMore").toBool(), c.hasMore);
        EXPECT_EQ(d.value("pageSize").toInt(), c.pageSizeOut);
        EXPECT_EQ(d.value("page").toDouble(), c.page.isString() ? 2.0 : c.page.toDouble());
        EXPECT_EQ(str(d, "serviceId"), svc.serviceId().toStdString());
    }
    // The query string alone.
    auto q = client->Post(ctltest::withQuery("/api/mivo/teacher/students", {{"page", "3"}, {"pageSize", "20"}}).c_str(),
                          json(teacherBody()), "application/json");
    ASSERT_TRUE(q);
    EXPECT_EQ(data(ctltest::bodyOf(q->body)).value("items").toArray().size(), 5) << q->body;
    // Pages do not overlap.
    QSet<QString> seen;
    for (int p = 1; p <= 3; ++p)
        for (const QString& c : codes(view("students", {{"page", p}, {"pageSize", 20}}))) seen.insert(c);
    EXPECT_EQ(seen.size(), 45);
}

TEST_F(ViewsTest, FiltersAndCombinedStates) {
    struct Case {
        const char* label;
        QJsonObject filter;
        int total;
    };
    const Case cases[] = {
        {"none", {}, 45},
        {"state 0", {{"state", 0}}, 15},
        {"state 1", {{"state", 1}}, 10},
        {"status alias 2", {{"status", 2}}, 10},
        {"state 3", {{"state", 3}}, 5},
        {"state 4", {{"state", 4}}, 5},
        {"state out of range", {{"state", 9}}, 45},
        {"exam_state 4 acts as state 4", {{"exam_state", 4}}, 5},
        {"exam_state 2", {{"exam_state", 2}}, 20},
        {"examState 1 with state 3", {{"examState", 1}, {"state", 3}}, 0},
        {"upState", {{"upState", 1}}, 10},
        {"re_state clears reStateNot", {{"state", 3}, {"re_state", 1}}, 5},
        {"class", {{"classId", "B"}}, 20},
        {"class alias", {{"class_id", "2001"}}, 4},
        {"code contains", {{"studentNo", "X01"}}, 10},
        {"name contains", {{"studentName", "Pupil 1"}}, 11},
        {"keywords all match", {{"nameLike", "Pupil"}, {"keyword", "X02"}}, 10},
        {"percent literally", {{"name", "%"}}, 1},
        {"underscore literally", {{"name", "_"}}, 1},
        {"quote literally", {{"name", "'"}}, 1},
        {"double quote literally", {{"keyword", "\"Q\""}}, 1},
        {"state as query text", {}, 45},
    };
    for (const Case& c : cases) EXPECT_EQ(total("students", c.filter), c.total) << c.label;

    const QJsonObject r = view("students", {{"page", 1}, {"pageSize", 200}, {"state", 4}});
    for (const QJsonValue& v : data(r).value("items").toArray()) {
        const QJsonObject o = v.toObject();
        EXPECT_EQ(o.value("state").toInt(), 4);
        EXPECT_EQ(o.value("re_state").toInt(), 1);
        EXPECT_EQ(o.value("class_name").toString().left(6), "Class ");
    }
}

TEST_F(ViewsTest, OverdueRule) {
    ASSERT_TRUE(svc.exec("UPDATE student_state SET start_time = ? WHERE student_code = 'X000'", {now - kDuration - 61}));
    ASSERT_TRUE(svc.exec("UPDATE student_state SET start_time = ? WHERE student_code = 'X001'", {now - kDuration - 60}));
    ASSERT_TRUE(svc.exec("UPDATE student_state SET start_time = ?, end_time = ? WHERE student_code = 'X010'",
                         {now - 9000, now - 9000 + kDuration + 100}));
    ASSERT_TRUE(svc.exec("UPDATE student_state SET start_time = ?, end_time = 0 WHERE student_code = 'X011'",
                         {now - 9000}));
    for (const char* route : {"students", "examining"}) {
        const QJsonObject r = view(route, {{"page", 1}, {"pageSize", 200}});
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        QHash<QString, QJsonObject> rows;
        for (const QJsonValue& v : data(r).value("items").toArray()) rows.insert(v.toObject().value("code").toString(), v.toObject());
        EXPECT_TRUE(rows["X000"].value("overdue").toBool()) << route;
        EXPECT_EQ(rows["X000"].value("overtimeSecs").toInt(), kDuration + 61 - kDuration) << route;
        EXPECT_FALSE(rows["X001"].value("overdue").toBool()) << route;
        EXPECT_EQ(rows["X001"].value("overtimeSecs").toInt(), 0) << route;
        if (std::string(route) == "students") {
            EXPECT_TRUE(rows["X010"].value("overdue").toBool());
            EXPECT_EQ(rows["X010"].value("overtimeSecs").toInt(), 100);
            EXPECT_FALSE(rows["X011"].value("overdue").toBool());
        }
    }
}

TEST_F(ViewsTest, ExaminingFilters) {
    // A student in the exam whom the running service's roster snapshot does not know.
    ASSERT_TRUE(svc.exec("INSERT INTO student_base (student_code, student_id, name, sex, password, photo, class_id, "
                         "class_name, site_code, site_name, tenant_id, city_id, area_id, create_secs, update_secs) "
                         "VALUES ('X999','4999','Pupil late',1,'p','','B','Class B','','',1,'','',1,1)"));
    ASSERT_TRUE(svc.exec("INSERT OR REPLACE INTO student_state (student_code, exam_state, up_state, re_state, "
                         "start_time, end_time, remaining, token, ip, pc_name, update_secs) VALUES ('X999',1,0,0,?,0,0,'','','',1)",
                         {now - 10}));
    struct Case {
        const char* label;
        QJsonObject filter;
        int total;
    };
    const Case cases[] = {
        {"all in the exam", {}, 11},
        {"keyword any case", {{"keyword", "pUPIL 1"}}, 1},
        {"code any case", {{"code", "x00"}}, 10},
        {"code without roster", {{"code", "x999"}}, 1},
        {"keyword leaves out no roster", {{"keyword", "x999"}}, 0},
        {"class", {{"classId", "B"}}, 5},
        {"name", {{"name", "pupil"}}, 10},
        {"state is not read", {{"state", 3}}, 11},
        {"percent literally", {{"name", "%"}}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(total("examining", c.filter), c.total) << c.label;
    const QJsonObject r = view("examining", {{"page", 2}, {"pageSize", 4}});
    EXPECT_EQ(codes(r), (QStringList{"X004", "X005", "X006", "X007"}));
    EXPECT_EQ(data(r).value("pages").toInt(), 3);
    EXPECT_TRUE(data(r).value("hasMore").toBool());
    EXPECT_FALSE(data(r).value("items").toArray().first().toObject().contains("password"));
    EXPECT_EQ(str(view("examining", {{"page", 1}}), "msgKey"), "mivo.teacher.invalidPageSize");
}

// True when some object at any depth of `v` has a member named `name`.
bool holdsMember(const QJsonValue& v, const QString& name) {
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        if (o.contains(name)) return true;
        for (const QJsonValue& m : o) {
            if (holdsMember(m, name)) return true;
        }
    } else if (v.isArray()) {
        for (const QJsonValue& m : v.toArray()) {
            if (holdsMember(m, name)) return true;
        }
    }
    return false;
}

// No teacher reply hands out a student's password (the roster import and the login keep them).
TEST_F(ViewsTest, NoPasswordInTeacherReplies) {
    const char* const routes[] = {"students", "examining", "class", "overview", "machine-info",
                                  "command/list", "service/list"};
    for (const char* route : routes) {
        const QJsonObject r =
            view(route, {{"page", 1}, {"pageSize", 200}, {"serviceId", svc.serviceId()}, {"studentCode", "X001"}});
        EXPECT_EQ(str(r, "code"), "0") << route << " " << json(r);
        EXPECT_FALSE(holdsMember(r, QStringLiteral("password"))) << route;
        EXPECT_EQ(json(r).find("pw-secret"), std::string::npos) << route;
    }
}

// The students reply is not cached and no log line carries a password.
TEST_F(ViewsTest, PasswordsStayOutOfCachesAndLogs) {
    cv_test::LogCapture log;
    auto r = client->Post("/api/mivo/teacher/students",
                          json(teacherBody({{"page", 1}, {"pageSize", 200}})), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r->body.find("pw-secret-7"), std::string::npos);
    auto refused = client->Post("/api/mivo/teacher/students", json(teacherBody({{"page", 0}})), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get_header_value("Cache-Control"), "no-store");
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "pw-secret"), 0);
    EXPECT_EQ(cv_test::countOf(text, "lm2026"), 0);
    EXPECT_EQ(cv_test::countOf(text, "handleServiceStudents: ok"), 1);
}

TEST_F(ViewsTest, OverviewCounters) {
    QJsonObject r = view("overview", {});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    QJsonObject d = data(r);
    EXPECT_EQ(str(d, "serviceId"), svc.serviceId().toStdString());
    EXPECT_EQ(d.value("examName").toString(), svc.fixture().serviceName);
    EXPECT_EQ(d.value("description").toString(), svc.fixture().description);
    EXPECT_TRUE(d.value("dbQueried").toBool());
    EXPECT_EQ(d.value("totalStudents").toInt(), svc.scalar("SELECT COUNT(*) FROM student_state").toInt());
    EXPECT_EQ(d.value("startedCount").toInt(), 10);
    EXPECT_EQ(d.value("submittedCount").toInt(), 20);
    EXPECT_EQ(d.value("uploadedCount").toInt(), 10);
    EXPECT_EQ(d.value("notUploadedCount").toInt(), 10);
    EXPECT_EQ(str(d, "classnames"), "Class A,Class B,Class C," + svc.fixture().classes.last().name.toStdString());
    const QStringList ips = cv_mivo::ServerConfig::lanIpv4List();
    EXPECT_EQ(d.value("localIp").toString(), ips.join(';'));
    EXPECT_EQ(d.value("localIpList").toArray().size(), ips.size());
    EXPECT_EQ(d.value("recommendedIp").toString(), cv_mivo::ServerConfig::primaryLanIpv4());
    const QJsonArray services = d.value("services").toArray();
    ASSERT_EQ(services.size(), 1);
    EXPECT_EQ(str(services[0].toObject(), "state"), "running");

    EXPECT_EQ(str(view("overview", {{"serviceId", svc.serviceId()}}), "code"), "0");
    EXPECT_EQ(str(view("overview", {{"serviceId", "26121599"}}), "msgKey"), "mivo.common.serviceNotRunning");

    // No running service.
    cv_mivo::ServiceRuntime::instance().clear();
    r = view("overview", {});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    d = data(r);
    EXPECT_EQ(str(d, "serviceId"), "");
    EXPECT_FALSE(d.value("dbQueried").toBool());
    EXPECT_EQ(d.value("totalStudents").toInt(), 0);
    EXPECT_EQ(d.value("services").toArray().size(), 0);
    EXPECT_EQ(str(d, "classnames"), "");
    EXPECT_TRUE(d.contains("localIpList"));
}

TEST_F(ViewsTest, MachineInfoIsTheConsolesHardware) {
    const QJsonObject r = view("machine-info", {});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const QJsonObject d = data(r);
    using cv_common::CvHardware;
    EXPECT_EQ(str(d, "hostname"), CvHardware::machineName());
    EXPECT_EQ(str(d, "machineSignature"), CvHardware::machineSignature());
    EXPECT_EQ(str(d, "os"), CvHardware::osInfo());
    EXPECT_EQ(str(d, "cpu"), CvHardware::cpuInfo());
    EXPECT_EQ(str(d, "memoryTotal"), CvHardware::memoryTotalGb() + "G");
    EXPECT_EQ(str(d, "mac"), CvHardware::macAddress());
    const auto disks = CvHardware::disks();
    const QJsonArray got = d.value("disk").toArray();
    ASSERT_EQ(static_cast<size_t>(got.size()), disks.size());
    for (size_t i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(str(got[int(i)].toObject(), "path"), disks[i].path);
        EXPECT_EQ(str(got[int(i)].toObject(), "totalG"), disks[i].totalG);
    }
    EXPECT_EQ(d.value("lanIps").toArray().size(), cv_mivo::ServerConfig::lanIpv4List().size());
    EXPECT_EQ(str(post("/api/mivo/teacher/machine-info", {}), "msgKey"), "mivo.auth.userCodeAndTokenRequired");
}

} // namespace

// With the state table unreadable the teacher's routes answer their database error (the
// overview as not queried), never counts of 0 or "student not found".
TEST_F(ViewsTest, AStateTableThatCannotBeReadIsTheRoutesServiceError) {
    ASSERT_TRUE(svc.exec("ALTER TABLE student_state RENAME TO student_state_gone"));
    const QJsonObject overview = view("overview", {});
    ASSERT_EQ(str(overview, "code"), "0") << json(overview);
    EXPECT_FALSE(data(overview).value("dbQueried").toBool());
    EXPECT_EQ(data(overview).value("totalStudents").toInt(), 0);

    const QJsonObject code{{"serviceId", svc.serviceId()}, {"studentCode", "X001"}};
    QJsonObject addTime = code;
    addTime.insert("seconds", 60);
    const std::vector<std::pair<const char*, QJsonObject>> routes = {
        {"students", {{"page", 1}, {"pageSize", 20}}},
        {"examining", {{"page", 1}, {"pageSize", 20}}},
        {"add-time", addTime},
        {"force-end", code},
        {"retest/apply", code},
        {"retest/reset", code},
    };
    for (const auto& r : routes) {
        const QJsonObject reply = view(r.first, r.second);
        EXPECT_EQ(str(reply, "code"), "1") << r.first << " " << json(reply);
        EXPECT_EQ(str(reply, "msgKey"), "mivo.common.dbOpenFailed") << r.first << " " << json(reply);
    }
}

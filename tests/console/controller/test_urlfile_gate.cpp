// The gate in front of the served material folders: every student upload (answer documents and
// the other roles) goes only to its owner, the logged-in teacher and the console's own machine;
// the platform's mirrored materials stay public.
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/op_files.h"
#include "console/controller/urlfile_gate.h"
#include "console/db/student_state_dao.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/console/controller/upload_test_support.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>

namespace {

using ctltest::str;

TEST(UrlfileGateNames, StudentUploadsAndOwners) {
    struct Case {
        const char* name;
        bool answer;
    };
    const Case cases[] = {
        {"S01_Q7.docx", true},          {"S01_21_Q7_2.enz", true},   {"S01_Q7.docx_enz", true},
        {"S01_material_Q7.xlsx", true}, {"S01_stddoc_Q7.docx", true}, {"S01_resource_Q7.zip", true},
        {"0123456789abcdef.png", false}, {"S01.jpg", false},         {"index.html", false},
        {"a.b_c", false},               {"S01_Q7", true},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_mivo::isStudentUploadName(QLatin1String(c.name)), c.answer) << c.name;
    // The readings of a name as one student's upload: role, type, question and sub-question.
    struct Reading {
        const char* name;
        const char* code;
        QStringList readings;   // "role/type/question/sub"
    };
    const Reading readings[] = {
        {"S01_21_Q7.docx", "S01", {"answer//21_Q7/", "answer//21/Q7", "answer/21/Q7/"}},
        {"S01_Q7_2.enz", "S01", {"answer//Q7_2/", "answer//Q7/2", "answer/Q7/2/"}},
        {"S01_material_Q7.xlsx", "S01", {"material//Q7/"}},
        {"S01_X_Q7.docx", "S01_X", {"answer//Q7/"}},
        {"S01_Q7.exe", "S01", {}},
        {"S01_Q7", "S01", {}},
        {"S012_Q7.docx", "S01", {}},
        {"S01_.docx", "S01", {}},
    };
    for (const Reading& r : readings) {
        QStringList got;
        for (const cv_mivo::UploadReading& u : cv_mivo::studentUploadReadings(QLatin1String(r.name), QLatin1String(r.code)))
            got << u.role + "/" + u.questionType + "/" + u.questionId + "/" + u.subId;
        got.sort();
        QStringList want = r.readings;
        want.sort();
        EXPECT_EQ(got, want) << r.name;
    }
    const QStringList codes{"S01", "S01_X", "S012"};
    EXPECT_EQ(cv_mivo::answerDocumentOwner("S01_X_Q7.docx", codes), "S01_X");
    EXPECT_EQ(cv_mivo::answerDocumentOwner("S01_Q7.docx", codes), "S01");
    EXPECT_EQ(cv_mivo::answerDocumentOwner("S012_Q7.docx", codes), "S012");
    EXPECT_EQ(cv_mivo::answerDocumentOwner("S0_Q7.docx", codes), "");
    EXPECT_EQ(cv_mivo::answerDocumentOwner("S01_resource_900701.zip", codes), "S01");
}

constexpr const char* kOwner = "S2026001";
constexpr const char* kLonger = "S2026001_9";   // one code is another followed by "_"
constexpr const char* kOtherStudent = "S2026002";
// Papers of T-100: op1 an office question (21), w1 a web question (52), cp-0 a composite one.

dbtest::ServiceDbSpec gateSpec() {
    dbtest::ServiceDbSpec fixture = dbtest::ServiceDbSpec::demo();
    dbtest::FixtureStudent s = fixture.students.first();
    s.studentCode = QLatin1String(kLonger);
    s.studentId = QStringLiteral("3009");
    fixture.students.append(s);
    return fixture;
}

class UrlfileGateTest : public ctltest::ApiServerTest {
protected:
    UrlfileGateTest() : ApiServerTest(gateSpec()) {}
    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        cv_mivo::StudentStateDao dao(svc.userCode(), svc.serviceId());
        ASSERT_TRUE(dao.setToken(QLatin1String(kLonger), QStringLiteral("longer-token")));
        ASSERT_TRUE(dao.setToken(QLatin1String(kOtherStudent), QStringLiteral("other-token")));
        // The gate reads the students' papers: the owner and the longer code start.
        for (const auto& who : {std::make_pair(kOwner, ctltest::kStudentToken), std::make_pair(kLonger, "longer-token")}) {
            QJsonObject body{{"serviceId", svc.serviceId()}, {"studentCode", who.first}, {"token", who.second},
                             {"paperId", "T-100"}};
            ASSERT_EQ(str(post("/api/mivo/student/start", body), "code"), "0") << who.first;
        }
        staticDir = QString::fromStdString(cv_common::PathCfg::instance().appRoot()) + "/static";
        folder = cv_mivo::MivoPathCfg::instance().urlfileDir(svc.serviceId());
        ASSERT_TRUE(folder.startsWith(staticDir + "/urlfile/"));
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const char* n : {"S2026001_21_op1.docx", "S2026001_9_op1.docx", "S2026001_7_w1.zip_enz",
                              "S2026001_22_op1.docx", "S2026001_1_cp-0_a.docx", "S2026001_material_op1.xlsx",
                              "S2026001_stddoc_op1.docx", "S2026001_resource_op1.zip", "S2026001_Q7.docx",
                              "0123456789abcdef.png"})
            ASSERT_TRUE(cv_test::writeFile((folder + "/" + n).toStdString(), std::string("content of ") + n));
        ASSERT_TRUE(QFile::link(folder + "/S2026001_21_op1.docx", folder + "/innocent.txt"));
    }

    std::string sid() const { return svc.serviceId().toStdString(); }
    ctltest::Query owner(const char* code, const char* token) const {
        return {{"serviceId", sid()}, {"studentCode", code}, {"token", token}};
    }
    ctltest::Query teacher() const { return {{"userCode", svc.userCode().toStdString()}, {"token", teacherToken}}; }

    // The gate's answer to a hand-built request from `peer`: -1 when it lets the request go on.
    int ask(const std::string& path, const ctltest::Query& query, const std::string& peer,
            cv_httpsvr::RawResponse* out = nullptr) const {
        cv_httpsvr::RawRequest raw;
        raw.method = "GET";
        raw.path = path;
        raw.peerAddress = peer;
        for (const auto& kv : query) raw.parameters.emplace(kv.first, kv.second);
        const cv_httpsvr::HttpRequest request(&raw);
        cv_httpsvr::RawResponse response;
        const cv_mivo::UrlfileGate gate(staticDir);
        const bool handled = gate.handle(request, response);
        if (out) *out = response;
        return handled ? response.status : -1;
    }

    QString staticDir;
    QString folder;
};

TEST_F(UrlfileGateTest, LabPeersByCredentials) {
    const std::string doc = "/urlfile/" + sid() + "/S2026001_21_op1.docx";
    const std::string longer = "/urlfile/" + sid() + "/S2026001_9_op1.docx";
    auto file = [this](const char* name) { return "/urlfile/" + sid() + "/" + name; };
    const std::string lab = "10.0.0.7";
    ctltest::Query wrongService = owner(kOwner, ctltest::kStudentToken);
    wrongService[0].second = "26121599";
    ctltest::Query badTeacher = teacher();
    badTeacher[1].second = "not-the-token";
    struct Case {
        const char* label;
        std::string path;
        ctltest::Query query;
        std::string peer;
        int status;
    };
    const Case cases[] = {
        {"owner", doc, owner(kOwner, ctltest::kStudentToken), lab, 200},
        {"another student", doc, owner(kOtherStudent, "other-token"), lab, 403},
        {"another student naming the owner", doc, owner(kOwner, "other-token"), lab, 403},
        {"wrong token", doc, owner(kOwner, "wrong"), lab, 403},
        {"stored digest as token", doc,
         owner(kOwner, cv_mivo::studentTokenDigest(ctltest::kStudentToken).toStdString().c_str()), lab, 403},
        {"other service id", doc, wrongService, lab, 403},
        {"no credentials", doc, {}, lab, 403},
        {"teacher", doc, teacher(), lab, 200},
        {"teacher with a wrong token", doc, badTeacher, lab, 403},
        {"longer code's owner", longer, owner(kLonger, "longer-token"), lab, 200},
        {"shorter code is not the owner", longer, owner(kOwner, ctltest::kStudentToken), lab, 403},
        // S2026001_7 is on no roster: the name reads as S2026001's answer of type 7 for w1, a web
        // question of his paper of another type.
        {"off-roster longer code", file("S2026001_7_w1.zip_enz"), owner(kOwner, ctltest::kStudentToken), lab, 403},
        {"type other than the stored one", file("S2026001_22_op1.docx"), owner(kOwner, ctltest::kStudentToken), lab,
         403},
        {"sub-question of its type", file("S2026001_1_cp-0_a.docx"), owner(kOwner, ctltest::kStudentToken), lab, 200},
        {"question not on the paper", file("S2026001_Q7.docx"), owner(kOwner, ctltest::kStudentToken), lab, 403},
        {"loopback", doc, {}, "127.0.0.1", 200},
        {"mapped loopback", doc, {}, "::ffff:127.0.0.1", 200},
        {"IPv6 loopback", doc, {}, "::1", 200},
        {"double slashes", "/urlfile//" + sid() + "//S2026001_21_op1.docx", {}, lab, 403},
        {"dot segment", "/urlfile/" + sid() + "/./S2026001_21_op1.docx", {}, lab, 403},
        {"link to it", "/urlfile/" + sid() + "/innocent.txt", {}, lab, 403},
        {"link, owner", "/urlfile/" + sid() + "/innocent.txt", owner(kOwner, ctltest::kStudentToken), lab, 200},
        {"missing answer name", "/urlfile/" + sid() + "/S2026001_Q9.docx", {}, lab, 403},
        {"material upload, no credentials", "/urlfile/" + sid() + "/S2026001_material_op1.xlsx", {}, lab, 403},
        {"stddoc upload, no credentials", "/urlfile/" + sid() + "/S2026001_stddoc_op1.docx", {}, lab, 403},
        {"resource upload, no credentials", "/urlfile/" + sid() + "/S2026001_resource_op1.zip", {}, lab, 403},
        {"resource upload, another student", "/urlfile/" + sid() + "/S2026001_resource_op1.zip",
         owner(kOtherStudent, "other-token"), lab, 403},
        {"resource upload, owner", "/urlfile/" + sid() + "/S2026001_resource_op1.zip",
         owner(kOwner, ctltest::kStudentToken), lab, 200},
        {"stddoc upload, teacher", "/urlfile/" + sid() + "/S2026001_stddoc_op1.docx", teacher(), lab, 200},
        {"material upload, loopback", "/urlfile/" + sid() + "/S2026001_material_op1.xlsx", {}, "127.0.0.1", 200},
        {"missing resource name", "/urlfile/" + sid() + "/S2026001_resource_Q9.zip", {}, lab, 403},
        {"mirror is public", "/urlfile/" + sid() + "/0123456789abcdef.png", {}, lab, -1},
        {"not under urlfile", "/web_student/S2026001_21_op1.docx", {}, lab, -1},
    };
    for (const Case& c : cases) {
        cv_httpsvr::RawResponse r;
        EXPECT_EQ(ask(c.path, c.query, c.peer, &r), c.status) << c.label;
        if (c.status == 200) {
            const std::string name = c.path.substr(c.path.rfind('/') + 1);
            EXPECT_EQ(r.body, "content of " + (name == "innocent.txt" ? std::string("S2026001_21_op1.docx") : name))
                << c.label;
            EXPECT_EQ(cv_httpsvr::rawHeader(r, "Cache-Control"), "no-store") << c.label;
        } else if (c.status == 403) {
            EXPECT_EQ(r.body, "403 forbidden") << c.label;
        }
    }
}

// Over HTTP from the console's own machine: student uploads are served with no-store, the
// mirrors as before; no log line carries the query's token.
TEST_F(UrlfileGateTest, LoopbackOverHttp) {
    cv_test::LogCapture log;
    auto r = client->Get(ctltest::withQuery("/urlfile/" + sid() + "/S2026001_21_op1.docx",
                                            owner(kOwner, ctltest::kStudentToken)).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "content of S2026001_21_op1.docx");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    r = client->Get(("/urlfile/" + sid() + "/0123456789abcdef.png").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=60");
    // Refused from a lab peer: the token is not in the log.
    ask("/urlfile/" + sid() + "/S2026001_21_op1.docx", owner(kOwner, "secret-wrong-token"), "10.0.0.7");
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, ctltest::kStudentToken), 0);
    EXPECT_EQ(cv_test::countOf(text, "secret-wrong-token"), 0);
    EXPECT_EQ(cv_test::countOf(text, "UrlfileGate: student upload refused"), 1);
}

} // namespace

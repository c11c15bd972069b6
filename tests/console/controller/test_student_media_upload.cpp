// Screenshots, traces and videos of a student over the console's HTTP server: their folders,
// their names, the suffix rules and the refusals in their order.
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/media_store.h"
#include "console/controller/student_controller.h"
#include "console/controller/upload_store.h"
#include "console/httpsvr/router.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/console/controller/upload_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

namespace {

using ctltest::json;
using ctltest::str;

using ctltest::kStudentCode;

class MediaUploadTest : public ctltest::ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(svc.setExamState(kStudentCode, 1, 3600));
        ASSERT_TRUE(cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId())
                        .setToken(kStudentCode, QString::fromLatin1(ctltest::kStudentToken)));
    }
    void TearDown() override {
        cv_mivo::mediaStoreRules() = rules;
        cv_mivo::MediaQuota::instance().setClock({});
        cv_mivo::MediaQuota::instance().forgetAll();
        cv_mivo::uploadWriter() = saved;
        cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
        ApiServerTest::TearDown();
    }
    ctltest::Query auth(const char* code = ctltest::kStudent, const char* token = ctltest::kStudentToken) const {
        return {{"serviceId", svc.serviceId().toStdString()}, {"studentCode", code}, {"token", token}};
    }
    QJsonObject send(const char* kind, const ctltest::Query& q, const std::string& fileName,
                     const std::string& content = "media bytes") {
        auto r = ctltest::postFile(*client, std::string("/api/mivo/student/upload/") + kind, q, fileName, content);
        EXPECT_TRUE(r);
        if (!r) return QJsonObject();
        EXPECT_EQ(r->status, 200);
        return ctltest::bodyOf(r->body);
    }
    QString dir(const char* kind) const {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), QLatin1String(kind));
    }
    QStringList files(const char* kind) const { return QDir(dir(kind)).entryList(QDir::Files); }
    // The student starts anew, with a paper (an operation document needs a question of it).
    void startPaper() {
        ASSERT_TRUE(svc.setExamState(kStudentCode, 0, 3600));
        ASSERT_TRUE(cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId())
                        .setToken(kStudentCode, QString::fromLatin1(ctltest::kStudentToken)));
        QJsonObject start = studentBody();
        start.insert("paperId", "T-100");
        const QJsonObject started = post("/api/mivo/student/start", start);
        ASSERT_EQ(str(started, "code"), "0") << json(started);
    }

    cv_mivo::UploadWriter saved = cv_mivo::uploadWriter();
    const cv_mivo::MediaStoreRules rules = cv_mivo::mediaStoreRules();
};

// The media upload worker's file name pattern for a kind.
QRegularExpression mediaPattern(const QString& kind) {
    return QRegularExpression(QStringLiteral("^%1_([A-Za-z0-9_-]{1,64})_\\d{6}_\\d{6}_[0-9a-f]{8}(\\.[A-Za-z0-9]{1,10})?$")
                                  .arg(QRegularExpression::escape(kind)));
}

TEST_F(MediaUploadTest, FilesLandInTheirFoldersUnderWorkerNames) {
    // Ten days ahead on the server clock: the name carries the server's local time.
    cv_mivo::SvrTimeService::instance().reset();
    cv_mivo::SvrTimeService::instance().setLocalClock([] { return QDateTime::currentSecsSinceEpoch() + 864000; });
    struct Kind {
        const char* route;
        const char* folder;
        const char* word;
    };
    for (const Kind& k : {Kind{"screen", "student_screen", "screen"}, Kind{"trace", "student_trace", "trace"},
                          Kind{"video", "student_video", "video"}}) {
        SCOPED_TRACE(k.route);
        const QString day = QDateTime::fromSecsSinceEpoch(cv_mivo::SvrTimeService::instance().nowSecs())
                                .toString(QStringLiteral("yyMMdd"));
        const QJsonObject r = send(k.route, auth(), "shot.webp", std::string("bytes ") + k.route);
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        const QJsonObject d = r.value("data").toObject();
        EXPECT_EQ(str(d, "status"), "uploaded");
        EXPECT_EQ(str(d, "fileType"), k.word);
        const QString savedAs = d.value("savedAs").toString();
        EXPECT_FALSE(savedAs.contains('/'));
        EXPECT_TRUE(mediaPattern(QLatin1String(k.word)).match(savedAs).hasMatch()) << savedAs.toStdString();
        EXPECT_TRUE(savedAs.startsWith(QStringLiteral("%1_%2_%3_").arg(QLatin1String(k.word), kStudentCode, day)))
            << savedAs.toStdString();
        EXPECT_EQ(files(k.folder), QStringList{savedAs});
        QFile f(dir(k.folder) + "/" + savedAs);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("bytes ") + k.route);
    }
    // Two in the same second: two names.
    const QString a = send("screen", auth(), "a.png").value("data").toObject().value("savedAs").toString();
    const QString b = send("screen", auth(), "a.png").value("data").toObject().value("savedAs").toString();
    EXPECT_NE(a, b);
    EXPECT_EQ(files("student_screen").size(), 3);
}

TEST_F(MediaUploadTest, SuffixRules) {
    struct Case {
        const char* fileName;
        const char* ending;   // nullptr: refused
    };
    const Case cases[] = {
        {"shot.WEBP", ".WEBP"}, {"shot.tar.gz", ".gz"},       {"notes", ""},
        {"a.abcdefghij", ".abcdefghij"}, {"a.abcdefghijk", nullptr}, {"a.we-bp", nullptr},
        {"a.", ""},            {"a.p%20g", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        const QJsonObject r = send("trace", auth(), c.fileName);
        if (!c.ending) {
            EXPECT_EQ(str(r, "msgKey"), "mivo.student.upload.saveFailed");
            continue;
        }
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        const QString savedAs = r.value("data").toObject().value("savedAs").toString();
        EXPECT_TRUE(mediaPattern("trace").match(savedAs).hasMatch()) << savedAs.toStdString();
        if (*c.ending)
            EXPECT_TRUE(savedAs.endsWith(QLatin1String(c.ending))) << savedAs.toStdString();
        else
            EXPECT_FALSE(savedAs.contains('.')) << savedAs.toStdString();
    }
}

// Each refusal in its place: a later condition is already true when an earlier one refuses.
TEST_F(MediaUploadTest, RefusalsInOrder) {
    EXPECT_EQ(str(send("screen", auth("S 01", "wrong"), "a.png"), "msgKey"), "mivo.student.upload.saveFailed");
    EXPECT_EQ(str(send("screen", auth(ctltest::kStudent, "wrong"), "a.png"), "msgKey"), "mivo.auth.tokenMismatch");

    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));
    EXPECT_EQ(str(send("screen", auth(), "bad-.x-y"), "msgKey"), "mivo.auth.serviceInterrupted");
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));

    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    EXPECT_EQ(str(send("screen", auth(), "a.png"), "msgKey"), "mivo.service.finishing");
    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());

    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(send("video", auth(), "", ""), "msgKey"), "mivo.student.upload.alreadySubmittedCannotUpload");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 1 WHERE student_code = ?", {kStudentCode}));

    EXPECT_EQ(str(send("video", auth(), "", ""), "msgKey"), "mivo.student.upload.fileMissing");
    EXPECT_EQ(str(send("video", auth(), "a.png", ""), "msgKey"), "mivo.student.upload.fileMissing");

    // The kind's folder cannot be made: a file stands in its place.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(dir("student_video")).absolutePath()));
    ASSERT_TRUE(cv_test::writeFile(dir("student_video").toStdString(), "x"));
    EXPECT_EQ(str(send("video", auth(), "a.b-c"), "msgKey"), "mivo.student.upload.saveFailed");
    EXPECT_EQ(str(send("video", auth(), "a.mp4"), "msgKey"), "mivo.student.upload.invalidServiceDir");

    cv_mivo::uploadWriter() = [](const QString&, const cv_httpsvr::UploadedFile&, QString* e) {
        *e = QStringLiteral("write: x written=3");
        return false;
    };
    EXPECT_EQ(str(send("trace", auth(), "a.png"), "msgKey"), "mivo.student.upload.saveFailed");
    EXPECT_TRUE(files("student_trace").isEmpty());
}

// A body over the frame's multipart limit is refused before any handler: nothing is written.
TEST_F(MediaUploadTest, OversizedBodyNeverReachesTheHandler) {
    cv_httpsvr::HttpServer small;
    const int smallPort = cv_test::freeLoopbackPort();
    small.config().port = smallPort;
    small.config().bindAddress = QStringLiteral("127.0.0.1");
    small.config().maxMultipartSize = 64 * 1024;
    small.mount(QStringLiteral("/api/mivo/student"), controllers.student->router());
    ASSERT_TRUE(small.start());
    httplib::Client c("127.0.0.1", smallPort);
    auto r = ctltest::postFile(c, "/api/mivo/student/upload/screen", auth(), "big.png", std::string(200 * 1024, 'x'));
    if (r) EXPECT_NE(r->status, 200);
    EXPECT_TRUE(files("student_screen").isEmpty());
    r = ctltest::postFile(c, "/api/mivo/student/upload/screen", auth(), "small.png", std::string(1024, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(str(ctltest::bodyOf(r->body), "code"), "0") << r->body;
    EXPECT_EQ(files("student_screen").size(), 1);
}

} // namespace

namespace {

// Hostile multipart bodies on both kinds of upload route: more than 64 parts get 400 with the
// route's error text; a file part whose leading credentials are wrong or missing is refused
// before it is held; a good upload's temporary file ends up as the stored file, none is left.
TEST_F(MediaUploadTest, BoundedMultipartBodies) {
    startPaper();
    if (HasFatalFailure()) return;
    const std::string sid = svc.serviceId().toStdString();
    auto field = [](const std::string& name, const std::string& value) {
        return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    auto fields = [&](const char* token) {
        return field("serviceId", sid) + field("studentCode", ctltest::kStudent) + field("token", token);
    };
    const std::string file =
        "--B\r\nContent-Disposition: form-data; name=\"fileToUpload\"; filename=\"a.zip\"\r\n\r\n" +
        std::string(100000, 'd') + "\r\n";
    std::string empties;
    for (int i = 0; i < 65; ++i) empties += field("e", "");
    const std::string end = "--B--\r\n";
    struct Case {
        const char* label;
        std::string body;
        int status;
        const char* key;   // empty: stored
        std::string token = ctltest::kStudentToken;
    };
    const Case cases[] = {
        {"65 parts", fields(ctltest::kStudentToken) + empties + file + end, 400, "mivo.student.upload.saveFailed"},
        {"wrong token", fields("wrong-token") + file + end, 200, "mivo.auth.tokenMismatch", "wrong-token"},
        {"credentials after the file", file + fields(ctltest::kStudentToken) + end, 200,
         "mivo.student.upload.saveFailed"},
        {"credentials first", fields(ctltest::kStudentToken) + file + end, 200, ""},
    };
    const QString serviceDir = cv_mivo::MivoPathCfg::instance().serviceDir(svc.userCode(), svc.serviceId());
    const QString urlfile = cv_mivo::MivoPathCfg::instance().urlfileDir(svc.serviceId());
    for (const char* route :
         {"/api/mivo/student/upload/screen", "/api/mivo/student/op/ques/upload?role=resource&questionId=op1"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(route) + " " + c.label);
            const int before = files("student_screen").size() + QDir(urlfile).entryList(QDir::Files).size();
            // The operation route takes the agent's signed uploads only.
            httplib::Headers headers;
            if (std::string(route).find("/op/ques/") != std::string::npos)
                headers = cv_test::agentSignature("POST", route, c.body, c.token);
            auto r = client->Post(route, headers, c.body, "multipart/form-data; boundary=B");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status);
            const QJsonObject reply = ctltest::bodyOf(r->body);
            EXPECT_EQ(str(reply, "msgKey"), c.key) << r->body;
            const int after = files("student_screen").size() + QDir(urlfile).entryList(QDir::Files).size();
            EXPECT_EQ(after, before + (*c.key ? 0 : 1));
            EXPECT_TRUE(QDir(serviceDir).entryList({".upload-*"}, QDir::Files | QDir::Hidden).isEmpty());
        }
    }
}

// Each kind's largest legitimate file is stored; one byte more is refused with 413 and the API
// envelope. The operation document goes through its own route, for a question of the paper.
TEST_F(MediaUploadTest, TheLargestFileOfEachKindIsStoredOneByteMoreIsNot) {
    startPaper();
    if (HasFatalFailure()) return;
    struct Kind {
        std::string route;
        int64_t largest;
        std::string fileName;
    } kinds[] = {
        {"/api/mivo/student/upload/screen", cv_mivo::kMaxScreenshotBytes, "shot.jpg"},
        {"/api/mivo/student/upload/trace", cv_mivo::kMaxTraceBytes, "trace.bin"},
        {"/api/mivo/student/upload/video", cv_mivo::kMaxVideoBytes, "video.webm"},
        {"/api/mivo/student/op/ques/upload", cv_mivo::kMaxOperationDocumentBytes, "work.docx"},
    };
    ctltest::Query q = auth();
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.route);
        ctltest::Query query = q;
        if (k.route.find("/op/") != std::string::npos) query.push_back({"questionId", "op1"});
        // The operation document as the agent's engine sends it (signed, its fields in the form).
        const bool engine = k.route.find("/op/") != std::string::npos;
        auto post = [&](const std::string& content) {
            return engine ? ctltest::postAgentFile(*client, k.route, query, k.fileName, content)
                          : ctltest::postFile(*client, k.route, query, k.fileName, content);
        };
        std::string content(static_cast<size_t>(k.largest), 'm');
        auto r = post(content);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(str(ctltest::bodyOf(r->body), "code"), "0") << r->body;
        content.push_back('m');
        r = post(content);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(str(ctltest::bodyOf(r->body), "msgKey"), "mivo.common.bodyTooLarge") << r->body;
    }
}

// What a student's media may hold on the console, and a whole service's: beyond either an upload
// is refused for good (4xx, "mivo.student.upload.quotaExceeded"); files the media worker has sent
// on (and removed) make room again.
TEST_F(MediaUploadTest, MediaQuotasPerStudentAndPerService) {
    int64_t now = 0;
    cv_mivo::MediaQuota::instance().setClock([&now] { return now; });
    cv_mivo::MediaQuota::instance().forgetAll();
    cv_mivo::mediaStoreRules().studentQuotaBytes = 1000;
    const std::string bytes(600, 's');
    EXPECT_EQ(str(send("screen", auth(), "a.jpg", bytes), "code"), "0");
    auto r = ctltest::postFile(*client, "/api/mivo/student/upload/trace", auth(), "b.bin", bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    const QJsonObject refused = ctltest::bodyOf(r->body);
    EXPECT_EQ(str(refused, "msgKey"), "mivo.student.upload.quotaExceeded");
    EXPECT_EQ(refused.value("msg").toString(), QString::fromUtf8("上传空间已用完"));
    EXPECT_TRUE(files("student_trace").isEmpty());
    // The worker sent the screenshot on: once the folders are counted again there is room.
    for (const QString& f : files("student_screen")) QFile::remove(dir("student_screen") + "/" + f);
    now += 1000;
    EXPECT_EQ(str(send("trace", auth(), "b.bin", bytes), "code"), "0");

    // The service's quota holds every student's media.
    cv_mivo::mediaStoreRules().studentQuotaBytes = 1 << 20;
    cv_mivo::mediaStoreRules().serviceQuotaBytes = 1000;
    ASSERT_TRUE(svc.setExamState(QStringLiteral("S2026002"), 1, 3600));
    ASSERT_TRUE(cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId()).setToken("S2026002", "token-of-2"));
    r = ctltest::postFile(*client, "/api/mivo/student/upload/screen", auth("S2026002", "token-of-2"), "c.jpg", bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(str(ctltest::bodyOf(r->body), "msgKey"), "mivo.student.upload.quotaExceeded");
}

// Below the free space kept for answers, media wait (503, the API envelope, Retry-After) and an
// answer is still saved.
TEST_F(MediaUploadTest, LowDiskRefusesMediaBeforeAnswers) {
    loadProcessConfig();
    if (HasFatalFailure()) return;
    startPaper();
    if (HasFatalFailure()) return;
    cv_mivo::mediaStoreRules().minFreeBytes = int64_t(1) << 60;
    auto r = ctltest::postFile(*client, "/api/mivo/student/upload/screen", auth(), "a.jpg", "bytes");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_FALSE(r->get_header_value("Retry-After").empty());
    EXPECT_EQ(str(ctltest::bodyOf(r->body), "msgKey"), "mivo.common.serverBusy");
    EXPECT_TRUE(files("student_screen").isEmpty());
    QJsonObject answer = studentBody();
    answer.insert("questionId", "j1");
    answer.insert("questionType", 3);
    answer.insert("answer", "T");
    EXPECT_EQ(str(post("/api/mivo/student/submit/answer", answer), "code"), "0");
}

} // namespace

// The upload and media workers in-process: what a pass skips (no teacher, no running service, a
// closed session file, a finish, a purge), passes on the worker's own thread (start then wake),
// and the media folders' name rule, per-pass limits and retry table under an injected clock.
#include "console/app/config/mivo_path_cfg.h"
#include "console/service/auth_service.h"
#include "console/service/data_purge_service.h"
#include "console/service/exam_service.h"
#include "console/service/upload_worker.h"

#include "service_test_support.h"
#include "tests/console/cloud/upload_service_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QThread>

#include <string>

using cv_mivo::MediaUploadWorker;
using cv_mivo::UploadWorker;

namespace {

using svctest::kS1;

class UploadWorkerTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        cv_test::ensureQtApp();
        RunningServiceTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));
        cv_test::scriptUploads([this](const QString&, const QString&, const QString& student, const cv_mivo::UploadTask&,
                                      QString*, cv_mivo::UploadFailureClass*) {
            uploads.fetch_add(1);
            (void)student;
            return true;
        });
    }
    void TearDown() override {
        cv_test::clearUploadScript();
        cv_mivo::AuthService::instance().clearAllSessions();
        RunningServiceTest::TearDown();
    }
    void submitted(const QString& code) {
        ASSERT_NO_FATAL_FAILURE(start(code));
        ASSERT_TRUE(cv_mivo::ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), code));
    }
    std::string poll(UploadWorker& w) {
        cv_test::LogCapture capture;
        w.poll();
        return capture.take();
    }
    int pendingTasks() {
        return svc.scalar("SELECT count(*) FROM upload_task WHERE state = 0").toInt();
    }
    std::atomic<int> uploads{0};
};

} // namespace

TEST_F(UploadWorkerTest, APassDeliversTheRunningServicesTasks) {
    submitted(kS1);
    UploadWorker w;
    poll(w);
    EXPECT_EQ(uploads.load(), 1);
    EXPECT_EQ(pendingTasks(), 0);
    EXPECT_EQ(svc.scalar("SELECT up_state FROM student_state WHERE student_code = ?", {kS1}).toInt(), 1);
}

TEST_F(UploadWorkerTest, PassesThatSkip) {
    submitted(kS1);
    UploadWorker w;
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> undo;
        const char* line;   // written by the pass; empty: nothing about the skip
    };
    const std::vector<Case> cases = {
        {"no teacher", [] { cv_mivo::AuthService::instance().clearAllSessions(); },
         [this] { cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr); },
         "UploadWorker::poll: no current teacher userCode, skip"},
        {"closed session file", [this] { svc.writeSession("closed", QDateTime::currentSecsSinceEpoch()); },
         [this] { svc.writeSession("running", QDateTime::currentSecsSinceEpoch()); }, ""},
        {"finishing", [this] { cv_mivo::ExamService::instance().setFinishing(svc.serviceId()); },
         [this] { cv_mivo::ExamService::instance().clearFinishing(svc.serviceId()); }, ""},
        {"purge", [] { cv_mivo::DataPurgeService::instance().beginPurging(); },
         [] { cv_mivo::DataPurgeService::instance().endPurging(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        const std::string log = poll(w);
        c.undo();
        EXPECT_EQ(uploads.load(), 0);
        if (*c.line)
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("ExamService::runUploader"), std::string::npos) << log;
    }
    EXPECT_EQ(pendingTasks(), 1);
    poll(w);
    EXPECT_EQ(uploads.load(), 1);
}

TEST_F(UploadWorkerTest, NoRunningServiceIsLoggedOnce) {
    submitted(kS1);
    cv_mivo::ServiceRuntime::instance().clear();
    UploadWorker w;
    std::string log;
    for (int i = 0; i < 3; ++i)
        log += poll(w);
    EXPECT_EQ(cv_test::countOf(log, "UploadWorker::poll: no active service loaded, skip all uploads"), 1) << log;
    EXPECT_EQ(uploads.load(), 0);
}

TEST_F(UploadWorkerTest, StartThenWakeRunsTwoPassesOnTheWorkersThread) {
    QThread thread;
    auto* w = new UploadWorker();
    w->setIntervalMs(3600000);
    w->moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(w, "start", Qt::QueuedConnection);
    QMetaObject::invokeMethod(w, "wake", Qt::QueuedConnection);
    QElapsedTimer t;
    t.start();
    while (w->passCount() < 2 && t.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_EQ(w->passCount(), 2);
    w->requestStop();
    QMetaObject::invokeMethod(w, "wake", Qt::QueuedConnection);
    QThread::msleep(200);
    EXPECT_EQ(w->passCount(), 2) << "no pass after a stop request";
    QMetaObject::invokeMethod(w, "deleteLater", Qt::QueuedConnection);
    thread.quit();
    thread.wait();
}

// Media ------------------------------------------------------------------------------------------

TEST(MediaUploadWorkerNames, MatchTheKindAndPattern) {
    const QString long64(64, QLatin1Char('a'));
    struct Case {
        const char* kind;
        QString name;
        const char* student;   // null: no match
    };
    const Case cases[] = {
        {"screen", "screen_S001_250307_140509_0a1b2c3d.webp", "S001"},
        {"screen", "screen_S001_250307_140509_0A1B2C3D.webp", nullptr},
        {"screen", "screen_" + QString(65, 'a') + "_250307_140509_0a1b2c3d.webp", nullptr},
        {"screen", "screen_" + long64 + "_250307_140509_0a1b2c3d.webp", "x"},
        {"video", "video_S001_250307_140509_0a1b2c3d", "S001"},
        {"video", "video_S001_250307_140509_0a1b2c3d.abcdefghijk", nullptr},
        {"video", "video_S001_250307_140509_0a1b2c3d.abcdefghij", "S001"},
        {"video", "video_S_0-1_250307_140509_0a1b2c3d.mp4", "S_0-1"},
        {"video", "screen_S001_250307_140509_0a1b2c3d.mp4", nullptr},
        {"trace", "trace_S001_25030_140509_0a1b2c3d.json", nullptr},
        {"trace", "trace_S001_250307_140509_0a1b2c3d.json.gz", nullptr},
        {"", "_S001_250307_140509_0a1b2c3d", nullptr},
        {"trace", "", nullptr},
        {"a.c", "abc_S1_250307_140509_0a1b2c3d", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QString student;
        const bool matched = MediaUploadWorker::matchMediaName(c.kind, c.name, &student);
        EXPECT_EQ(matched, c.student != nullptr);
        if (c.student && std::string(c.student) != "x")
            EXPECT_EQ(student.toStdString(), c.student);
    }
}

namespace {

class MediaWorkerTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        cv_test::ensureQtApp();
        RunningServiceTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));
        worker.setClockForTests([this] { return now; });
        worker.setUploadForTests([this](const QString& path, const QString& key, int64_t) {
            tried << QFileInfo(path).fileName();
            keys << key;
            return failing.contains(QFileInfo(path).fileName()) ? QString() : QStringLiteral("http://cdn") + key;
        });
    }
    void TearDown() override {
        cv_mivo::AuthService::instance().clearAllSessions();
        RunningServiceTest::TearDown();
    }
    QString dir(const char* folder) {
        const QString d = cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), folder);
        QDir().mkpath(d);
        return d;
    }
    QString media(const char* folder, const char* kind, int n, const char* student = "S2026001") {
        const QString name = QStringLiteral("%1_%2_250307_1405%3_0a1b2c3d.bin").arg(kind, student).arg(n, 2, 10, QLatin1Char('0'));
        EXPECT_TRUE(cv_test::writeFile((dir(folder) + "/" + name).toStdString(), "m"));
        return name;
    }
    QStringList left(const char* folder) { return QDir(dir(folder)).entryList(QDir::Files, QDir::Name); }
    void pass() {
        tried.clear();
        keys.clear();
        cv_test::LogCapture capture;
        worker.poll();
        log = capture.take();
    }

    MediaUploadWorker worker;
    int64_t now = QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9), Qt::LocalTime).toSecsSinceEpoch();
    QStringList failing;
    QStringList tried;
    QStringList keys;
    std::string log;
};

} // namespace

TEST_F(MediaWorkerTest, FilesAreStoredUnderTheirKindAndDeleted) {
    const QString screen = media("student_screen", "screen", 1);
    const QString trace = media("student_trace", "trace", 1);
    const QString video = media("student_video", "video", 1);
    ASSERT_TRUE(cv_test::writeFile((dir("student_video") + "/notes.txt").toStdString(), "x"));
    pass();
    EXPECT_EQ(tried, (QStringList{video, trace, screen})) << "folders in order video, trace, screen";
    EXPECT_EQ(keys[0].toStdString(), "/cv_mivo/video/2025/03/T2026001/26121501/" + video.toStdString());
    EXPECT_EQ(keys[2].toStdString(), "/cv_mivo/screen/2025/03/T2026001/26121501/" + screen.toStdString());
    EXPECT_EQ(left("student_video"), QStringList{"notes.txt"});
    EXPECT_TRUE(left("student_screen").isEmpty());
    EXPECT_NE(log.find("MediaUpload: uploaded studentCode= S2026001  kind= screen  url= http://cdn/cv_mivo/screen/"),
              std::string::npos)
        << log;
}

TEST_F(MediaWorkerTest, LimitsPerPassAndTheRetryDelay) {
    QStringList videos;
    for (int i = 0; i < 5; ++i)
        videos << media("student_video", "video", i);
    for (int i = 0; i < 12; ++i)
        media("student_trace", "trace", i);
    failing = videos.mid(0, 3);   // the three that sort first keep failing

    pass();
    EXPECT_EQ(tried.mid(0, 3), videos.mid(0, 3));
    EXPECT_EQ(tried.size(), 3 + 10);
    EXPECT_EQ(left("student_trace").size(), 2);
    EXPECT_EQ(cv_test::countOf(log, "MediaUpload: upload failed/skipped, file="), 3) << log;
    for (const QString& v : failing)
        EXPECT_EQ(worker.retryTable().value(dir("student_video") + "/" + v), now + 180);

    // While the three wait out their delay the others take their places.
    now += 60;
    pass();
    EXPECT_EQ(tried.mid(0, 2), videos.mid(3, 2));
    EXPECT_EQ(left("student_video"), failing);
    EXPECT_EQ(left("student_trace").size(), 0);

    // Once due they are tried again, and a success clears their entry.
    now += 121;
    failing.clear();
    pass();
    EXPECT_EQ(tried, videos.mid(0, 3));
    EXPECT_TRUE(left("student_video").isEmpty());
    EXPECT_TRUE(worker.retryTable().isEmpty());
}

TEST_F(MediaWorkerTest, PassesThatUploadNothing) {
    media("student_screen", "screen", 1);
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"no teacher", [] { cv_mivo::AuthService::instance().clearAllSessions(); },
         [this] { cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr); }},
        {"no running service", [] { cv_mivo::ServiceRuntime::instance().clear(); },
         [this] { cv_mivo::ServiceRuntime::instance().refresh(svc.userCode()); }},
        {"finishing", [this] { cv_mivo::ExamService::instance().setFinishing(svc.serviceId()); },
         [this] { cv_mivo::ExamService::instance().clearFinishing(svc.serviceId()); }},
        {"finish stopped waiting", [this] { cv_mivo::ExamService::instance().setUploadAborted(svc.serviceId()); },
         [this] { cv_mivo::ExamService::instance().clearUploadAborted(svc.serviceId()); }},
        {"purge", [] { cv_mivo::DataPurgeService::instance().beginPurging(); },
         [] { cv_mivo::DataPurgeService::instance().endPurging(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        pass();
        c.undo();
        EXPECT_TRUE(tried.isEmpty());
        EXPECT_EQ(log.find("MediaUpload"), std::string::npos) << log;
    }
    EXPECT_EQ(left("student_screen").size(), 1);
    pass();
    EXPECT_EQ(tried.size(), 1);
}

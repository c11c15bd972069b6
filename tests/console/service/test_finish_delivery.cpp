// What the finish does with the students' work, against the simulated platform: who is still in
// the exam is handed in, the finish's own pass delivers, and what it could not deliver is kept in
// the archive with its tasks and reports; the archive pass then delivers from there (operation
// documents from the archived materials, earlier archives of the same id, tasks that failed for
// good, each after its backoff) and removes only an archive that was kept for its papers.
#include "console/db/service_place.h"
#include "console/service/archive_meta.h"

#include "upload_service_fixture.h"

#include <QDir>
#include <QFileInfo>

namespace {

using cv_mivo::ExamService;
using cv_mivo::ServicePlace;
using uploadtest::kS1;
using uploadtest::kS2;
using cv_test::s;

class FinishDeliveryTest : public uploadtest::UploadServiceTest {
protected:
    void TearDown() override {
        ExamService::instance().forgetHeldConnections(svc.serviceId());
        UploadServiceTest::TearDown();
    }
    ExamService& exam() { return ExamService::instance(); }
    QString archive(const QString& suffix = QString()) {
        return cv_mivo::MivoPathCfg::instance().archiveServiceDir(svc.userCode(), svc.serviceId()) + suffix;
    }
    // The students whose records the platform accepted.
    std::set<std::string> recorded() {
        std::set<std::string> out;
        for (const json& r : records()) out.insert(r.value("studentCode", ""));
        return out;
    }
    size_t statusPosts(const char* status) {
        size_t n = 0;
        for (const json& e : sim->journal("?path=%2FexamRecord%2FupdateStatus"))
            if (e.value("replyCode", "") == "0")
                for (const json& f : e.value("form", json::array()))
                    if (f.value("name", "") == "status" && f.value("value", "") == status) ++n;
        return n;
    }
    // A statement on the archive's database, under a connection of the test's own.
    QList<QVariant> onArchive(const QString& dir, const QString& sql, const QVariantList& binds = {}) {
        cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
        const QString name = QStringLiteral("test_archive_db");
        EXPECT_TRUE(db.registerConnection(name, dir + "/service.db", cv_mivo::serviceDbSchema(), false)) << s(dir);
        const QList<QVariant> rows = db.query(name, sql, binds);
        db.releaseConnection(name);
        return rows;
    }
    // S2 submitted with an operation document, S1 still in the exam; both on one paper.
    void examWithOneStillSitting() {
        ASSERT_NO_FATAL_FAILURE(submitted(kS2));
        ASSERT_TRUE(svc.exec("UPDATE upload_task SET create_secs = 1 WHERE student_code = ?", {kS2}));   // first in the pass
        docContent[addDoc(kS2, 0, 21, QStringLiteral("S2026002_q1.docx"), "word document")] = "word document";
        ASSERT_NO_FATAL_FAILURE(start(kS1));
        ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper_id = '5001' WHERE student_code = ?", {kS1}));
    }
};

TEST_F(FinishDeliveryTest, ArchiveFolderNamesAndPlaces) {
    const std::pair<const char*, const char*> cases[] = {
        {"26121501", "26121501"}, {"26121501.1", "26121501"}, {"26121501.12", "26121501"},
        {"26121501.", ""},        {"26121501.01", ""},        {"26121501.x", ""},
        {".1", ""},               {"2612 1501", ""},          {"26121501.1.2", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ServicePlace::archiveServiceId(c.first), c.second) << c.first;
    const ServicePlace p = ServicePlace::archive("T2026001", "26121501.3");
    EXPECT_TRUE(p.archived);
    EXPECT_EQ(p.connectionName, "mivo_archive_T2026001_26121501.3");
    EXPECT_TRUE(p.dir.endsWith("/cv_archive/T2026001/26121501.3")) << s(p.dir);
    EXPECT_EQ(p.materialsDir, p.dir + "/urlfile_static");
    EXPECT_EQ(p.subDir("student_paper"), p.dir + "/student_paper");
    EXPECT_TRUE(p.subDir("../x").isEmpty());
    EXPECT_FALSE(ServicePlace::archive("T2026001", "../x").isValid());
}

// The platform takes S1's record but not S2's: the finish hands S1 in, delivers him and both
// submissions within its pass (saying so through its phase), and keeps S2's paper in the
// archive, ready for the archive pass, which delivers it with its document and removes the
// archive.
TEST_F(FinishDeliveryTest, TheFinishHandsInDeliversAndKeepsWhatItCouldNotDeliver) {
    ASSERT_NO_FATAL_FAILURE(examWithOneStillSitting());
    QStringList phases;
    beforePost = [&] { phases << exam().finishPhase(svc.serviceId()); };
    sim->fault({{"path", "/examRecord/submitRecord"}, {"status", 500}, {"times", 1}});

    QString err;
    ExamService::FinishOutcome outcome;
    ASSERT_TRUE(exam().finish(svc.userCode(), svc.serviceId(), err, &outcome)) << s(err);
    EXPECT_EQ(outcome.handedIn, 1);
    EXPECT_EQ(outcome.notDelivered, QStringList{kS2});
    EXPECT_TRUE(outcome.archived);
    EXPECT_EQ(phases, (QStringList{"uploading", "uploading"}));
    EXPECT_TRUE(exam().finishPhase(svc.serviceId()).isEmpty());
    EXPECT_EQ(recorded(), (std::set<std::string>{"S2026001"}));
    EXPECT_EQ(statusPosts("2"), 2u) << "both submissions reached the platform";

    EXPECT_FALSE(QFileInfo::exists(svc.serviceDir()));
    EXPECT_EQ(cv_mivo::ArchiveMeta::read(archive()).reason, "papersNotDelivered");
    EXPECT_EQ(onArchive(archive(), "SELECT student_code, state FROM upload_task"),
              (QList<QVariant>{QVariantList{kS2, 0}}));
    EXPECT_EQ(onArchive(archive(), "SELECT exam_state FROM student_state WHERE student_code = ?", {kS1}),
              (QList<QVariant>{QVariantList{2}}));
    EXPECT_TRUE(QFileInfo::exists(archive() + "/urlfile_static/S2026002_q1.docx"));
    const QList<ExamService::UndeliveredArchive> listed = exam().undeliveredArchives(svc.userCode());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].folder, svc.serviceId());
    EXPECT_EQ(listed[0].students, QStringList{kS2});

    // Past the backoff of the finish's failed attempt.
    onArchive(archive(), "UPDATE upload_task SET update_secs = 0");
    exam().runArchiveUploads(svc.userCode(), {});
    EXPECT_EQ(recorded(), (std::set<std::string>{"S2026001", "S2026002"}));
    json s2;
    for (const json& r : records())
        if (r.value("studentCode", "") == "S2026002") s2 = r;
    EXPECT_FALSE(storedObject(s2.value("commitUrl", "")).empty());
    EXPECT_FALSE(QFileInfo::exists(archive())) << "kept for its papers only";
    EXPECT_TRUE(exam().undeliveredArchives(svc.userCode()).isEmpty());
}

// S1's hand-in fails in the database while the platform takes everything else: nothing of his
// reached the platform and no task exists for him, so the finish keeps the files instead of
// deleting them, names him among what was not delivered, and the archive pass leaves the archive
// where it is.
TEST_F(FinishDeliveryTest, AStudentWhoCouldNotBeHandedInKeepsTheServiceForTheTeacher) {
    ASSERT_NO_FATAL_FAILURE(examWithOneStillSitting());
    ASSERT_TRUE(svc.exec("CREATE TRIGGER no_task BEFORE INSERT ON upload_task WHEN NEW.student_code = 'S2026001' "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    QString err;
    ExamService::FinishOutcome outcome;
    ASSERT_TRUE(exam().finish(svc.userCode(), svc.serviceId(), err, &outcome)) << s(err);
    EXPECT_EQ(outcome.handedIn, 0);
    EXPECT_EQ(outcome.notDelivered, QStringList{kS1});
    EXPECT_TRUE(outcome.archived);
    EXPECT_EQ(recorded(), (std::set<std::string>{"S2026002"}));

    EXPECT_FALSE(QFileInfo::exists(svc.serviceDir()));
    EXPECT_EQ(cv_mivo::ArchiveMeta::read(archive()).reason, "handInFailed");
    EXPECT_EQ(onArchive(archive(), "SELECT exam_state FROM student_state WHERE student_code = ?", {kS1}),
              (QList<QVariant>{QVariantList{1}}));
    EXPECT_EQ(onArchive(archive(), "SELECT count(*) FROM student_paper WHERE student_code = ?", {kS1}),
              (QList<QVariant>{QVariantList{1}}));
    const QList<ExamService::UndeliveredArchive> listed = exam().undeliveredArchives(svc.userCode());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].students, QStringList{kS1});

    exam().runArchiveUploads(svc.userCode(), {});
    EXPECT_TRUE(QFileInfo::exists(archive() + "/service.db")) << "nothing in it can be delivered from there";
}

// Reports the platform did not take in the finish are kept in the archive's database and sent
// from there, in their order, before its papers.
TEST_F(FinishDeliveryTest, ReportsTheFinishCouldNotSendLeaveFromTheArchiveInOrder) {
    ASSERT_NO_FATAL_FAILURE(examWithOneStillSitting());
    sim->fault({{"path", "/examRecord/*"}, {"status", 500}, {"times", 1000}});
    QString err;
    ExamService::FinishOutcome outcome;
    ASSERT_TRUE(exam().finish(svc.userCode(), svc.serviceId(), err, &outcome)) << s(err);
    EXPECT_EQ(outcome.notDelivered, (QStringList{kS1, kS2}));
    EXPECT_TRUE(cv_mivo::ReportService::instance().pending().isEmpty()) << "nothing of the service stays in memory";
    const QList<QVariant> kept =
        onArchive(archive(), "SELECT student_code, kind FROM report_queue ORDER BY id");
    EXPECT_EQ(kept, (QList<QVariant>{QVariantList{kS2, 0}, QVariantList{kS2, 1}, QVariantList{kS1, 0},
                                     QVariantList{kS1, 1}}));

    sim->control("DELETE", "/__sim/faults");
    sim->control("DELETE", "/__sim/journal");
    onArchive(archive(), "UPDATE upload_task SET update_secs = 0");
    exam().runArchiveUploads(svc.userCode(), {});
    std::vector<std::string> order;
    for (const json& e : sim->journal()) {
        const std::string path = e.value("path", "");
        if (path.rfind("/examRecord/", 0) != 0) continue;
        std::string status;
        for (const json& f : e.value("form", json::array()))
            if (f.value("name", "") == "status") status = f.value("value", "");
        order.push_back(path.substr(12) + status);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"updateStatus1", "updateStatus2", "updateStatus1", "updateStatus2",
                                                "submitRecord", "submitRecord"}));
    EXPECT_FALSE(QFileInfo::exists(archive()));
}

// The archive pass works through every archive of the id ("<id>.<n>" beside the newest) and
// tries a task that failed for good again, each once its backoff is over.
TEST_F(FinishDeliveryTest, EveryArchiveOfTheIdIsDeliveredFromFailedTasksIncluded) {
    ASSERT_NO_FATAL_FAILURE(examWithOneStillSitting());
    sim->fault({{"path", "/examRecord/submitRecord"}, {"status", 500}, {"times", 1000}});
    QString err;
    ASSERT_TRUE(exam().finish(svc.userCode(), svc.serviceId(), err)) << s(err);
    // The same id archived again, for its statistics: the first archive moves aside and stays
    // listed with its papers.
    ASSERT_TRUE(QDir().mkpath(svc.serviceDir() + "/student_paper"));
    ASSERT_TRUE(exam().archiveServiceData(svc.userCode(), svc.serviceId(), err, "statisticsFailed")) << s(err);
    ASSERT_TRUE(QFileInfo::exists(archive(".1/service.db")));
    QList<ExamService::UndeliveredArchive> listed = exam().undeliveredArchives(svc.userCode());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].folder, svc.serviceId() + ".1");
    EXPECT_EQ(listed[0].students, (QStringList{kS1, kS2}));

    // One task failed for good, the other waits out a backoff: a pass tries neither until due.
    onArchive(archive(".1"), "UPDATE upload_task SET state = 2, retry_count = 5, update_secs = ? WHERE student_code = ?",
              {QDateTime::currentSecsSinceEpoch(), kS1});
    onArchive(archive(".1"), "UPDATE upload_task SET retry_count = 5, update_secs = ? WHERE student_code = ?",
              {QDateTime::currentSecsSinceEpoch(), kS2});
    sim->control("DELETE", "/__sim/faults");
    exam().runArchiveUploads(svc.userCode(), {});
    EXPECT_TRUE(recorded().empty());
    onArchive(archive(".1"), "UPDATE upload_task SET update_secs = 0");
    exam().runArchiveUploads(svc.userCode(), {});
    EXPECT_EQ(recorded(), (std::set<std::string>{"S2026001", "S2026002"}));
    EXPECT_FALSE(QFileInfo::exists(archive(".1")));
    EXPECT_TRUE(QFileInfo::exists(archive("/archive.meta"))) << "the newest archive has nothing to deliver";
}

} // namespace

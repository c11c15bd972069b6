// The student result upload's fixture: the demo service.db with a running service, the simulated
// platform with a session, the cloud the results go to, the start-up hooks, and the delivery that
// every cloud must give.
#pragma once

#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"
#include "console/cloud/upload_service.h"
#include "console/db/material_url_map.h"
#include "console/db/upload_dao.h"
#include "console/service/exam_service.h"
#include "console/service/final_paper_file.h"
#include "console/service/auth_service.h"
#include "console/service/parse_service.h"
#include "console/service/upload_worker.h"

#include "service_test_support.h"
#include "tests/console/cloud/cloud_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace uploadtest {

using cv_mivo::UploadFailureClass;
using cv_mivo::UploadService;
using cloud_test::json;

using svctest::kS1;
using svctest::kS2;
using svctest::kS3;

using cv_test::s;

class UploadServiceTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        RunningServiceTest::SetUp();
        if (HasFatalFailure()) return;
        cloud_test::initHttp();
        sim = std::make_unique<cloud_test::SimHost>(simOptions());
        ASSERT_TRUE(sim->started);
        cv_mivo::ServerConfig::instance().setBaseUrl(QString::fromStdString(sim->base()));
        session = sim->control("POST", "/__sim/sessions", {{"userCode", "T2026001"}})["sessionId"].get<std::string>();
        cv_mivo::ServerApiClient::instance().setSessionId(QString::fromStdString(session));
        ASSERT_TRUE(cv_cloud::CloudService::instance().initialize(cloudConfig()));
        UploadService::instance().setTestDouble(nullptr);
        UploadService::instance().setCloudPutForTests(nullptr);
        UploadService::instance().setHooks(hooks());
    }
    void TearDown() override {
        UploadService::instance().setHooks(cv_mivo::UploadHooks());
        cv_mivo::ServerApiClient::instance().setSessionId(QString());
        cv_mivo::ServerConfig::instance().setBaseUrl(QString());
        RunningServiceTest::TearDown();
        sim.reset();
    }

    // The simulator and the cloud the results go to: its Upyun side unless a test says otherwise.
    virtual cv_central_sim::SimOptions simOptions() { return cv_central_sim::SimOptions(); }
    virtual cv_cloud::CloudConfig cloudConfig() { return sim->upyunConfig(); }
    // Where stored objects are read back from, below which every returned URL starts.
    virtual std::string cloudBase() { return sim->base() + "/cdn/cv-sim-bucket"; }

    // The start-up wiring, with a teacher of the test's own and a step that runs just before the
    // record is posted.
    cv_mivo::UploadHooks hooks() {
        cv_mivo::UploadHooks h;
        h.writeFinalPaper = &cv_mivo::writeFinalPaperEnz;
        h.writeParsedResult = &cv_mivo::ParseService::buildAndWriteEnz;
        h.currentTeacher = [this] {
            if (beforePost) beforePost();
            return teacher;
        };
        h.rosterEntry = [](const QString& serviceId, const QString& code, cv_mivo::UploadRosterEntry* out) {
            cv_mivo::RuntimeStudent st;
            if (cv_mivo::ServiceRuntime::instance().serviceId() != serviceId ||
                !cv_mivo::ServiceRuntime::instance().findStudent(code, &st))
                return false;
            *out = {st.studentId, st.name, st.classId};
            return true;
        };
        return h;
    }

    void submitted(const QString& code) {
        ASSERT_NO_FATAL_FAILURE(start(code));
        ASSERT_TRUE(cv_mivo::ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), code));
        // The platform's papers have numeric ids.
        ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper_id = '5001' WHERE student_code = ?", {code}));
    }
    cv_mivo::UploadTask taskOf(const QString& code) {
        for (const cv_mivo::UploadTask& t : cv_mivo::UploadDao(svc.userCode(), svc.serviceId()).pendingTasks())
            if (t.studentCode == code) return t;
        return cv_mivo::UploadTask();
    }
    struct Outcome {
        bool ok = false;
        std::string error;
        UploadFailureClass cls = UploadFailureClass::None;
        std::string log;
    };
    Outcome upload(const QString& code, const QString& user = QString()) {
        Outcome o;
        QString err;
        cloud_test::LogCapture capture;
        o.ok = UploadService::instance().uploadStudent(user.isEmpty() ? svc.userCode() : user, svc.serviceId(), code,
                                                       err, taskOf(code), &o.cls);
        o.log = capture.take();
        o.error = s(err);
        return o;
    }

    QString urlfileDir() { return cv_mivo::MivoPathCfg::instance().urlfileDir(svc.serviceId()); }
    QString enzPath(const QString& code) {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), "student_paper") + "/" +
               cv_mivo::MivoPathCfg::instance().paperEnzFileName(code);
    }
    QString parsedPath(const QString& code) {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), "student_parsed") +
               "/parsed_" + code + ".json";
    }
    // Makes the student's first answer_static row an operation document of `type` named `name`,
    // with `content` in the URL-file folder (no file when content is null).
    QString addDoc(const QString& code, int row, int type, const QString& name, const char* content) {
        const QList<QVariantList> ids =
            svc.rows("SELECT question_id, sub_id FROM answer_static WHERE student_code = ? ORDER BY question_id, sub_id",
                     {code});
        EXPECT_GT(ids.size(), row);
        const QString local = QStringLiteral("http://127.0.0.1:29292/urlfile/") + svc.serviceId() + "/" + name;
        EXPECT_TRUE(svc.exec("UPDATE answer_static SET material_attach = ?, question_type = ?, up_cloud_state = 0 "
                             "WHERE student_code = ? AND question_id = ? AND sub_id = ?",
                             {local, type, code, ids[row][0], ids[row][1]}));
        if (content) {
            QDir().mkpath(urlfileDir());
            EXPECT_TRUE(cv_test::writeFile(s(urlfileDir() + "/" + name), content));
        }
        return local;
    }
    json records() {
        json out = json::array();
        // The records the platform accepted.
        for (const json& e : sim->journal("?path=%2FexamRecord%2FsubmitRecord"))
            if (e.value("replyCode", "") == "0" && e.contains("decoded") && e["decoded"].is_object())
                out.push_back(e["decoded"]["jsonStr"]["list"][0]);
        return out;
    }
    virtual std::string storedObject(const std::string& url) {
        const std::string prefix = cloudBase();
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        return cv_test::readFile(sim->storedPath(url.substr(prefix.size())));
    }
    static std::string decrypt(const std::string& blob) {
        const std::vector<uint8_t> key = cv_common::KeyStore::instance().documentKey();
        std::vector<uint8_t> plain;
        cv_common::CvEncrypt::decryptGcm(std::vector<uint8_t>(blob.begin(), blob.end()), key, plain);
        return std::string(plain.begin(), plain.end());
    }

    // A submitted student's documents, final paper and parsed result stored under their keys and
    // rewritten, one record with their URLs, and the pass's acknowledgement.
    void checkDelivery() {
        submitted(kS1);
        const QString local = addDoc(kS1, 0, 21, QStringLiteral("S2026001_q1.docx"), "word document");
        const QString officeLocal = addDoc(kS1, 1, 32, QStringLiteral("S2026001_q2.xlsx"), "sheet");
        const Outcome o = upload(kS1);
        ASSERT_TRUE(o.ok) << o.error << o.log;
        EXPECT_EQ(o.cls, UploadFailureClass::None);
        EXPECT_NE(o.log.find("UploadService: upload ok, studentCode= S2026001  serviceId= 26121501"), std::string::npos);

        // Both documents are stored, mapped and rewritten.
        const QList<QVariantList> docs = svc.rows(
            "SELECT material_attach, up_cloud_state FROM answer_static WHERE student_code = ? AND material_attach != '' "
            "AND question_type IN (21, 32) ORDER BY question_type",
            {kS1});
        ASSERT_EQ(docs.size(), 2);
        for (const QVariantList& d : docs) {
            const std::string url = s(d[0].toString());
            EXPECT_NE(url.find("/cv_mivo/doc/"), std::string::npos) << url;
            EXPECT_NE(url.find("/T2026001/26121501/S2026001_q"), std::string::npos) << url;
            EXPECT_EQ(d[1].toInt(), 1);
        }
        EXPECT_EQ(storedObject(s(docs[0][0].toString())), "word document");
        EXPECT_EQ(storedObject(s(docs[1][0].toString())), "sheet");
        EXPECT_EQ(svc.scalar("SELECT remote_url FROM material_url_map WHERE local_url = ?", {local}).toString(),
                  docs[0][0].toString());
        EXPECT_EQ(svc.scalar("SELECT remote_url FROM material_url_map WHERE local_url = ?", {officeLocal}).toString(),
                  docs[1][0].toString());

        // One record, with the URLs of this call.
        const json recs = records();
        ASSERT_EQ(recs.size(), 1u);
        const json& r = recs[0];
        EXPECT_EQ(r["examId"], 26121501);
        EXPECT_EQ(r["studentId"], 3001);
        EXPECT_EQ(r["studentCode"], "S2026001");
        EXPECT_EQ(r["studentName"], "李明");
        EXPECT_EQ(r["classId"], 2001);
        EXPECT_EQ(r["teacherId"], "T2026001");
        EXPECT_EQ(r["markState"], 0);
        EXPECT_GE(r["useTime"].get<int64_t>(), 0);
        const std::string commit = r["commitUrl"].get<std::string>();
        EXPECT_NE(commit.find("/cv_mivo/paper/"), std::string::npos) << commit;
        EXPECT_NE(commit.find("/T2026001/26121501/paper_S2026001_"), std::string::npos) << commit;
        const std::string paper = decrypt(storedObject(commit));
        EXPECT_NE(paper.find("\"moduleList\""), std::string::npos);
        const std::string parsed = r["parsedUrl"].get<std::string>();
        EXPECT_NE(parsed.find("/cv_mivo/parsed/eval/880001/000/000/000/2001/S2026001/parsed_26121501_S2026001_"),
                  std::string::npos)
            << parsed;
        EXPECT_NE(storedObject(parsed).find("\"studentCode\":\"S2026001\""), std::string::npos);

        // The upload pass acknowledges: the task goes, up_state is 1.
        submitted(kS2);
        cv_mivo::ExamService::instance().runUploader(svc.userCode(), svc.serviceId());
        EXPECT_EQ(svc.scalar("SELECT up_state FROM student_state WHERE student_code = ?", {kS2}).toInt(), 1);
        EXPECT_EQ(svc.scalar("SELECT count(*) FROM upload_task WHERE student_code = ?", {kS2}).toInt(), 0);
        EXPECT_EQ(records().size(), 3u) << "S2026001 once more (its task was still pending) and S2026002";
    }

    // Every object in the store, key ("/cv_mivo/...") -> bytes, read from its files.
    virtual std::map<std::string, std::string> storeListing() {
        return listFiles(sim->storage.path() + "/upyun/cv-sim-bucket", std::string());
    }
    // The match of a fault on the store's upload requests.
    virtual json storeFault() { return {{"path", "/upyun/cv-sim-bucket*"}}; }

    // The files below `root` as key ("/" + relative path, `suffix` removed; other files skipped)
    // -> content.
    static std::map<std::string, std::string> listFiles(const std::string& root, const std::string& suffix) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) return out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
            if (!e.is_regular_file()) continue;
            std::string rel = "/" + std::filesystem::relative(e.path(), root).string();
            if (!suffix.empty()) {
                if (rel.size() <= suffix.size() || rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                rel.resize(rel.size() - suffix.size());
            }
            out[rel] = cv_test::readFile(e.path().string());
        }
        return out;
    }

    // One media file of each kind for the student, named as the monitor names them; name -> content.
    std::map<QString, std::string> addMedia(const QString& code) {
        std::map<QString, std::string> files;
        const std::pair<const char*, const char*> kinds[] = {
            {"student_video", "video"}, {"student_trace", "trace"}, {"student_screen", "screen"}};
        int n = 0;
        for (const auto& k : kinds) {
            const QString dir =
                cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), QLatin1String(k.first));
            QDir().mkpath(dir);
            const QString name =
                QStringLiteral("%1_%2_250307_14050%3_0a1b2c3d.bin").arg(QLatin1String(k.second), code).arg(n++);
            const std::string content = std::string(k.second) + " of " + s(code);
            EXPECT_TRUE(cv_test::writeFile(s(dir + "/" + name), content));
            files[QLatin1String(k.second) + QLatin1Char('/') + name] = content;
        }
        return files;
    }
    QStringList mediaLeft() {
        QStringList left;
        for (const char* folder : {"student_video", "student_trace", "student_screen"})
            left << QDir(cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(),
                                                                        QLatin1String(folder)))
                        .entryList(QDir::Files);
        return left;
    }

    // One upload pass of the tasks, then one of the media folders at `secs`.
    void uploadPass(cv_mivo::MediaUploadWorker& media, int64_t secs) {
        cv_test::LogCapture capture;
        cv_mivo::ExamService::instance().runUploader(svc.userCode(), svc.serviceId());
        media.setClockForTests([secs] { return secs; });
        media.poll();
        lastPassLog = capture.take();
    }

    // What the store must hold for a delivered student: every operation document, the final
    // paper and the parsed result under the keys its record names, and every media file under
    // its kind's key for `secs`, each with the bytes the console has.
    std::map<std::string, std::string> expectedObjects(const QString& code,
                                                       const std::map<QString, std::string>& media, int64_t secs) {
        std::map<std::string, std::string> out;
        const std::string base = cloudBase();
        auto keyOf = [&](const std::string& url) {
            EXPECT_EQ(url.rfind(base + "/", 0), 0u) << url;
            return url.rfind(base, 0) == 0 ? url.substr(base.size()) : url;
        };
        // The documents by the console's map of local to cloud addresses (the pass's acknowledgement
        // removes the answer rows).
        for (const auto& doc : docContent) {
            const QString remote =
                svc.scalar("SELECT remote_url FROM material_url_map WHERE local_url = ?", {doc.first}).toString();
            if (!remote.isEmpty()) out[keyOf(s(remote))] = doc.second;
        }
        json record;
        for (const json& r : records())
            if (r.value("studentCode", "") == s(code)) record = r;
        EXPECT_TRUE(record.is_object()) << "no record of " << s(code);
        if (record.is_object()) {
            out[keyOf(record["commitUrl"].get<std::string>())] = cv_test::readFile(s(enzPath(code)));
            out[keyOf(record["parsedUrl"].get<std::string>())] = cv_test::readFile(s(parsedPath(code)));
        }
        const QDateTime at = QDateTime::fromSecsSinceEpoch(secs);
        for (const auto& m : media) {
            const QString kind = m.first.section(QLatin1Char('/'), 0, 0);
            const QString name = m.first.section(QLatin1Char('/'), 1);
            out[s(QStringLiteral("/cv_mivo/%1/%2/%3/%4/%5")
                      .arg(kind, at.toString(QStringLiteral("yyyy/MM")), svc.userCode(), svc.serviceId(), name))] =
                m.second;
        }
        return out;
    }
    void addDocs(const QString& code) {
        docContent[addDoc(code, 0, 21, code + "_q1.docx", "word document")] = "word document";
        docContent[addDoc(code, 1, 32, code + "_q2.xlsx", "sheet")] = "sheet";
    }
    static std::string keysOf(const std::map<std::string, std::string>& m) {
        std::string out;
        for (const auto& e : m) out += e.first + "\n";
        return out;
    }

    // The store holds exactly the expected keys, each with its bytes; the listing.
    std::map<std::string, std::string> expectStoreHolds(const std::map<std::string, std::string>& expected) {
        const std::map<std::string, std::string> stored = storeListing();
        EXPECT_EQ(keysOf(stored), keysOf(expected)) << lastPassLog;
        for (const auto& e : expected) {
            const auto it = stored.find(e.first);
            if (it != stored.end()) EXPECT_TRUE(it->second == e.second) << e.first;
        }
        return stored;
    }

    // After one pass the store holds exactly what the student's submission gave, with its bytes.
    void checkEveryObjectStored() {
        ASSERT_NO_FATAL_FAILURE(submitted(kS1));
        ASSERT_NO_FATAL_FAILURE(addDocs(kS1));
        const std::map<QString, std::string> media = addMedia(kS1);
        ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));
        cv_mivo::MediaUploadWorker worker;
        const int64_t now = QDateTime::currentSecsSinceEpoch();
        uploadPass(worker, now);

        const std::map<std::string, std::string> expected = expectedObjects(kS1, media, now);
        EXPECT_EQ(expected.size(), 2u + 2u + 3u);
        expectStoreHolds(expected);
        EXPECT_EQ(svc.scalar("SELECT up_state FROM student_state WHERE student_code = ?", {kS1}).toInt(), 1);
        EXPECT_TRUE(mediaLeft().isEmpty());
        cv_mivo::AuthService::instance().clearAllSessions();
    }

    // The store goes away after the pass's second object: the rest stays pending (task, media
    // files) and a later pass completes the delivery without storing anything twice.
    void checkOutageMidPass() {
        ASSERT_NO_FATAL_FAILURE(submitted(kS1));
        ASSERT_NO_FATAL_FAILURE(addDocs(kS1));
        const std::map<QString, std::string> media = addMedia(kS1);
        ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));
        cv_mivo::MediaUploadWorker worker;
        json pass = storeFault();
        pass["delayMs"] = 1;   // then the normal reply
        pass["times"] = 2;
        sim->fault(pass);
        json outage = storeFault();
        outage["status"] = 503;
        outage["times"] = 1000;
        sim->fault(outage);
        const int64_t now = QDateTime::currentSecsSinceEpoch();
        uploadPass(worker, now);

        const std::map<std::string, std::string> partial = storeListing();
        EXPECT_EQ(partial.size(), 2u) << keysOf(partial) << lastPassLog;
        EXPECT_EQ(svc.scalar("SELECT count(*) FROM material_url_map").toInt(), 2);
        EXPECT_EQ(svc.scalar("SELECT count(*) FROM upload_task WHERE student_code = ? AND state = 0", {kS1}).toInt(), 1);
        EXPECT_EQ(svc.scalar("SELECT up_state FROM student_state WHERE student_code = ?", {kS1}).toInt(), 0);
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(mediaLeft().size(), 3);

        // The store is back; past the retry delays (the task's, in its row, and the media's) the
        // next pass delivers the rest.
        sim->control("DELETE", "/__sim/faults");
        ASSERT_TRUE(svc.exec("UPDATE upload_task SET update_secs = update_secs - 120 WHERE student_code = ?", {kS1}));
        const int64_t later = now + cv_mivo::MediaUploadWorker::kRetryDelaySecs + 1;
        uploadPass(worker, later);
        const std::map<std::string, std::string> stored = expectStoreHolds(expectedObjects(kS1, media, later));
        for (const auto& p : partial) EXPECT_TRUE(stored.count(p.first) && stored.at(p.first) == p.second) << p.first;
        EXPECT_EQ(svc.scalar("SELECT up_state FROM student_state WHERE student_code = ?", {kS1}).toInt(), 1);
        EXPECT_EQ(svc.scalar("SELECT count(*) FROM upload_task WHERE student_code = ?", {kS1}).toInt(), 0);
        EXPECT_EQ(records().size(), 1u);
        EXPECT_TRUE(mediaLeft().isEmpty());
        cv_mivo::AuthService::instance().clearAllSessions();
    }

    std::map<QString, std::string> docContent;   // local address -> the document's bytes
    std::string lastPassLog;
    std::unique_ptr<cloud_test::SimHost> sim;
    std::string session;
    QString teacher = QStringLiteral("T2026001");
    std::function<void()> beforePost;
};

} // namespace uploadtest

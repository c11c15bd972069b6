// Statistics on demand, the newest report and result files opened for viewing, over the console's
// HTTP server with the simulated platform's material store as the cloud: the sources and
// triggers, the URL rule (own /urlfile base and cloud bases only, redirects checked, 16 MiB), and
// no temporary folder left behind.
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "common/path_cfg.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/file_url_rule.h"
#include "console/controller/reply_writers.h"
#include "console/controller/teacher_controller.h"
#include "console/service/exam_service.h"
#include "console/stats/statistics_service.h"

#include "tests/console/controller/sim_api_server_test.h"
#include "tests/support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <atomic>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace {

using ctltest::json;
using ctltest::str;
using cv_mivo::MivoPathCfg;

using cv_test::dataOf;

QByteArray compactBytes(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QByteArray encrypted(const QByteArray& plain) {
    cv_common::KeyStore::instance().init();
    const std::vector<uint8_t> key = cv_common::KeyStore::instance().documentKey();
    return cv_common::CvEncrypt::encryptGcmBytes(
        plain, QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size())));
}

// The parse folders of requests still on disk.
int parseFolders() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("cv_mivo_parse_*")}, QDir::AllEntries | QDir::Hidden).size();
}

// A loopback server that counts the requests it gets and redirects "/files/<name>" to `target`
// followed by the name.
class CountingServer {
public:
    explicit CountingServer(std::string redirectTarget = std::string()) : target_(std::move(redirectTarget)) {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            if (!target_.empty() && req.path.rfind("/files/", 0) == 0) {
                res.status = 302;
                res.set_header("Location", target_ + req.path.substr(7));
                return;
            }
            res.set_content(R"({"secret":true})", "application/json");
        });
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~CountingServer() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::atomic<int> hits{0};
    int port = 0;

private:
    std::string target_;
    httplib::Server server_;
    std::thread thread_;
};

class StatsFileTest : public ctltest::SimApiServerTest {
protected:
    // The parse route's temporary folders go to a folder of this test alone, so that the count
    // of leftovers sees no other test's (ctest runs them side by side).
    cv_test::TempDir ownTemp{"cvparsetmp"};
    cv_test::ScopedEnv ownTempEnv{"TMPDIR", ownTemp.path()};

    void SetUp() override {
        ctltest::SimApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cv_mivo::MivoConfig::instance().initPhase1(QStringLiteral("cv_mivo"), 29292));
        ASSERT_TRUE(cv_mivo::MivoConfig::instance().loadAppConfig());
        ASSERT_EQ(cv_mivo::MivoConfig::instance().port(), port);
        // Cloud bases: the simulator's material store (upyun) and the redirecting server (ctyun).
        const std::string cfg = cv_common::PathCfg::instance().cfgDir();
        const QJsonObject upyun{{"type", "upyun"},
                                {"data", QJsonObject{{"serverName", "bucket"}, {"serverKey", "k"},
                                                     {"resUrl", QString::fromStdString(simBase() + "/materials")},
                                                     {"operatorName", "op"}, {"operatorPassword", "pw"},
                                                     {"apiUsername", "u"}, {"apiPassword", "p"}}}};
        const QJsonObject ctyun{{"type", "ctyun"},
                                {"data", QJsonObject{{"serverName", "bucket"}, {"accessKey", "a"}, {"secretKey", "s"},
                                                     {"publicBaseUrl", QString::fromStdString(redirector.base() + "/files")}}}};
        for (const auto& f : {std::make_pair("cloud-upyun.json", upyun), std::make_pair("cloud-ctyun.json", ctyun)}) {
            const std::string path = cfg + "/" + f.first;
            ASSERT_TRUE(cv_test::writeFile(path, compactBytes(f.second).toStdString()));
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        }
    }

    void TearDown() override {
        cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
        cv_mivo::ExamService::instance().clearFinishing(kArchived);
        ctltest::SimApiServerTest::TearDown();
    }

    void putMaterial(const std::string& name, const QByteArray& bytes) {
        auto r = simClient->Put(("/__sim/materials/" + name).c_str(), bytes.toStdString(), "application/octet-stream");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    }
    std::string material(const std::string& name) const { return simBase() + "/materials/" + name; }
    QJsonObject parse(const QJsonValue& url) {
        return post("/api/mivo/teacher/file/parse", teacherBody({{"fileUrl", url}}));
    }
    QJsonObject parse(const std::string& url) { return parse(QJsonValue(QString::fromStdString(url))); }
    QJsonObject stats(const char* route, const QString& serviceId) {
        return post(std::string("/api/mivo/teacher/stats/") + route, teacherBody({{"serviceId", serviceId}}));
    }
    void expectKey(const QJsonObject& reply, const char* key) {
        EXPECT_EQ(str(reply, "code"), "1") << json(reply);
        EXPECT_EQ(str(reply, "msgKey"), key) << json(reply);
    }
    // An archived service: its folder in the archive root with a service.db, no live folder.
    QString archive(const QJsonObject& meta) {
        const QString dir = MivoPathCfg::instance().archiveServiceDir(svc.userCode(), kArchived);
        EXPECT_TRUE(QDir().mkpath(dir));
        QFile::remove(dir + "/service.db");
        EXPECT_TRUE(QFile::copy(svc.dbPath(), dir + "/service.db"));
        EXPECT_TRUE(cv_test::writeFile((dir + "/archive.meta").toStdString(), compactBytes(meta).toStdString()));
        return dir;
    }

    // Two submitted students with final papers of one paper id, as a report needs.
    void submittedPapers() {
        for (const char* code : {"S2026001", "S2026002"}) {
            EXPECT_TRUE(svc.setExamState(QString::fromLatin1(code), 2));
            EXPECT_TRUE(svc.exec("INSERT OR REPLACE INTO student_paper (student_code, paper_id, paper, create_secs, "
                                 "update_secs) VALUES (?, 'T-100', ?, 0, 0)",
                                 {QString::fromLatin1(code),
                                  QStringLiteral(R"({"studentName":"x","totalScore":100,"paperScore":60,"moduleList":[]})")}));
        }
        svc.rows("PRAGMA wal_checkpoint(TRUNCATE)");   // so that a copy of the file holds them
    }

    const QString kArchived = QStringLiteral("26121400");
    CountingServer offList;                                  // on no list
    CountingServer redirector{offList.base() + "/"};        // a cloud base that redirects off the list
};

TEST(FileUrlRuleTest, OnlyTheOwnBaseAndCloudBases) {
    cv_mivo::FileUrlRule rule;
    rule.placeholderBase = QStringLiteral("http://192.0.2.1:29292");
    rule.consolePort = 29300;
    rule.lanAddresses = QStringList{QStringLiteral("10.1.2.3")};
    rule.fetchHost = QStringLiteral("127.0.0.1");
    rule.cloudBases = QStringList{QStringLiteral("https://cdn.example.net/exam/"), QStringLiteral("http://10.9.9.9:8080")};
    struct Case {
        const char* url;
        bool allowed;
        const char* fetch;   // for an allowed URL
    };
    const Case cases[] = {
        {"http://192.0.2.1:29292/urlfile/26121501/a.json", true, "http://127.0.0.1:29300/urlfile/26121501/a.json"},
        {"http://127.0.0.1:29300/urlfile/26121501/a.json?x=1", true, "http://127.0.0.1:29300/urlfile/26121501/a.json?x=1"},
        {"http://10.1.2.3:29300/urlfile/26121501/a.json#f", true, "http://127.0.0.1:29300/urlfile/26121501/a.json"},
        {"HTTP://127.0.0.2:29300/urlfile/1/a.json", true, "http://127.0.0.1:29300/urlfile/1/a.json"},
        {"https://cdn.example.net/exam/r/Paper_1.JSON?v=2#top", true, "https://cdn.example.net/exam/r/Paper_1.JSON?v=2"},
        {"https://CDN.example.net:443/exam/a.enz", true, "https://cdn.example.net:443/exam/a.enz"},
        {"http://10.9.9.9:8080/any/a.json", true, "http://10.9.9.9:8080/any/a.json"},
        // Look-alikes and other places.
        {"https://cdn.example.net.evil.org/exam/a.json", false, ""},
        {"https://evilcdn.example.net/exam/a.json", false, ""},
        {"https://cdn.example.net/examination/a.json", false, ""},
        {"https://cdn.example.net/exam", false, ""},
        {"http://cdn.example.net/exam/a.json", false, ""},            // scheme differs
        {"https://cdn.example.net:8443/exam/a.json", false, ""},      // port differs
        {"http://192.0.2.1:29293/urlfile/1/a.json", false, ""},
        {"http://10.1.2.3:29301/urlfile/1/a.json", false, ""},
        {"http://10.1.2.4:29300/urlfile/1/a.json", false, ""},
        {"http://127.0.0.1:29300/static/a.json", false, ""},
        {"http://127.0.0.1:29300/urlfile/", false, ""},
        {"https://127.0.0.1:29300/urlfile/1/a.json", false, ""},
        // Spellings that hide where the file is.
        {"http://user:pw@127.0.0.1:29300/urlfile/1/a.json", false, ""},
        {"https://user@cdn.example.net/exam/a.json", false, ""},
        {"http://127.0.0.1:29300/urlfile/../cv_cfg/a.json", false, ""},
        {"http://127.0.0.1:29300/urlfile/1/./a.json", false, ""},
        {"https://cdn.example.net/exam/%2e%2e/a.json", false, ""},
        {"https://cdn.example.net/exam/a%2Fb.json", false, ""},
        {"https://cdn.example.net/exam/a%5cb.json", false, ""},
        // Other schemes and no host.
        {"ftp://cdn.example.net/exam/a.json", false, ""},
        {"file:///etc/a.json", false, ""},
        {"/urlfile/1/a.json", false, ""},
        {"a.json", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const cv_mivo::FileUrlTarget t = rule.classify(QString::fromLatin1(c.url));
        EXPECT_EQ(t.allowed, c.allowed);
        if (c.allowed) EXPECT_EQ(t.fetchUrl.toStdString(), c.fetch);
        EXPECT_EQ(rule.redirectAllowed(QString::fromLatin1(c.url)), c.allowed);
    }
}

TEST_F(StatsFileTest, FilesFromTheCloudAndTheOwnFolderGiveTheirObjects) {
    const QJsonObject result{{"studentCode", "S2026001"}, {"score", 87.5}};
    ASSERT_NO_FATAL_FAILURE(putMaterial("r1.json", compactBytes(result)));
    ASSERT_NO_FATAL_FAILURE(putMaterial("Paper_1.JSON", compactBytes(result)));
    ASSERT_NO_FATAL_FAILURE(putMaterial("r2.enz", encrypted(compactBytes(result))));
    for (const std::string& url : {material("r1.json"), material("r2.enz"), material("Paper_1.JSON") + "?v=1#top"}) {
        SCOPED_TRACE(url);
        const QJsonObject reply = parse(url);
        ASSERT_EQ(str(reply, "code"), "0") << json(reply);
        EXPECT_EQ(dataOf(reply), result);
    }

    // The console's own folder; an answer document too, through the gate with the teacher's token.
    const QString dir = MivoPathCfg::instance().urlfileDir(svc.serviceId());
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(cv_test::writeFile((dir + "/parsed_S2026001.json").toStdString(), compactBytes(result).toStdString()));
    QFile enz(dir + "/paper_S2026001.json.enz");
    ASSERT_TRUE(enz.open(QIODevice::WriteOnly));
    enz.write(encrypted(compactBytes(result)));
    enz.close();
    const std::string own = "/urlfile/" + svc.serviceId().toStdString();
    for (const std::string& url : {std::string(MivoPathCfg::kMaterialPlaceholderBase) + own + "/parsed_S2026001.json",
                                   "http://127.0.0.1:" + std::to_string(port) + own + "/paper_S2026001.json.enz"}) {
        SCOPED_TRACE(url);
        const QJsonObject reply = parse(url);
        ASSERT_EQ(str(reply, "code"), "0") << json(reply);
        EXPECT_EQ(dataOf(reply), result);
    }
    EXPECT_EQ(parseFolders(), 0);
}

TEST_F(StatsFileTest, ParseRefusals) {
    ASSERT_NO_FATAL_FAILURE(putMaterial("empty.json", QByteArray()));
    ASSERT_NO_FATAL_FAILURE(putMaterial("braces.json", "{}"));
    ASSERT_NO_FATAL_FAILURE(putMaterial("list.enz", encrypted("[1,2]")));
    ASSERT_NO_FATAL_FAILURE(putMaterial("garbage.enz", "not a container"));
    ASSERT_NO_FATAL_FAILURE(putMaterial("big.json", QByteArray(16 * 1024 * 1024 + 1, ' ')));
    struct Case {
        const char* title;
        QJsonValue url;
        const char* key;
    };
    const QString m = QString::fromStdString(simBase() + "/materials/");
    const Case cases[] = {
        {"missing", QJsonValue(QJsonValue::Undefined), "mivo.teacher.file.urlRequired"},
        {"a number", QJsonValue(5), "mivo.teacher.file.urlRequired"},
        {"empty", QJsonValue(QString()), "mivo.teacher.file.urlRequired"},
        {"a slash at the end", m, "mivo.teacher.file.urlInvalid"},
        {"a pdf", m + "report.pdf", "mivo.teacher.file.typeUnsupported"},
        {"another host", QString::fromStdString(offList.base() + "/x.json"), "mivo.teacher.file.urlInvalid"},
        {"not found", m + "nothing.json", "mivo.teacher.file.downloadFailed"},
        {"empty file", m + "empty.json", "mivo.teacher.file.downloadFailed"},
        {"empty object", m + "braces.json", "mivo.teacher.file.parseFailed"},
        {"an array in a container", m + "list.enz", "mivo.teacher.file.parseFailed"},
        {"not a container", m + "garbage.enz", "mivo.teacher.file.decryptFailed"},
        {"over 16 MiB", m + "big.json", "mivo.teacher.file.downloadFailed"},
        {"redirected off the list", QString::fromStdString(redirector.base() + "/files/x.json"),
         "mivo.teacher.file.downloadFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QJsonObject body = teacherBody();
        if (!c.url.isUndefined()) body.insert("fileUrl", c.url);
        const QJsonObject reply = post("/api/mivo/teacher/file/parse", body);
        expectKey(reply, c.key);
        EXPECT_EQ(parseFolders(), 0);
    }
    EXPECT_EQ(offList.hits.load(), 0) << "nothing reached the server on no list";
    EXPECT_EQ(redirector.hits.load(), 1);
    // The reason goes into the message.
    EXPECT_NE(str(parse(material("nothing.json")), "msg").find("404"), std::string::npos);
    EXPECT_NE(str(parse(material("empty.json")), "msg").find(cv_mivo::msgTextOrKey("mivo.teacher.file.empty").toStdString()),
              std::string::npos);
}

TEST_F(StatsFileTest, ConcurrentParsesLeaveNoTemporaryFolder) {
    ASSERT_NO_FATAL_FAILURE(putMaterial("c.json", R"({"n":1})"));
    ASSERT_NO_FATAL_FAILURE(putMaterial("bad.json", "[]"));
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 8; ++i) {
        runs.push_back(std::async(std::launch::async, [this, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(20, 0);
            const std::string url = material(i % 2 ? "c.json" : "bad.json");
            auto r = c.Post("/api/mivo/teacher/file/parse", json(teacherBody({{"fileUrl", QString::fromStdString(url)}})),
                            "application/json");
            return r ? str(ctltest::bodyOf(r->body), "msgKey") + "|" + str(ctltest::bodyOf(r->body), "code") : "none";
        }));
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(runs[i].get(), i % 2 ? "|0" : "mivo.teacher.file.parseFailed|1") << i;
    EXPECT_EQ(parseFolders(), 0);
}

TEST_F(StatsFileTest, StatisticsOnALiveServiceThenReadBack) {
    submittedPapers();
    // Nothing generated yet: pending while the database exists.
    QJsonObject reply = stats("get_local", svc.serviceId());
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_EQ(dataOf(reply), (QJsonObject{{"source", "pending"},
                                          {"hint", cv_mivo::msgTextOrKey("mivo.stats.hintArchiveFirst")},
                                          {"hintKey", "mivo.stats.hintArchiveFirst"}}));

    reply = stats("archive", svc.serviceId());
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    QJsonObject report = dataOf(reply);
    EXPECT_EQ(report.value("trigger").toString(), "manual");
    // The reply adds the upload state (no cloud here: pending); the stored report has none.
    EXPECT_EQ(report.value("cloud").toObject().value("state").toString(), "pending") << json(reply);
    report.remove("cloud");
    EXPECT_EQ(report.value("serviceId").toString(), svc.serviceId());
    EXPECT_EQ(report.value("schemaVersion").toInt(), 1);
    const QString dir = MivoPathCfg::instance().statsDir(svc.userCode(), svc.serviceId());
    EXPECT_EQ(QDir(dir).entryList({"stats_" + svc.serviceId() + "_*_1.json"}, QDir::Files).size(), 1);

    reply = stats("get_local", svc.serviceId());
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_EQ(dataOf(reply), (QJsonObject{{"source", "local"}, {"data", report}}));

    // A newer report that cannot be read is passed over.
    ASSERT_TRUE(cv_test::writeFile((dir + "/stats_" + svc.serviceId() + "_991231_235959_9.json").toStdString(), "{trunc"));
    EXPECT_EQ(dataOf(stats("get_local", svc.serviceId())).value("data").toObject(), report);

    // While the service is being finished a manual run is refused.
    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    expectKey(stats("archive", svc.serviceId()), "mivo.common.serviceBusy");
}

TEST_F(StatsFileTest, StatisticsOnAnArchivedServiceAndRefusals) {
    submittedPapers();
    archive(QJsonObject{{"incomplete", false}});
    // Also while another service, and this one, are being finished.
    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    QJsonObject reply = stats("archive", kArchived);
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_EQ(dataOf(reply).value("trigger").toString(), "archiveRetry");
    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
    cv_mivo::ExamService::instance().setFinishing(kArchived);
    reply = stats("archive", kArchived);
    EXPECT_EQ(dataOf(reply).value("trigger").toString(), "archiveRetry") << json(reply);
    EXPECT_EQ(dataOf(stats("get_local", kArchived)).value("source").toString(), "local");

    // Marked incomplete: refused, nothing generated.
    const QString dir = archive(QJsonObject{{"incomplete", true}, {"missing", QJsonArray{"service.db"}}});
    ASSERT_TRUE(cv_test::writeFile((dir + "/archive.meta").toStdString(), R"({"incomplete":true})"));
    const int before = QDir(MivoPathCfg::instance().statsDir(svc.userCode(), kArchived)).entryList(QDir::Files).size();
    expectKey(stats("archive", kArchived), "mivo.stats.archiveIncomplete");
    EXPECT_EQ(QDir(MivoPathCfg::instance().statsDir(svc.userCode(), kArchived)).entryList(QDir::Files).size(), before);

    const QString unknown = QStringLiteral("26120001");
    expectKey(stats("archive", unknown), "mivo.stats.notFound");
    expectKey(stats("get_local", unknown), "mivo.stats.notFound");
    for (const char* route : {"archive", "get_local"}) {
        SCOPED_TRACE(route);
        expectKey(stats(route, QString()), "mivo.teacher.serviceIdRequired");
        expectKey(stats(route, QStringLiteral("bad id")), "mivo.teacher.invalidServiceId");
        expectKey(post(std::string("/api/mivo/teacher/stats/") + route, QJsonObject{{"serviceId", svc.serviceId()}}),
                  "mivo.auth.userCodeAndTokenRequired");
    }

    // A report already being generated for the service (its statistics lock held): busy.
    cv_mivo::ExamService::instance().clearFinishing(kArchived);
    {
        const cv_mivo::ServiceStatsLock held =
            cv_mivo::StatisticsService::instance().lockService(svc.userCode(), svc.serviceId(), 0);
        ASSERT_TRUE(held.isLocked());
        expectKey(stats("archive", svc.serviceId()), "mivo.stats.busy");
    }
}

TEST(ArchiveIncompleteTest, OnlyAReadableObjectWithIncompleteTrue) {
    cv_test::TempDir dir("cvarch");
    const QString d = QString::fromStdString(dir.path());
    struct Case {
        const char* title;
        const char* meta;   // null: no file
        bool incomplete;
    };
    const Case cases[] = {
        {"no file", nullptr, false},      {"true", R"({"incomplete":true})", true},
        {"false", R"({"incomplete":false})", false}, {"text true", R"({"incomplete":"true"})", false},
        {"not an object", "[true]", false},         {"not JSON", "{incomplete", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QFile::remove(d + "/archive.meta");
        if (c.meta) ASSERT_TRUE(cv_test::writeFile(dir.path() + "/archive.meta", c.meta));
        EXPECT_EQ(cv_mivo::isArchiveIncomplete(d), c.incomplete);
    }
    EXPECT_FALSE(cv_mivo::isArchiveIncomplete(QString()));
}

} // namespace

// The central-platform client against the simulated platform: the requests of the endpoint
// methods as the platform receives them, the result record of every failure class, the redacted
// trace and the reply dump with its rotation.

#include "tests/console/cloud/platform_test_support.h"

#include "common/qt/mask_secret_qt.h"
#include "tests/support/qt_test_helpers.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <map>

using namespace cloudtest;
using cv_mivo::ServerApiClient;
using cv_mivo::ServerApiResult;

namespace {

const char kApiExam[] = "26121501";

// The form fields of a journal entry as a map.
std::map<std::string, std::string> formOf(const json& entry) {
    std::map<std::string, std::string> out;
    for (const json& f : entry.value("form", json::array())) out[f["name"]] = f["value"];
    return out;
}

using cv_test::obj;

} // namespace

class ServerApiClientTest : public CloudSimTest {};

// Each endpoint method sends exactly its request: path, transport, fields in sorted form order,
// the session where the transport carries it.
TEST_F(ServerApiClientTest, EndpointMethodsSendTheirRequests) {
    onThread([&] {
        EXPECT_TRUE(api().getExamData(kApiExam, 1, 180000).ok);
        EXPECT_TRUE(api().getExamData(kApiExam, 21, 180000).ok);
        EXPECT_GT(api().getServerTime(5000), 0);
        EXPECT_TRUE(api().getStudentsForRetest(kApiExam, "3001,3002", 15000).ok);
        const ServerApiResult rest = api().createRestRecord(kApiExam, "3001", "S2026001", "李明", "病假 & 复测", 15000);
        EXPECT_TRUE(rest.ok) << s(rest.error);
        const ServerApiResult reg = api().registerFile(QString(), kApiExam, 9, "/cv_stats/x.json", 15000);
        EXPECT_TRUE(reg.ok) << s(reg.error);
        EXPECT_TRUE(api().registerFile("880001", kApiExam, 9, "/cv_stats/y.json", 15000).ok);
        const ServerApiResult sync =
            api().saveSyncRecord(kApiExam, "同步成功", "2026-12-15 09:00:00", "2026-12-15 09:00:05", 3, 15000);
        EXPECT_TRUE(sync.ok) << s(sync.error);
        EXPECT_TRUE(api().saveTeacherSyncRecord(kApiExam, "2026-12-15 09:00:00", "2026-12-15 09:00:05", 15000).ok);
        EXPECT_TRUE(api().updateExamStatus(kApiExam, "4", 20000));
        EXPECT_TRUE(api().isSessionValid(3000));
    });

    const json all = journal();
    ASSERT_EQ(all.size(), 11u) << all.dump(1);
    struct Expect {
        const char* path;
        std::map<std::string, std::string> fields;   // without JSESSIONID
    };
    const Expect forms[] = {
        {"/examination/syncData", {{"id", kApiExam}}},
        {"/examination/syncExamCheckData", {{"id", kApiExam}}},
        {"/sys/getSysTime", {}},
        {"/examCheckStudent/getStudents", {{"examId", kApiExam}, {"ids", "3001,3002"}}},
        {"/restRecord/createRestRecord",
         {{"jsonStr", "{\"examId\":\"26121501\",\"info\":\"病假 & 复测\",\"status\":4,\"studentCode\":\"S2026001\","
                      "\"studentId\":\"3001\",\"studentName\":\"李明\"}"}}},
        {"/examReport/registerFile", {{"examId", kApiExam}, {"fileType", "9"}, {"path", "/cv_stats/x.json"}}},
        {"/examReport/registerFile",
         {{"evalId", "880001"}, {"examId", kApiExam}, {"fileType", "9"}, {"path", "/cv_stats/y.json"}}},
    };
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(forms[i].path);
        const json& e = all[i];
        EXPECT_EQ(e["method"], "POST");
        EXPECT_EQ(e["path"], forms[i].path);
        EXPECT_EQ(e["headers"].value("Content-Type", ""), "application/x-www-form-urlencoded");
        EXPECT_TRUE(e["formSorted"].get<bool>());
        std::map<std::string, std::string> fields = formOf(e);
        EXPECT_EQ(fields["JSESSIONID"], session);
        fields.erase("JSESSIONID");
        EXPECT_EQ(fields, forms[i].fields);
        EXPECT_EQ(e["replyCode"], "0") << e.dump();
    }
    // The retest record is plain compact JSON, and the body is the URL-encoded form.
    EXPECT_TRUE(all[4]["decoded"].contains("jsonStr"));
    EXPECT_NE(all[4]["body"].get<std::string>().find("info%22%3A%22%E7%97%85%E5%81%87+%26+"), std::string::npos);

    const json& syncRecord = all[7];
    EXPECT_EQ(syncRecord["path"], "/syncRecord/saveSyncRecord");
    EXPECT_EQ(syncRecord["headers"].value("Content-Type", ""), "application/json");
    EXPECT_EQ(syncRecord["headers"].value("Cookie", ""), "JSESSIONID=" + session);
    EXPECT_EQ(json::parse(syncRecord["body"].get<std::string>()), json({{"examId", 26121501}, {"info", "同步成功"}, {"startTime", "2026-12-15 09:00:00"},
                                        {"endTime", "2026-12-15 09:00:05"}, {"status", 3}}));
    EXPECT_FALSE(json::parse(syncRecord["body"].get<std::string>()).contains("JSESSIONID"));

    EXPECT_EQ(all[8]["path"], "/syncRecord/saveTeacherSyncRecord");
    EXPECT_EQ(formOf(all[8])["startTime"], "2026-12-15 09:00:00");
    EXPECT_EQ(all[9]["path"], "/examination/updateExamStatus");
    EXPECT_EQ(formOf(all[9])["status"], "4");
    EXPECT_EQ(all[10]["method"], "GET");
    EXPECT_EQ(all[10]["path"], "/isSessionValid");
    EXPECT_EQ(all[10]["query"], "JSESSIONID=" + session);
}

// A session id holding "&", "+", "=" and "%" reaches the platform as one query value.
TEST_F(ServerApiClientTest, SessionQueryIsPercentEncoded) {
    EXPECT_EQ(s(ServerApiClient::sessionQueryPath("/isSessionValid", "a&b+c=d%e f")),
              "/isSessionValid?JSESSIONID=a%26b%2Bc%3Dd%25e%20f");
    const std::string odd = "Sess&ion+Id=Value%42-0123456789";
    control("POST", "/__sim/sessions", {{"sessionId", odd}});
    api().setSessionId(q(odd));
    LogCapture log;
    bool valid = false;
    onThread([&] { valid = api().isSessionValid(3000); });
    const std::string text = log.take();
    EXPECT_TRUE(valid);
    const json e = calls("/isSessionValid");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["queryFields"][0]["value"], odd);
    EXPECT_EQ(text.find(odd), std::string::npos) << text;
    EXPECT_NE(text.find("JSESSIONID=***"), std::string::npos) << text;
}

// The per-call session check: the id it is given, percent-encoded, never the stored one, which
// it leaves as it was; its failures carry the reason.
TEST_F(ServerApiClientTest, CheckSessionUsesTheGivenIdOnly) {
    const std::string odd = "Chk&Id+x=y-0123456789";
    control("POST", "/__sim/sessions", {{"sessionId", odd}});
    api().setSessionId(QString());
    ServerApiResult r;
    onThread([&] { r = api().checkSession(q(odd), 3000); });
    EXPECT_TRUE(r.ok) << s(r.error);
    json e = calls("/isSessionValid");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["queryFields"][0]["value"], odd);
    EXPECT_TRUE(api().sessionId().isEmpty());

    struct Case {
        const char* name;
        QString id;
        std::string baseUrl;
        const char* error;   // empty: any non-empty text
        size_t requests;
    };
    const Case cases[] = {
        {"unknown id", "never-issued-0001", base(), "session invalid: unknown JSESSIONID", 1},
        {"empty id", QString(), base(), "sessionId missing (login first)", 0},
        {"no platform address", q(session), std::string(), "server not configured", 0},
        {"platform unreachable", q(session), refusedBase(), "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control("DELETE", "/__sim/journal");
        cv_mivo::ServerConfig::instance().setBaseUrl(q(c.baseUrl));
        api().setSessionId(q(session));
        onThread([&] { r = api().checkSession(c.id, 3000); });
        EXPECT_FALSE(r.ok);
        if (*c.error) EXPECT_EQ(s(r.error), c.error);
        else EXPECT_FALSE(r.error.trimmed().isEmpty());
        EXPECT_EQ(journal().size(), c.requests);
        EXPECT_EQ(s(api().sessionId()), session) << "the stored id stays";
    }
}

// Every row of the failure table: ok, error, errorKind, httpStatus, code.
TEST_F(ServerApiClientTest, FailuresGiveTheirResultRecord) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<ServerApiResult()> call;
        const char* error;   // exact, or a part when partial
        bool partial;
        int kind;
        int status;
        const char* code;
        bool sends;
    };
    auto form = [this] { return api().httpForm(obj("{\"id\":\"26121501\"}"), "/examination/syncData", 5000); };
    ASSERT_TRUE(cv_test::writeFile(dataRoot.file("part.bin"), "bytes"));
    auto multipart = [this] {
        return api().httpFile(QJsonObject(), "/no/such/upload", q(dataRoot.file("part.bin")), 5000);
    };
    auto get = [this] { return api().pureGet("/isSessionValid?JSESSIONID=x", 3000); };
    auto noBase = [] { cv_mivo::ServerConfig::instance().setBaseUrl(QString()); };
    auto noSession = [this] { api().setSessionId(QString()); };
    auto refused = [] { cv_mivo::ServerConfig::instance().setBaseUrl(q(refusedBase())); };
    auto faultOn = [this](const char* path, json faultJson) {
        return [this, path, faultJson]() mutable {
            faultJson["path"] = path;
            fault(faultJson);
        };
    };
    const std::vector<Case> cases = {
        {"no base URL, form", noBase, form, "server not configured", false, 0, 0, "", false},
        {"no session, form", noSession, form, "sessionId missing (login first)", false, 1, 0, "", false},
        {"no session, JSON",
         noSession, [this] { return api().httpJson(QJsonObject(), "/syncRecord/saveSyncRecord", 5000); },
         "sessionId missing (login first)", false, 1, 0, "", false},
        {"no session, multipart", noSession, multipart, "sessionId missing (login first)", false, 0, 0, "", false},
        {"no session, GET", noSession, get, "sessionId missing (login first)", false, 0, 0, "", false},
        {"refused port, form", refused, form, "", true, 2, 0, "", false},
        {"HTTP 500, form", faultOn("/examination/syncData", {{"status", 500}}), form, "", true, 3, 500, "", true},
        {"HTTP 404, form", faultOn("/examination/syncData", {{"status", 404}}), form, "", true, 3, 404, "", true},
        {"HTTP 404, multipart", [] {}, multipart, "", true, 0, 0, "", true},
        {"dropped connection, GET", faultOn("/isSessionValid", {{"drop", true}, {"times", 9}}), get, "", true, 0, 0, "",
         true},
        {"empty reply", faultOn("/examination/syncData", {{"reply", "empty"}}), form, "empty response", false, 5, 0, "",
         true},
        {"not JSON", faultOn("/examination/syncData", {{"reply", "nonJson"}}), form, "invalid JSON response", false, 6, 0,
         "", true},
        {"numeric code 0", faultOn("/examination/syncData", {{"reply", "numericCode"}}), form, "numeric code", false, 4,
         0, "", true},
        {"business error", [] {}, [this] { return api().httpForm(obj("{\"id\":\"999\"}"), "/examination/syncData", 5000); },
         "unknown exam: 999", false, 4, 0, "404", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control("DELETE", "/__sim/journal");
        control("DELETE", "/__sim/faults");
        cv_mivo::ServerConfig::instance().setBaseUrl(q(base()));
        api().setSessionId(q(session));
        c.arrange();
        ServerApiResult r;
        onThread([&] { r = c.call(); });
        EXPECT_FALSE(r.ok);
        if (c.partial) {
            EXPECT_FALSE(r.error.isEmpty());
            EXPECT_NE(s(r.error).find(c.error), std::string::npos) << s(r.error);
        } else {
            EXPECT_EQ(s(r.error), c.error);
        }
        EXPECT_EQ(r.errorKind, c.kind);
        EXPECT_EQ(r.httpStatus, c.status);
        EXPECT_EQ(s(r.code), c.code);
        EXPECT_TRUE(r.data.isEmpty());
        EXPECT_EQ(!journal().empty(), c.sends);
    }
}

TEST_F(ServerApiClientTest, SuccessfulRepliesAndTheirData) {
    ServerApiResult array, bare, big, small;
    const auto form = [this] { return api().httpForm(obj("{\"id\":\"26121501\"}"), "/examination/syncData", 5000); };
    LogCapture log;
    onThread([&] {
        fault({{"path", "/examination/syncData"}, {"reply", "arrayData"}, {"data", json::array({1, 2})}});
        array = form();
        fault({{"path", "/examination/syncData"}, {"reply", "raw"}, {"body", "{\"code\":\"0\",\"msg\":\"ok\"}"}});
        bare = form();
        fault({{"path", "/examination/syncData"}, {"reply", "size"}, {"size", 10000}});
        big = form();
        fault({{"path", "/examination/syncData"}, {"reply", "size"}, {"size", 9999}});
        small = form();
    });
    const std::string text = log.take();
    ASSERT_TRUE(array.ok);
    EXPECT_EQ(s(array.error), "ok");
    EXPECT_EQ(array.data.value("data").toArray(), QJsonArray({1, 2}));
    EXPECT_TRUE(bare.ok);
    EXPECT_TRUE(bare.data.isEmpty());
    EXPECT_TRUE(big.ok && small.ok);
    EXPECT_EQ(big.errorKind, 0);
    EXPECT_EQ(big.httpStatus, 0);

    // 10000 bytes go to the dump (and only their size to the log); 9999 bytes are logged inline.
    EXPECT_NE(text.find("bodySize= 10000 (body 已转存日志同目录 server-return-data.json)"), std::string::npos) << text;
    EXPECT_NE(text.find("bodySize= 9999 body= {"), std::string::npos);
    const std::string dump = cv_test::readFile(s(ServerApiClient::dumpFilePath()));
    EXPECT_EQ(countOf(dump, "\n"), 1);
    EXPECT_EQ(dump.rfind("{\"code\":\"0\"", 0), 0u) << dump.substr(0, 80);
}

TEST(ServerApiClientForm, EncodesSortedMembersWithTheFormSerializer) {
    QJsonObject o = obj(R"({"b":"a & b = c d","a":"中*-._~/","n":3,"f":1.5,"huge":4294967296,"neg":-7,
                           "t":true,"z":null,"o":{"y":1,"x":[2]},"arr":[1]})");
    o.insert("u", QJsonValue(QJsonValue::Undefined));
    EXPECT_EQ(ServerApiClient::encodeForm(o).toStdString(),
              "a=%E4%B8%AD*-._%7E%2F&arr=&b=a+%26+b+%3D+c+d&f=0&huge=0&n=3&neg=-7&o=%7B%22x%22%3A%5B2%5D%2C%22y%22%3A1%7D"
              "&t=true&z=null");
    EXPECT_EQ(ServerApiClient::encodeForm(obj(R"({"v":"a&b=c d"})")).toStdString(), "v=a%26b%3Dc+d");
    EXPECT_TRUE(ServerApiClient::encodeForm(QJsonObject()).isEmpty());
}

TEST(ServerApiClientRedaction, MasksSecretMembersDeeply) {
    const QJsonObject in = obj(R"({"serverKey":"abcdefghijkl","token":"abc","data":{"list":[{"password":"p1","n":1},[{"apiKey":"k"}]]},
                               "jsessionid":"0123456789abcdefWXYZ","appKey":12345,"name":"kept","userSecret":{"a":1}})");
    const QJsonObject out = ServerApiClient::redactJson(in);
    EXPECT_EQ(out.value("serverKey").toString(), "***");   // 12 characters: maskSecret gives "***"
    EXPECT_EQ(out.value("token").toString(), "***");
    EXPECT_EQ(out.value("jsessionid").toString(), "***WXYZ");
    EXPECT_EQ(out.value("appKey").toString(), "");          // not a text: masked as the empty text
    EXPECT_EQ(out.value("userSecret").toString(), "");
    EXPECT_EQ(out.value("name").toString(), "kept");
    const QJsonArray list = out.value("data").toObject().value("list").toArray();
    EXPECT_EQ(list[0].toObject().value("password").toString(), "***");
    EXPECT_EQ(list[0].toObject().value("n").toInt(), 1);
    EXPECT_EQ(list[1].toArray()[0].toObject().value("apiKey").toString(), "***");
    // What is sent stays untouched.
    EXPECT_EQ(in.value("serverKey").toString(), "abcdefghijkl");

    for (const char* name : {"JSESSIONID", "sessionId", "token", "access_token"}) EXPECT_TRUE(ServerApiClient::isSensitiveKey(name)) << name;
    for (const char* name : {"id", "examId", "page"}) EXPECT_FALSE(ServerApiClient::isSensitiveKey(name)) << name;
}

// A secret in a reply never reaches the trace in the clear.
TEST_F(ServerApiClientTest, TraceRedactsRepliesAndSessions) {
    LogCapture log;
    ServerApiResult r;
    onThread([&] { r = api().httpForm(QJsonObject(), "/sys/getUpYunConfig", 20000); });
    const std::string text = log.take();
    ASSERT_TRUE(r.ok);
    const std::string key = s(r.data.value("serverKey").toString());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(session), std::string::npos) << text;
    EXPECT_NE(text.find("ServerApiClient::httpForm: path= /sys/getUpYunConfig jsessionid= " +
                        s(cv_common_qt::maskSecret(q(session)))),
              std::string::npos)
        << text;
}

TEST_F(ServerApiClientTest, MultipartReachesTheMaterialRoute) {
    const std::string file = dataRoot.file("task.docx");
    ASSERT_TRUE(cv_test::writeFile(file, "docx bytes"));
    QJsonObject fields = obj(R"({"questionId":"900601","token":"op-token-0123456789"})");
    LogCapture log;
    ServerApiResult r;
    onThread([&] {
        r = api().httpFile(fields, "/question/uploadMaterial", q(file), 300000, QString(), {{"X-Op", "1"}});
    });
    const std::string text = log.take();
    ASSERT_TRUE(r.ok) << s(r.error);
    EXPECT_EQ(r.data.value("size").toInt(), 10);
    EXPECT_EQ(r.data.value("fields").toObject().value("questionId").toString(), "900601");
    const json e = calls("/question/uploadMaterial")[0];
    EXPECT_EQ(e["headers"].value("Cookie", ""), "JSESSIONID=" + session);
    EXPECT_EQ(e["headers"].value("X-Op", ""), "1");
    bool filePart = false;
    for (const json& p : e["parts"]) filePart = filePart || (p["name"] == "fileToUpload" && p.contains("filename"));
    EXPECT_TRUE(filePart) << e["parts"].dump();
    EXPECT_EQ(text.find("op-token-0123456789"), std::string::npos) << text;
    EXPECT_NE(text.find("params= questionId=900601&token=***6789"), std::string::npos) << text;
}

TEST_F(ServerApiClientTest, RequestsThatAreNotSent) {
    for (const char* bad : {"0", "-5", "abc", ""}) {
        SCOPED_TRACE(bad);
        ServerApiResult r;
        onThread([&] { r = api().saveSyncRecord(bad, "info", "2026-12-15 09:00:00", "2026-12-15 09:00:01", 3, 15000); });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errorKind, 0);
        EXPECT_EQ(s(r.error), "examId is not a positive integer");
    }
    api().setSessionId(QString());
    bool valid = true;
    onThread([&] { valid = api().isSessionValid(3000); });
    EXPECT_FALSE(valid);
    EXPECT_TRUE(journal().empty());
}

// The exam document waits long (180000 ms); an unreachable platform fails at once as a transport
// failure.
TEST_F(ServerApiClientTest, ExamDataFromARefusedPortIsATransportFailure) {
    cv_mivo::ServerConfig::instance().setBaseUrl(q(refusedBase()));
    ServerApiResult r;
    const auto t0 = std::chrono::steady_clock::now();
    onThread([&] { r = api().getExamData(kApiExam, 1, 180000); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorKind, cv_mivo::kApiErrorTransport);
    EXPECT_EQ(r.httpStatus, 0);
}

// The reply dump rotates like the data logs and never grows past its files.
TEST(ServerApiClientDump, RotatesBySize) {
    cv_test::TempDir dir("cvdump");
    const QString path = q(dir.file("server-return-data.json"));
    EXPECT_EQ(s(ServerApiClient::rotatedName(path, 3)), dir.file("server-return-data.3.json"));
    QString error;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(ServerApiClient::appendRotated(path, QByteArray(6, char('a' + i)), 10, 3, &error)) << s(error);
    }
    // Six bytes per append, ten per file: each append starts a new file; three older files kept.
    EXPECT_EQ(cv_test::readFile(s(path)), "hhhhhh");
    EXPECT_EQ(cv_test::readFile(dir.file("server-return-data.1.json")), "gggggg");
    EXPECT_EQ(cv_test::readFile(dir.file("server-return-data.3.json")), "eeeeee");
    EXPECT_FALSE(cv_test::fileExists(dir.file("server-return-data.4.json")));
    ASSERT_TRUE(ServerApiClient::appendRotated(path, "xyz", 10, 3, &error));
    EXPECT_EQ(cv_test::readFile(s(path)), "hhhhhhxyz");   // fits: appended
    EXPECT_FALSE(ServerApiClient::appendRotated(dir.file("missing/dir/f.json").c_str(), "x", 10, 3, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(ServerApiClientTest, DumpFileRotatesAtTenMebibytes) {
    const QByteArray block(6 * 1024 * 1024, 'x');
    ServerApiClient::dumpServerReturn(block);
    ServerApiClient::dumpServerReturn(block);
    const QString path = ServerApiClient::dumpFilePath();
    EXPECT_EQ(QFileInfo(path).size(), block.size() + 1);
    EXPECT_EQ(QFileInfo(ServerApiClient::rotatedName(path, 1)).size(), block.size() + 1);
    EXPECT_EQ(ServerApiClient::kDumpMaxBytes, 10485760);
    EXPECT_EQ(ServerApiClient::kDumpMaxFiles, 20);
}

// The platform endpoints as the console calls them: good requests, the session in the place each
// transport carries it, refusals of bad input with the envelope, unknown paths, the demo exam and
// the portal that opens the console's teacher page.

#include "tests/tools/central-sim/sim_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>

using namespace cv_sim_test;
using cv_central_sim::base64Encode;
using cv_central_sim::formEncode;

namespace {

const char kExam[] = "26121501";

json submitRecordFor(const std::string& studentCode, int64_t studentId) {
    return {{"examId", 26121501}, {"studentId", studentId}, {"studentCode", studentCode},
            {"studentName", "李明"}, {"markState", 0}, {"classId", 2001}, {"teacherId", "T2026001"},
            {"paperId", 5001}, {"paperTitle", "信息技术期末演示卷"}, {"totalScore", 100}, {"score", 87.5},
            {"startTime", "2026-12-15 09:00:00"}, {"submitTime", "2026-12-15 09:40:00"}, {"useTime", 2400},
            {"ip", "192.168.1.20"}, {"markQuestionId", "900101"},
            {"commitUrl", "http://cdn.example/cv_mivo/paper/2026/12/T2026001/26121501/paper_S2026001_261215_094000.json.enz"},
            {"parsedUrl", ""}};
}

std::string submitJsonStr(const json& record) {
    return base64Encode(json({{"list", json::array({record})}}).dump(), true);
}

const json kRestRecord = {{"examId", "26121501"}, {"info", "病假"}, {"status", 4}, {"studentCode", "S2026001"},
                          {"studentId", "3001"}, {"studentName", "李明"}};

// Sends the bytes as they are on a fresh connection and returns everything the server sends
// back until it closes (at most 5 s).
std::string rawExchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::string();
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

} // namespace

class SimPlatform : public SimTest {};

// A POST that carries neither a body nor a length is a POST with an empty body: the route's own
// reply comes back at once, not the library's bare 400 after a read time-out.
TEST_F(SimPlatform, PostWithoutBodyOrLengthGetsTheRoutesReply) {
    struct Case {
        const char* path;
        const char* code;
        const char* msgPart;
    };
    const Case cases[] = {
        {"/sysCommonConfig/getVersion", "0", "ok"},
        {"/sys/getSysTime", "400", "expected an application/x-www-form-urlencoded body"},
        {"/no/such/path", "404", "no such path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string reply = rawExchange(
            sim->port(), std::string("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const size_t head = reply.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << reply;
        const json env = json::parse(reply.substr(head + 4), nullptr, false);
        EXPECT_EQ(env.value("code", ""), c.code) << reply;
        EXPECT_NE(env.value("msg", "").find(c.msgPart), std::string::npos) << reply;
    }
}

TEST_F(SimPlatform, EveryEndpointAnswersGoodRequests) {
    const std::string sid = issueSession();
    enum class T { Form, Json, Get, Open };
    struct Case {
        const char* path;
        T transport;
        std::map<std::string, std::string> fields;
        json body;
        std::function<void(const json& data)> check;
    };
    const std::string now = control("GET", "/__sim/clock")["nowText"];
    const std::vector<Case> cases = {
        {"/examination/syncData", T::Form, {{"id", kExam}}, {}, [](const json& d) {
             EXPECT_EQ(d["examInfo"]["name"], "信息技术期末演示考试");
             EXPECT_EQ(d["questionList"].size(), 10u);
         }},
        {"/examination/syncExamCheckData", T::Form, {{"id", kExam}}, {}, [](const json& d) {
             EXPECT_TRUE(d["paper"].is_object());
         }},
        {"/sys/getSysTime", T::Form, {}, {}, [](const json& d) {
             int64_t secs = 0;
             EXPECT_TRUE(cv_central_sim::parseShanghaiTimeText(d["val"].get<std::string>(), &secs));
         }},
        {"/examCheckStudent/getStudents", T::Form, {{"examId", kExam}, {"ids", "3001,3003"}}, {}, [](const json& d) {
             ASSERT_EQ(d["list"].size(), 2u);
             EXPECT_EQ(d["list"][1]["code"], "S2026003");
         }},
        {"/restRecord/createRestRecord", T::Form, {{"jsonStr", kRestRecord.dump()}}, {}, nullptr},
        {"/examReport/registerFile", T::Form,
         {{"evalId", "880001"}, {"examId", kExam}, {"fileType", "9"}, {"path", "http://cdn/x/stats_1.json"}}, {}, nullptr},
        {"/examReport/registerFile", T::Form, {{"examId", kExam}, {"fileType", "9"}, {"path", "http://cdn/x.json"}}, {}, nullptr},
        {"/syncRecord/saveSyncRecord", T::Json, {},
         {{"examId", 26121501}, {"info", "同步成功：班级 1 个、学生 4 人、题目 10 道"}, {"startTime", now},
          {"endTime", now}, {"status", 3}},
         nullptr},
        {"/syncRecord/saveTeacherSyncRecord", T::Form, {{"examId", kExam}, {"startTime", now}, {"endTime", now}}, {}, nullptr},
        {"/examination/updateExamStatus", T::Form, {{"id", kExam}, {"status", "4"}}, {}, nullptr},
        {"/isSessionValid", T::Get, {}, {}, [](const json& d) { EXPECT_EQ(d["userCode"], "T2026001"); }},
        {"/sys/getUpYunConfig", T::Form, {}, {}, [this](const json& d) {
             EXPECT_EQ(d["serverName"], "cv-sim-bucket");
             EXPECT_EQ(d["serverKey"].get<std::string>().size(), 28u);
             EXPECT_EQ(d["resUrl"], base() + "/cdn/cv-sim-bucket");
         }},
        {"/examRecord/updateStatus", T::Form,
         {{"examId", kExam}, {"studentId", "3001"}, {"status", "1"}, {"startTime", now}}, {}, nullptr},
        {"/examRecord/updateStatus", T::Form,
         {{"examId", kExam}, {"studentId", "3001"}, {"status", "2"}, {"submitTime", now}}, {}, nullptr},
        {"/examRecord/submitRecord", T::Form, {{"jsonStr", submitJsonStr(submitRecordFor("S2026001", 3001))}}, {},
         [](const json& d) { EXPECT_EQ(d["accepted"], 1); }},
        {"/sysCommonConfig/getVersion", T::Open, {}, {}, [](const json& d) { EXPECT_EQ(d["val"], "3.0.0"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto send = [&]() -> httplib::Result {
            switch (c.transport) {
            case T::Form: return postForm(c.path, c.fields, sid);
            case T::Json: return postJson(c.path, c.body, sid);
            case T::Get: return client->Get((std::string(c.path) + "?JSESSIONID=" + sid).c_str());
            case T::Open: break;
            }
            return client->Post(c.path, "", "application/x-www-form-urlencoded");
        };
        httplib::Result r = send();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        const json env = parse(r);
        ASSERT_TRUE(env.is_object()) << r->body;
        EXPECT_TRUE(env["code"].is_string());
        EXPECT_EQ(env["code"], "0") << env.dump();
        EXPECT_EQ(env["msg"], "ok");
        if (c.check) c.check(env["data"]);
    }
    // Every call is in the journal, in order.
    const json entries = journal();
    ASSERT_EQ(entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(entries[i]["path"], cases[i].path);
        EXPECT_EQ(entries[i]["replyCode"], "0");
    }
    // The submitted record and the retest record are decoded in the journal.
    const json submit = journal("/examRecord/submitRecord");
    EXPECT_EQ(submit[0]["decoded"]["jsonStr"]["list"][0]["studentCode"], "S2026001");
    EXPECT_EQ(journal("/restRecord/createRestRecord")[0]["decoded"]["jsonStr"]["status"], 4);
    // What the platform holds of the student: the last status and the last record; a reset
    // forgets them.
    const json held = control("GET", "/__sim/records")["records"];
    ASSERT_EQ(held.size(), 1u) << held.dump();
    EXPECT_EQ(held[0]["examId"], kExam);
    EXPECT_EQ(held[0]["studentId"], "3001");
    EXPECT_EQ(held[0]["status"], 2);
    EXPECT_EQ(held[0]["record"]["score"], 87.5);
    control("POST", "/__sim/reset");
    EXPECT_TRUE(control("GET", "/__sim/records")["records"].empty());
}

TEST_F(SimPlatform, MaterialUploadIsStoredAndServedBack) {
    const std::string sid = issueSession();
    const std::string content("PK\x03\x04 encrypted material \x00\xff", 27);
    httplib::Result r = postMultipart("/question/uploadMaterial",
                                      {{"questionId", "900601", "", ""},
                                       {"fileType", "1", "", ""},
                                       {"fileToUpload", content, "material.docx.enz", "application/octet-stream"}},
                                      sid);
    ASSERT_TRUE(r);
    const json env = parse(r);
    ASSERT_EQ(env["code"], "0") << r->body;
    EXPECT_EQ(env["data"]["fields"]["questionId"], "900601");
    const std::string url = env["data"]["url"];
    ASSERT_EQ(url.rfind(base() + "/uploads/", 0), 0u) << url;
    httplib::Result got = client->Get(url.substr(base().size()).c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, content);

    // The journal keeps the raw multipart bytes and the decoded parts.
    const json e = journal("/question/uploadMaterial")[0];
    EXPECT_EQ(e["parts"][2]["filename"], "material.docx.enz");
    EXPECT_EQ(e["parts"][2]["size"], content.size());
    std::string raw, err;
    ASSERT_TRUE(cv_central_sim::base64Decode(e["bodyBase64"], false, &raw, &err));
    EXPECT_NE(raw.find(content), std::string::npos);
    EXPECT_EQ(e["headers"]["Content-Type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST_F(SimPlatform, SessionTravelsWhereEachTransportCarriesIt) {
    const std::string sid = issueSession();
    httplib::Headers cookie = {{"Cookie", "JSESSIONID=" + sid}};
    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        const char* msgPart;
    };
    const std::vector<Case> cases = {
        {"form call with the cookie only",
         [&] { return client->Post("/sys/getSysTime", cookie, "", "application/x-www-form-urlencoded"); },
         "form field JSESSIONID"},
        {"JSON call with the id in the body",
         [&] {
             return client->Post("/syncRecord/saveSyncRecord", json({{"JSESSIONID", sid}, {"examId", 1}}).dump(),
                                 "application/json");
         },
         "cookie JSESSIONID"},
        {"multipart call with the id as a field",
         [&] {
             return client->Post("/question/uploadMaterial",
                                 httplib::MultipartFormDataItems{{"JSESSIONID", sid, "", ""},
                                                                 {"fileToUpload", "x", "a.txt", "text/plain"}});
         },
         "cookie JSESSIONID"},
        {"session check with the cookie only", [&] { return client->Get("/isSessionValid", cookie); },
         "query parameter JSESSIONID"},
        {"unknown session", [&] { return postForm("/sys/getSysTime", {}, "no-such-session"); }, "unknown JSESSIONID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Result r = c.send();
        ASSERT_TRUE(r);
        const json env = parse(r);
        EXPECT_EQ(env["code"], "401");
        EXPECT_NE(env["msg"].get<std::string>().find(c.msgPart), std::string::npos) << env.dump();
    }

    // An expired session is refused by every transport, including the session check.
    control("POST", "/__sim/sessions/expire", {{"sessionId", sid}});
    EXPECT_EQ(parse(postForm("/sys/getSysTime", {}, sid))["code"], "401");
    const json check = parse(client->Get(("/isSessionValid?JSESSIONID=" + sid).c_str()));
    EXPECT_EQ(check["code"], "401");
    EXPECT_NE(check["msg"].get<std::string>().find("expired"), std::string::npos);
    EXPECT_EQ(parse(postJson("/syncRecord/saveSyncRecord", json::object(), sid))["code"], "401");
}

TEST_F(SimPlatform, BadInputIsRefusedWithTheEnvelope) {
    const std::string sid = issueSession();
    const std::string now = control("GET", "/__sim/clock")["nowText"];

    // A record whose standard base64 differs from the URL-safe one, for the wrong-alphabet case.
    json rec = submitRecordFor("S2026001", 3001);
    std::string standard;
    for (int pad = 0; pad < 8; ++pad) {
        rec["paperTitle"] = std::string(pad, 'x') + "~~~\?\?>";
        standard = base64Encode(json({{"list", json::array({rec})}}).dump());
        if (standard.find_first_of("+/") != std::string::npos && standard.back() == '=') break;
    }
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    std::string unpadded = submitJsonStr(rec);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    json noCommit = submitRecordFor("S2026001", 3001);
    noCommit.erase("commitUrl");
    json textExamId = submitRecordFor("S2026001", 3001);
    textExamId["examId"] = "26121501";
    json otherExam = submitRecordFor("S2026001", 3001);
    otherExam["examId"] = 99;
    json wrongCode = submitRecordFor("S2026002", 3001);
    json restStatus = kRestRecord;
    restStatus["status"] = 3;

    struct Case {
        const char* path;
        std::map<std::string, std::string> fields;
        const char* code;
        const char* msgPart;
    };
    const std::vector<Case> cases = {
        {"/examination/syncData", {}, "400", "missing field: id"},
        {"/examination/syncData", {{"id", "424242"}}, "404", "unknown exam: 424242"},
        {"/examCheckStudent/getStudents", {{"examId", kExam}}, "400", "missing field: ids"},
        {"/examRecord/submitRecord", {{"jsonStr", standard}}, "400", "standard base64"},
        {"/examRecord/submitRecord", {{"jsonStr", unpadded}}, "400", "padding"},
        {"/examRecord/submitRecord", {{"jsonStr", json({{"list", json::array({rec})}}).dump()}}, "400", "URL-safe base64"},
        {"/examRecord/submitRecord", {{"jsonStr", submitJsonStr(noCommit)}}, "400", "missing member commitUrl"},
        {"/examRecord/submitRecord", {{"jsonStr", submitJsonStr(textExamId)}}, "400", "examId must be a JSON integer"},
        {"/examRecord/submitRecord", {{"jsonStr", submitJsonStr(otherExam)}}, "404", "unknown exam: 99"},
        {"/examRecord/submitRecord", {{"jsonStr", submitJsonStr(wrongCode)}}, "400", "does not belong"},
        {"/restRecord/createRestRecord", {{"jsonStr", base64Encode(kRestRecord.dump(), true)}}, "400", "not base64"},
        {"/restRecord/createRestRecord", {{"jsonStr", kRestRecord.dump(1)}}, "400", "compact"},
        {"/restRecord/createRestRecord", {{"jsonStr", restStatus.dump()}}, "400", "status must be 4"},
        {"/examReport/registerFile", {{"evalId", ""}, {"examId", kExam}, {"fileType", "9"}, {"path", "p"}}, "400", "evalId"},
        {"/examReport/registerFile", {{"examId", kExam}, {"fileType", "nine"}, {"path", "p"}}, "400", "fileType"},
        {"/examRecord/updateStatus", {{"examId", kExam}, {"studentId", "3001"}, {"status", "3"}}, "400", "status must be 1"},
        {"/examRecord/updateStatus", {{"examId", kExam}, {"studentId", "3001"}, {"status", "1"}}, "400", "missing field: startTime"},
        {"/examRecord/updateStatus", {{"examId", kExam}, {"studentId", "3001"}, {"status", "2"}, {"submitTime", "1765771200"}},
         "400", "time text"},
        {"/examRecord/updateStatus", {{"examId", kExam}, {"studentId", "9999"}, {"status", "1"}, {"startTime", now}},
         "404", "unknown student 9999"},
        {"/syncRecord/saveTeacherSyncRecord", {{"examId", kExam}, {"startTime", now}}, "400", "missing field: endTime"},
        {"/examination/updateExamStatus", {{"id", "1"}, {"status", "4"}}, "404", "unknown exam: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.msgPart);
        httplib::Result r = postForm(c.path, c.fields, sid);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        const json env = parse(r);
        EXPECT_EQ(env["code"], c.code) << env.dump();
        EXPECT_NE(env["msg"].get<std::string>().find(c.msgPart), std::string::npos) << env.dump();
        EXPECT_TRUE(env["data"].is_object());
    }

    // Bodies of the wrong kind or encoding.
    struct RawCase {
        const char* path;
        std::string body;
        const char* contentType;
        const char* msgPart;
    };
    const std::vector<RawCase> raw = {
        {"/examination/syncData", "JSESSIONID=" + sid + "&id=26 121501", "application/x-www-form-urlencoded", "wrong encoding"},
        {"/examination/syncData", "JSESSIONID=" + sid + "&id=%2", "application/x-www-form-urlencoded", "wrong encoding"},
        {"/examination/syncData", json({{"JSESSIONID", sid}, {"id", kExam}}).dump(), "application/json",
         "x-www-form-urlencoded"},
        {"/syncRecord/saveSyncRecord", "examId=1", "application/x-www-form-urlencoded", "application/json"},
    };
    for (const RawCase& c : raw) {
        SCOPED_TRACE(c.body);
        httplib::Headers h = {{"Cookie", "JSESSIONID=" + sid}};
        const json env = parse(client->Post(c.path, h, c.body, c.contentType));
        EXPECT_EQ(env["code"], "400");
        EXPECT_NE(env["msg"].get<std::string>().find(c.msgPart), std::string::npos) << env.dump();
    }
    const json badJson = parse(postJson("/syncRecord/saveSyncRecord",
                                        {{"examId", "26121501"}, {"info", ""}, {"startTime", now}, {"endTime", now}, {"status", 3}},
                                        sid));
    EXPECT_EQ(badJson["code"], "400");
    const json noFile = parse(postMultipart("/question/uploadMaterial", {{"questionId", "1", "", ""}}, sid));
    EXPECT_EQ(noFile["code"], "400");

    // Refusals are journaled with their code.
    for (const json& e : journal()) {
        if (e["path"] == "/examination/syncData") EXPECT_NE(e["replyCode"], "0");
    }
}

TEST_F(SimPlatform, UnknownPathsAndWrongMethodsGetTheEnvelope) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"GET", "/no/such/path", 404, "404"},
        {"POST", "/no/such/path", 404, "404"},
        {"GET", "/update/manifest", 404, "404"},
        {"POST", "/update/manifest", 404, "404"},
        {"GET", "/examination/syncData", 405, "405"},
        {"POST", "/isSessionValid", 405, "405"},
        {"GET", "/materials/missing.docx", 404, "404"},
        {"GET", "/materials/..%2Fdemo.json", 404, "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Result r = std::string(c.method) == "GET" ? client->Get(c.path) : client->Post(c.path, "", "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        const json env = parse(r);
        EXPECT_EQ(env["code"], c.code);
        EXPECT_FALSE(env["msg"].get<std::string>().empty());
    }
}

// The demo exam as the console reads it: ids valid for its paths and numeric checks, a paper
// template whose groups can be filled from the question list, and materials on the simulator.
TEST_F(SimPlatform, DemoExamPassesTheConsolesChecks) {
    const std::string sid = issueSession();
    httplib::Result r = postForm("/examination/syncData", {{"id", kExam}}, sid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("{{"), std::string::npos) << "placeholders left in the served document";
    const json doc = parse(r)["data"];

    // Exam window around now.
    int64_t start = 0, end = 0;
    const int64_t now = control("GET", "/__sim/clock")["nowSecs"];
    ASSERT_TRUE(cv_central_sim::parseShanghaiTimeText(doc["examInfo"]["startTime"], &start));
    ASSERT_TRUE(cv_central_sim::parseShanghaiTimeText(doc["examInfo"]["endTime"], &end));
    EXPECT_LT(start, now);
    EXPECT_GT(end, now);

    // Students and classes.
    std::set<std::string> classIds;
    for (const json& c : doc["classList"]) {
        classIds.insert(cv_central_sim::toLower(c["id"].dump()));
        EXPECT_FALSE(c["name"].get<std::string>().empty());
    }
    ASSERT_GE(doc["studentList"].size(), 3u);
    // The roster's sex codes as the console reads them: 0 male, 1 female.
    const std::map<std::string, int> sexOf{{"李明", 0}, {"张华", 1}, {"王芳", 1}, {"赵强", 0}};
    for (const json& s : doc["studentList"]) {
        ASSERT_TRUE(sexOf.count(s["name"].get<std::string>())) << s.dump();
        EXPECT_EQ(s["sex"], sexOf.at(s["name"].get<std::string>())) << s.dump();
        EXPECT_TRUE(cv_central_sim::isValidId(s["code"])) << s.dump();
        ASSERT_TRUE(s["id"].is_number_integer());
        EXPECT_LT(s["id"].get<int64_t>(), 2147483647);
        EXPECT_FALSE(s["password"].get<std::string>().empty());
        EXPECT_TRUE(classIds.count(s["classId"].dump()));
    }
    EXPECT_TRUE(doc["cloudClass"].is_object());

    // Question types and the paper template.
    std::map<std::string, json> questions;
    std::set<int> types;
    for (const json& q : doc["questionList"]) {
        questions[q["id"].dump()] = q;
        types.insert(q["type"].get<int>());
        if (q["type"] == 20) {
            double weights = 0;
            for (const json& sub : q["subQuestionList"]) weights += sub["weight"].get<double>();
            EXPECT_GT(weights, 0);
        }
    }
    for (int t : {1, 2, 3, 4, 20, 21, 51}) EXPECT_TRUE(types.count(t)) << "question type " << t;
    const json& paper = doc["paper"];
    EXPECT_EQ(paper["id"], doc["examInfo"]["paperId"]);
    double total = 0;
    for (const json& m : paper["moduleList"]) {
        for (const json& g : m["groupList"]) {
            const bool fixed = g.contains("examinationPaperQuestions");
            EXPECT_NE(fixed, g.contains("strategyList")) << "a group selects by fixed ids or by strategy";
            if (fixed) {
                for (const json& ref : g["examinationPaperQuestions"]) {
                    ASSERT_TRUE(questions.count(ref["questionId"].get<std::string>())) << ref.dump();
                    EXPECT_EQ(questions[ref["questionId"].get<std::string>()]["type"], g["questionType"]);
                    total += ref["score"].get<double>();
                }
                continue;
            }
            for (const json& st : g["strategyList"]) {
                const auto levels = cv_central_sim::split(st["difficultyLevels"], ',');
                ASSERT_EQ(levels.size(), 3u);
                for (int level = 0; level < 3; ++level) {
                    const int wanted = std::stoi(levels[level]);
                    int candidates = 0;
                    for (const auto& q : questions)
                        if (q.second["type"] == g["questionType"] && q.second["knowledgeId"] == st["knowledgeIds"]
                            && q.second["difficultyLevel"] == level)
                            ++candidates;
                    EXPECT_GE(candidates, wanted) << st.dump();
                    total += wanted * st["score"].get<double>();
                }
            }
        }
    }
    EXPECT_DOUBLE_EQ(total, paper["score"].get<double>());

    // Material URLs: the console's pattern, on the simulator, downloadable.
    static const std::regex materialRe(
        R"((https?://[^\s"'<>]+?)\.(wps|et|dps|docx|xlsx|pptx|doc|xls|ppt|mp3|mp4|png|jpg|svg|zip|enz)(_enz)?(?![A-Za-z_]))",
        std::regex::icase);
    const std::string text = doc.dump();
    std::set<std::string> urls;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), materialRe); it != std::sregex_iterator(); ++it)
        urls.insert(it->str());
    EXPECT_GE(urls.size(), 5u);  // office document, web package, picture, two photos
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        ASSERT_EQ(url.rfind(base() + "/materials/", 0), 0u);
        httplib::Result got = client->Get(url.substr(base().size()).c_str());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 200);
        const std::string name = url.substr(url.find_last_of('/') + 1);
        EXPECT_EQ(got->body, cv_test::readFile(cv_test::sourceDir() + "/tools/central-sim/fixtures/materials/" + name));
    }
}

TEST_F(SimPlatform, PortalOpensTheTeacherPageWithASession) {
    httplib::Result page = client->Get("/portal");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/portal/open?userCode=T2026001"), std::string::npos);

    const std::string teacherPage = "http://127.0.0.1:29555/web_teacher/?lang=zh";
    httplib::Result r = client->Get(("/portal/open?userCode=T2026001&console=" + formEncode(teacherPage)).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    const std::string location = r->get_header_value("Location");
    ASSERT_EQ(location.rfind(teacherPage + "&", 0), 0u) << location;
    const auto q = cv_central_sim::parseQuery(location.substr(location.find('?') + 1));
    std::map<std::string, std::string> params;
    for (const auto& f : q) params[f.name] = f.value;
    EXPECT_EQ(params["userCode"], "T2026001");
    EXPECT_EQ(params["userType"], "teacher");
    EXPECT_EQ(params["userName"], "王老师");
    ASSERT_FALSE(params["sessionId"].empty());
    const json check = parse(client->Get(("/isSessionValid?JSESSIONID=" + params["sessionId"]).c_str()));
    EXPECT_EQ(check["code"], "0");
    EXPECT_EQ(check["data"]["userCode"], "T2026001");

    EXPECT_EQ(client->Get("/portal/open?userCode=nobody")->status, 404);
    EXPECT_EQ(client->Get("/portal?console=javascript:alert(1)")->status, 400);
}

// The simulator's control API: journal, faults, clock, exam documents, materials, sessions, reset.

#include "tests/console/httpsvr/wire_client.h"
#include "tests/tools/central-sim/sim_test_client.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>

using namespace cv_sim_test;

class SimControl : public SimTest {};

TEST_F(SimControl, JournalKeepsEveryRequestInOrder) {
    const std::string sid = issueSession();
    const std::string formBody = "note=a%26b+c&JSESSIONID=" + sid + "&id=26121501";
    httplib::Headers h = {{"X-Trace", "t-1"}};
    ASSERT_TRUE(client->Post("/examination/syncData?x=1&y=%20z", h, formBody, "application/x-www-form-urlencoded"));
    ASSERT_TRUE(postJson("/syncRecord/saveSyncRecord", {{"examId", 26121501}}, sid));
    ASSERT_TRUE(client->Get(("/isSessionValid?JSESSIONID=" + sid).c_str()));
    const std::string binary("\x00\x01\xfe\xff", 4);
    ASSERT_TRUE(client->Post("/no/such", binary, "application/octet-stream"));

    const json all = journal();
    ASSERT_EQ(all.size(), 4u);  // control calls are not journaled
    const json& form = all[0];
    EXPECT_EQ(form["method"], "POST");
    EXPECT_EQ(form["path"], "/examination/syncData");
    EXPECT_EQ(form["query"], "x=1&y=%20z");
    EXPECT_EQ(form["headers"]["X-Trace"], "t-1");
    EXPECT_EQ(form["body"], formBody);
    ASSERT_EQ(form["form"].size(), 3u);
    EXPECT_EQ(form["form"][0]["name"], "note");
    EXPECT_EQ(form["form"][0]["value"], "a&b c");
    EXPECT_EQ(form["form"][2]["name"], "id");
    EXPECT_EQ(form["formSorted"], false);
    EXPECT_EQ(form["replyCode"], "0");
    EXPECT_EQ(json::parse(all[1]["body"].get<std::string>())["examId"], 26121501);   // JSON stays text
    EXPECT_FALSE(all[1].contains("json"));
    EXPECT_EQ(all[1]["headers"]["Cookie"], "JSESSIONID=" + sid);
    EXPECT_EQ(all[2]["queryFields"][0]["value"], sid);
    std::string raw, err;
    ASSERT_TRUE(cv_central_sim::base64Decode(all[3]["bodyBase64"], false, &raw, &err));
    EXPECT_EQ(raw, binary);
    EXPECT_FALSE(all[3].contains("body"));  // not UTF-8
    EXPECT_EQ(all[3]["status"], 404);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i]["seq"], all[i - 1]["seq"]);

    // Filters, then clearing.
    const uint64_t second = all[1]["seq"];
    EXPECT_EQ(control("GET", "/__sim/journal?since=" + std::to_string(second))["entries"].size(), 2u);
    EXPECT_EQ(journal("/isSessionValid").size(), 1u);
    control("DELETE", "/__sim/journal");
    EXPECT_TRUE(journal().empty());
}

TEST_F(SimControl, FaultsHappenTheStatedNumberOfTimes) {
    const std::string sid = issueSession();
    using Check = std::function<void(const httplib::Result&)>;
    struct Case {
        const char* what;
        json fault;   // without path and times
        Check faulted;
    };
    const std::vector<Case> cases = {
        {"HTTP status", {{"status", 503}}, [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 503);
             EXPECT_EQ(parse(r)["code"], "503");
         }},
        {"empty body", {{"reply", "empty"}}, [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 200);
             EXPECT_TRUE(r->body.empty());
         }},
        {"not JSON", {{"reply", "nonJson"}}, [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_TRUE(json::parse(r->body, nullptr, false).is_discarded());
         }},
        {"numeric code", {{"reply", "numericCode"}}, [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_TRUE(parse(r)["code"].is_number());
             EXPECT_EQ(parse(r)["code"], 0);
         }},
        {"array data", {{"reply", "arrayData"}, {"data", json::array({1, 2, 3})}}, [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(parse(r)["data"], json::array({1, 2, 3}));
             EXPECT_EQ(parse(r)["code"], "0");
         }},
        {"exact size 10000", {{"reply", "size"}, {"size", 10000}}, [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->body.size(), 10000u);
             EXPECT_EQ(parse(r)["code"], "0");
         }},
        {"exact size 9999", {{"reply", "size"}, {"size", 9999}}, [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->body.size(), 9999u);
         }},
        {"raw reply with status", {{"reply", "raw"}, {"status", 500}, {"body", "{\"code\":\"E1\"}"}},
         [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 500);
             EXPECT_EQ(r->body, "{\"code\":\"E1\"}");
         }},
        {"dropped connection", {{"drop", true}}, [](const httplib::Result& r) { EXPECT_FALSE(r); }},
        {"delay", {{"delayMs", 150}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control("DELETE", "/__sim/journal");
        json fault = c.fault;
        fault["path"] = "/sys/getSysTime";
        fault["times"] = 2;
        control("POST", "/__sim/faults", fault);
        for (int call = 1; call <= 3; ++call) {
            const auto t0 = std::chrono::steady_clock::now();
            httplib::Result r = postForm("/sys/getSysTime", {}, sid);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            if (call <= 2 && c.faulted) {
                c.faulted(r);
                continue;
            }
            if (call <= 2) EXPECT_GE(ms.count(), 150);  // the delay case answers normally, later
            ASSERT_TRUE(r) << "call " << call;
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(parse(r)["code"], "0") << r->body;
        }
        const json entries = journal();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_TRUE(entries[0].contains("fault"));
        EXPECT_TRUE(entries[1].contains("fault"));
        EXPECT_FALSE(entries[2].contains("fault"));
        EXPECT_TRUE(control("GET", "/__sim/faults")["faults"].empty());
    }
}

TEST_F(SimControl, FaultsMatchTheirPathOnly) {
    const std::string sid = issueSession();
    control("POST", "/__sim/faults", {{"path", "/examRecord/*"}, {"status", 502}, {"times", 1}});
    control("POST", "/__sim/faults", {{"path", "/sys/getSysTime"}, {"status", 500}, {"times", 5}});
    EXPECT_EQ(postForm("/sys/getUpYunConfig", {}, sid)->status, 200);
    EXPECT_EQ(postForm("/examRecord/submitRecord", {}, sid)->status, 502);  // prefix match
    EXPECT_EQ(parse(postForm("/examRecord/submitRecord", {}, sid))["code"], "400");  // used up: normal refusal
    EXPECT_EQ(control("GET", "/__sim/faults")["faults"].size(), 1u);
    control("DELETE", "/__sim/faults?path=/sys/getSysTime");
    EXPECT_EQ(postForm("/sys/getSysTime", {}, sid)->status, 200);

    const std::vector<json> invalid = {
        {{"status", 500}},                                         // no path
        {{"path", "/__sim/journal"}, {"status", 500}},             // the control API
        {{"path", "/x"}, {"status", 99}},
        {{"path", "/x"}, {"reply", "weird"}},
        {{"path", "/x"}, {"reply", "size"}, {"size", 3}},
        {{"path", "/x"}, {"times", 0}, {"status", 500}},
        {{"path", "/x"}},                                          // nothing to do
    };
    for (const json& fault : invalid) {
        const json env = parse(client->Post("/__sim/faults", fault.dump(), "application/json"));
        EXPECT_EQ(env["code"], "400") << fault.dump();
    }
}

TEST_F(SimControl, ServerTimeFollowsTheClockSettings) {
    const std::string sid = issueSession();
    cv_test::ScopedEnv tz("TZ", std::string("America/New_York"));
    tzset();
    control("POST", "/__sim/clock", {{"offsetSecs", -86400 * 3}, {"form", "text"}});
    const int64_t expected = static_cast<int64_t>(std::time(nullptr)) - 86400 * 3;

    json val = parse(postForm("/sys/getSysTime", {}, sid))["data"]["val"];
    ASSERT_TRUE(val.is_string());
    struct tm tmv = {};
    ASSERT_TRUE(strptime(val.get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &tmv)) << val;
    const int64_t shanghai = static_cast<int64_t>(timegm(&tmv)) - 8 * 3600;  // the text is UTC+8
    EXPECT_NEAR(static_cast<double>(shanghai), static_cast<double>(expected), 2.0) << val;

    control("POST", "/__sim/clock", {{"form", "number"}});
    val = parse(postForm("/sys/getSysTime", {}, sid))["data"]["val"];
    ASSERT_TRUE(val.is_number_integer());
    EXPECT_NEAR(static_cast<double>(val.get<int64_t>()), static_cast<double>(expected), 2.0);

    control("POST", "/__sim/clock", {{"form", "decimal"}});
    val = parse(postForm("/sys/getSysTime", {}, sid))["data"]["val"];
    ASSERT_TRUE(val.is_string());
    EXPECT_NEAR(std::strtod(val.get<std::string>().c_str(), nullptr), static_cast<double>(expected), 2.0);

    control("POST", "/__sim/clock", {{"form", "zero"}});
    EXPECT_EQ(parse(postForm("/sys/getSysTime", {}, sid))["data"]["val"], 0);

    EXPECT_EQ(parse(client->Post("/__sim/clock", json({{"form", "hex"}}).dump(), "application/json"))["code"], "400");
    unsetenv("TZ");
    tzset();
}

TEST_F(SimControl, ExamDocumentsCanBeReplacedForEdgeCases) {
    const std::string sid = issueSession();
    const json onlyCheck = {
        {"examInfo", {{"name", "补考"}, {"minute", 30}}},
        {"paper", json::object()},
        {"questionList", json::array({{{"type", 1}, {"score", 5}}, {{"id", 1}, {"score", 5}}})},
        {"classList", json::array({{{"id", 9}}})},
        {"checkStudentList", json::array({{{"id", 77}, {"code", "S-77"}, {"name", "补考生"}, {"status", 2}},
                                          {{"id", 78}, {"code", "bad/code"}, {"name", "无效"}}})},
        {"questionList2", "{{SIM_BASE}}/materials/sample.docx_enz and {{SIM_BASE}}/materials/gone.docx"}};
    struct Case {
        const char* id;
        json document;
    };
    const Case cases[] = {{"7001", json::object()}, {"7002", onlyCheck}, {"7003", json::array()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        control("POST", std::string("/__sim/exams/") + c.id, c.document);
        const json served = parse(postForm("/examination/syncExamCheckData", {{"id", c.id}}, sid));
        EXPECT_EQ(served["code"], "0");
        EXPECT_EQ(served["data"], cv_central_sim::expandPlaceholders(c.document, base(), 0)) << served.dump();
    }
    // Reports about the loaded exam find its students in checkStudentList.
    const std::string now = control("GET", "/__sim/clock")["nowText"];
    EXPECT_EQ(parse(postForm("/examRecord/updateStatus",
                             {{"examId", "7002"}, {"studentId", "77"}, {"status", "1"}, {"startTime", now}}, sid))["code"],
              "0");

    // The same from a file.
    const std::string file = storage.file("doc.json");
    ASSERT_TRUE(cv_test::writeFile(file, onlyCheck.dump()));
    control("POST", "/__sim/exams/7004?file=" + cv_central_sim::formEncode(file));
    EXPECT_EQ(parse(postForm("/examination/syncData", {{"id", "7004"}}, sid))["data"]["examInfo"]["name"], "补考");

    // Materials added for a document are served; a missing one answers 404.
    const std::string enz("\x01\x02encrypted", 11);
    httplib::Result put = client->Put("/__sim/materials/sample.docx_enz", enz, "application/octet-stream");
    ASSERT_TRUE(put);
    EXPECT_EQ(parse(put)["code"], "0");
    httplib::Result got = client->Get("/materials/sample.docx_enz");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, enz);
    EXPECT_EQ(client->Get("/materials/gone.docx")->status, 404);

    control("DELETE", "/__sim/exams/7004");
    EXPECT_EQ(parse(postForm("/examination/syncData", {{"id", "7004"}}, sid))["code"], "404");
    EXPECT_EQ(parse(client->Post("/__sim/exams/7005", "{not json", "application/json"))["code"], "400");
}

// The shuffled demo fixture is the demo fixture with option shuffling on in every group whose
// questions have options, and nothing else changed; the simulator serves it like the demo.
TEST_F(SimControl, ShuffledDemoFixtureIsTheDemoWithOptionShufflingOn) {
    const std::string demoPath = cv_central_sim::defaultFixturePath();
    const std::string shuffledPath = demoPath.substr(0, demoPath.rfind('/') + 1) + "demo-shuffled.json";
    cv_central_sim::SimFixture demo, shuffled;
    std::string error;
    ASSERT_TRUE(cv_central_sim::loadFixture(demoPath, &demo, &error)) << error;
    ASSERT_TRUE(cv_central_sim::loadFixture(shuffledPath, &shuffled, &error)) << error;
    EXPECT_EQ(shuffled.materialsDir, demo.materialsDir);
    ASSERT_EQ(shuffled.exams.size(), demo.exams.size());
    ASSERT_EQ(shuffled.exams.count("26121501"), 1u);

    // Back to the demo's option orders, the document is the demo's.
    const json& original = demo.exams["26121501"];
    json restored = shuffled.exams["26121501"];
    int shuffledGroups = 0;
    for (size_t m = 0; m < restored["paper"]["moduleList"].size(); ++m) {
        json& groups = restored["paper"]["moduleList"][m]["groupList"];
        for (size_t g = 0; g < groups.size(); ++g) {
            const int type = groups[g]["questionType"];
            SCOPED_TRACE(type);
            const bool hasOptions = type == 1 || type == 2 || type == 3 || type == 20;
            EXPECT_EQ(groups[g]["optionOrder"], hasOptions ? 1 : 0);
            shuffledGroups += hasOptions ? 1 : 0;
            groups[g]["optionOrder"] = original["paper"]["moduleList"][m]["groupList"][g]["optionOrder"];
        }
    }
    EXPECT_EQ(shuffledGroups, 4);
    EXPECT_EQ(restored, original);

    cv_central_sim::SimOptions opt;
    opt.fixturePath = shuffledPath;
    startSim(opt);
    const json served = control("GET", "/__sim/exams/26121501");
    EXPECT_EQ(served["paper"]["moduleList"][0]["groupList"][0]["optionOrder"], 1) << served.dump().substr(0, 300);
}

TEST_F(SimControl, SessionsAndReset) {
    const json s = control("POST", "/__sim/sessions",
                           {{"userCode", "F2026009"}, {"userType", "family"}, {"sessionId", "fixed-session-1"}});
    EXPECT_EQ(s["sessionId"], "fixed-session-1");
    EXPECT_EQ(parse(client->Get("/isSessionValid?JSESSIONID=fixed-session-1"))["data"]["userType"], "family");
    EXPECT_EQ(parse(client->Post("/__sim/sessions", json({{"userCode", "a/b"}}).dump(), "application/json"))["code"], "400");

    // Any cookie value is a session id, "&", "+", "=" and "%" included; the query carries it
    // percent-encoded, the form field encoded, the cookie as it is.
    const std::string odd = "a&b+c=d%25e";
    EXPECT_EQ(control("POST", "/__sim/sessions", {{"sessionId", odd}})["sessionId"], odd);
    EXPECT_EQ(parse(client->Get("/isSessionValid?JSESSIONID=a%26b%2Bc%3Dd%2525e"))["code"], "0");
    EXPECT_EQ(parse(postForm("/sys/getSysTime", {}, odd))["code"], "0");
    EXPECT_EQ(parse(postJson("/syncRecord/saveSyncRecord", json::object(), odd))["msg"],
              "body: missing member examId");   // past the session check
    for (const char* bad : {"has space", "semi;colon", "com,ma", "quo\"te", "back\\slash"}) {
        EXPECT_EQ(parse(client->Post("/__sim/sessions", json({{"sessionId", bad}}).dump(), "application/json"))["code"],
                  "400")
            << bad;
    }
    EXPECT_EQ(parse(client->Post("/__sim/sessions/expire", json({{"sessionId", "nope"}}).dump(), "application/json"))["code"],
              "404");

    // Change everything, then reset.
    control("POST", "/__sim/faults", {{"path", "/sys/getSysTime"}, {"status", 500}, {"times", 9}});
    control("POST", "/__sim/clock", {{"offsetSecs", 999}, {"form", "zero"}});
    control("POST", "/__sim/exams/26121501", json::object());
    ASSERT_TRUE(client->Put("/__sim/materials/extra.png", "png", "image/png"));
    control("POST", "/__sim/reset");
    EXPECT_TRUE(journal().empty());

    EXPECT_EQ(parse(client->Get("/isSessionValid?JSESSIONID=fixed-session-1"))["code"], "401");
    EXPECT_TRUE(control("GET", "/__sim/faults")["faults"].empty());
    const json clock = control("GET", "/__sim/clock");
    EXPECT_EQ(clock["offsetSecs"], 0);
    EXPECT_EQ(clock["form"], "text");
    EXPECT_EQ(client->Get("/materials/extra.png")->status, 404);
    const std::string sid = issueSession();
    EXPECT_EQ(parse(postForm("/examination/syncData", {{"id", "26121501"}}, sid))["data"]["questionList"].size(), 10u);
}

TEST_F(SimControl, DeeplyNestedJsonIsAParseErrorAndStaysTextInTheJournal) {
    const std::string sid = issueSession();
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    httplib::Headers h{{"Cookie", "JSESSIONID=" + sid}};
    const httplib::Result r = client->Post("/syncRecord/saveSyncRecord", h, deep, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(parse(r)["code"], "400");
    EXPECT_EQ(parse(r)["msg"], "body is not a JSON object");

    const httplib::Result doc = client->Post("/__sim/exams/77", deep, "application/json");
    ASSERT_TRUE(doc);
    EXPECT_EQ(parse(doc)["msg"], "the exam document is not valid JSON");

    const json entry = journal("/syncRecord/saveSyncRecord").at(0);
    EXPECT_EQ(entry["jsonError"], "body: nesting deeper than 64");
    EXPECT_EQ(entry["body"], deep);
}

TEST_F(SimControl, IdleConnectionsGoAfterASecondAndStopEndsOpenOnesAtOnce) {
    wire::Connection idle(sim->port());
    ASSERT_TRUE(idle.send(wire::request("GET", "/__sim/health")));
    ASSERT_EQ(idle.read().status, 200);
    EXPECT_TRUE(idle.closedByPeer(2500));   // the keep-alive time-out is 1 s

    wire::Connection open(sim->port());
    ASSERT_TRUE(open.send(wire::request("GET", "/__sim/health")));
    ASSERT_EQ(open.read().status, 200);
    const auto before = std::chrono::steady_clock::now();
    sim->stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count(),
              500);
    EXPECT_TRUE(open.closedByPeer(500));
}

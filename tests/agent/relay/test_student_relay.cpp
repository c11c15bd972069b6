// The student relay: its tables (tails, time-outs, headers, body readers and rewrites), the hook
// callers, the registration on a real agent server, and whole relayed calls against the scripted
// loopback console.
#include "agent/core/agent_server.h"
#include "agent/core/reverse_proxy.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/relay_hooks.h"
#include "agent/relay/student_relay.h"
#include "common/cv_hardware.h"
#include "common/platform/net_util.h"
#include "op/session/capability.h"
#include "tests/agent/relay/relay_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::RelayTest;
using relaytest::Scripted;

const char kOk[] = R"({"code":"0","msg":"ok","msgKey":"mivo.success","data":{}})";   // the scripted default

// ---- tables ------------------------------------------------------------------------------------

TEST(RelayTables, DefaultWhitelistAndTails) {
    const std::vector<std::string> expected{"login",        "info/manual",   "start",         "info/paper",
                                            "submit/answer", "submit/paper", "info/analysis", "countdown/get",
                                            "heartbeat",    "paper/selectques", "upload/video", "upload/trace",
                                            "upload/screen"};
    EXPECT_EQ(defaultRelayWhitelist(), expected);
    const RelayRoute route = makeRelayRoute(StudentRelayConfig(), nullptr);
    EXPECT_EQ(route.localPrefix, "/local/mivo/student/");
    EXPECT_EQ(route.apiPrefix, "/api/mivo/student/");
    for (const std::string& tail : expected) {
        EXPECT_EQ(relayTail(route, "/local/mivo/student/" + tail), tail);
        EXPECT_TRUE(isRelayTailAllowed(route, tail)) << tail;
    }
    struct Case {
        const char* path;
        const char* tail;
    };
    const Case refused[] = {
        {"/local/mivo/student/heartbeat/", "heartbeat/"},
        {"/local/mivo/student/Heartbeat", "Heartbeat"},
        {"/local/mivo/student//heartbeat", "/heartbeat"},
        {"/local/mivo/student/submit//paper", "submit//paper"},
        {"/local/mivo/student/", ""},
        {"/local/mivo/student", ""},
        {"/local/mivo/teacher/login", ""},
        {"/local/mivo/student/submit", "submit"},
        {"/local/mivo/student/end", "end"},
        {"/local/mivo/student/upload/material", "upload/material"},
        {"/local/mivo/student/info", "info"},
        {"/local/mivo/student/heartbeatx", "heartbeatx"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(relayTail(route, c.path), c.tail) << c.path;
        EXPECT_FALSE(isRelayTailAllowed(route, relayTail(route, c.path))) << c.path;
    }

    // A configured list replaces the default one.
    StudentRelayConfig own;
    own.localPrefix = "/local/x/";
    own.apiPrefix = "/api/y/";
    own.tailWhitelist = {"submit", "end"};
    const RelayRoute mine = makeRelayRoute(own, nullptr);
    EXPECT_EQ(mine.localPrefix, "/local/x/");
    EXPECT_EQ(mine.apiPrefix, "/api/y/");
    EXPECT_TRUE(isRelayTailAllowed(mine, relayTail(mine, "/local/x/submit")));
    EXPECT_FALSE(isRelayTailAllowed(mine, relayTail(mine, "/local/x/login")));
    EXPECT_FALSE(isRelayTailAllowed(mine, relayTail(mine, "/local/mivo/student/submit")));
}

TEST(RelayTables, TimeOutsByTail) {
    const std::pair<const char*, int> cases[] = {
        {"submit/paper", 180000},     {"submit", 120000},        {"end", 120000},
        {"upload/material", 120000},  {"agent/file", 120000},    {"upload/agent-file", 120000},
        {"info/analysis", 60000},     {"submit/answer", 60000},  {"upload/video", 120000},
        {"upload/trace", 120000},     {"upload/screen", 120000}, {"countdown/get", 30000},
        {"heartbeat", 30000},         {"login", 30000},          {"", 30000},
        {"Submit/paper", 30000},      {"submit/paper/", 30000},
    };
    for (const auto& c : cases) EXPECT_EQ(relayTimeoutFor(c.first), c.second) << c.first;
}

TEST(RelayTables, DroppedHeadersInAnyCase) {
    for (const char* name : {"host", "Host", "HOST", "content-length", "Content-Length", "CONNECTION", "Connection",
                             "transfer-encoding", "Transfer-Encoding", "accept-encoding", "Accept-Encoding",
                             "content-type", "Content-TYPE", "X-Mivo-Agent-Counter", "x-mivo-agent-mac"})
        EXPECT_TRUE(isDroppedRelayHeader(name)) << name;
    for (const char* name : {"Origin", "X-Forwarded-Host", "Authorization", "Cookie", "Accept", "User-Agent", "hosts",
                             "x-host", "content-lengthx", ""})
        EXPECT_FALSE(isDroppedRelayHeader(name)) << name;
}

TEST(RelayTables, WhatCountsAsJson) {
    struct Case {
        const char* type;
        const char* body;
        bool json;
    };
    const Case cases[] = {
        {"application/json", "x", true},
        {"application/json; charset=utf-8", "", true},
        {"text/x-json", "[1]", true},
        {"application/JSON", "x", false},
        {"", "{\"a\":1}", true},
        {"text/plain", " \t\r\n{", true},
        {"text/plain", "[1]", false},
        {"", "  x{", false},
        {"", "", false},
        {"", " \r\n\t ", false},
        {"multipart/form-data; boundary=b", "--b\r\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looksLikeJsonBody(c.type, c.body), c.json) << c.type << " | " << c.body;
}

TEST(RelayTables, SystemSampleMerge) {
    const json sample = {{"os", "Linux"}, {"cpuCores", 8}};
    struct Case {
        const char* label;
        json body;
        json sample;
        bool changed;
        json after;
    };
    const Case cases[] = {
        {"empty object", json::object(), sample, true, json{{"sys", sample}}},
        {"other members kept", json{{"a", 1}}, sample, true, json{{"a", 1}, {"sys", sample}}},
        {"old sample replaced", json{{"sys", 5}}, sample, true, json{{"sys", sample}}},
        {"same sample", json{{"sys", sample}}, sample, false, json{{"sys", sample}}},
        {"array body", json::array({1}), sample, true, json{{"sys", sample}}},
        {"empty sample", json{{"a", 1}}, json::object(), false, json{{"a", 1}}},
        {"null sample", json{{"a", 1}}, json(), false, json{{"a", 1}}},
        {"array sample", json{{"a", 1}}, json::array({1}), false, json{{"a", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json body = c.body;
        EXPECT_EQ(mergeSysSample(body, c.sample), c.changed);
        EXPECT_EQ(body, c.after);
    }
}

TEST(RelayTables, ClientAddress) {
    struct Case {
        const char* label;
        json body;
        const char* address;
        bool changed;
        json after;
    };
    const Case cases[] = {
        {"added", json{{"a", 1}}, "10.1.2.3", true, json{{"a", 1}, {"ip", "10.1.2.3"}}},
        {"page's kept", json{{"ip", "192.168.9.9"}}, "10.1.2.3", false, json{{"ip", "192.168.9.9"}}},
        {"empty replaced", json{{"ip", ""}}, "10.1.2.3", true, json{{"ip", "10.1.2.3"}}},
        {"number replaced", json{{"ip", 7}}, "10.1.2.3", true, json{{"ip", "10.1.2.3"}}},
        {"null replaced", json{{"ip", nullptr}}, "10.1.2.3", true, json{{"ip", "10.1.2.3"}}},
        {"no address", json{{"a", 1}}, "", false, json{{"a", 1}}},
        {"not an object", json::array({1}), "10.1.2.3", false, json::array({1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json body = c.body;
        EXPECT_EQ(injectClientIp(body, c.address), c.changed);
        EXPECT_EQ(body, c.after);
        // The machine's name alike.
        json named = c.body;
        json namedAfter = c.after;
        for (json* j : {&named, &namedAfter}) {
            if (j->is_object() && j->contains("ip")) {
                (*j)["pcName"] = (*j)["ip"];
                j->erase("ip");
            }
        }
        EXPECT_EQ(fillClientMember(named, "pcName", c.address), c.changed);
        EXPECT_EQ(named, namedAfter);
    }
}

TEST(RelayTables, FirstLanAddressOverInjectedNetworks) {
    using cv_common::net_util::AdapterEntry;
    auto ip = [](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return ntohl(a.s_addr);
    };
    struct Case {
        const char* label;
        std::vector<AdapterEntry> entries;
        const char* first;
    };
    const unsigned up = IFF_UP | IFF_RUNNING;
    const Case cases[] = {
        {"none", {}, ""},
        {"loopback only", {{"lo", ip("127.0.0.1"), ip("255.0.0.0"), up | IFF_LOOPBACK}}, ""},
        {"virtual first", {{"docker0", ip("172.17.0.1"), ip("255.255.0.0"), up}, {"eth0", ip("10.0.0.5"), ip("255.0.0.0"), up}},
         "10.0.0.5"},
        {"link-local skipped", {{"eth0", ip("169.254.3.4"), ip("255.255.0.0"), up}, {"eth1", ip("192.168.1.7"), ip("255.255.255.0"), up}},
         "192.168.1.7"},
        {"adapter order", {{"eth1", ip("192.168.1.7"), ip("255.255.255.0"), up}, {"eth0", ip("10.0.0.5"), ip("255.0.0.0"), up}},
         "192.168.1.7"},
        {"down skipped", {{"eth0", ip("10.0.0.5"), ip("255.0.0.0"), 0}}, ""},
    };
    cv_test::ScopedEnv noTestNetworks{"CV_AGENT_TEST_NETWORKS", std::nullopt};
    cv_test::TempDir sys{"cvsysfs"};
    for (const char* name : {"eth0", "eth1", "lo"}) std::filesystem::create_directories(sys.path() + "/class/net/" + name);
    std::filesystem::create_directories(sys.path() + "/devices/virtual/net/docker0");
    std::filesystem::create_directory_symlink(sys.path() + "/devices/virtual/net/docker0", sys.path() + "/class/net/docker0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cv_common::net_util::AdapterSource source;
        const std::vector<AdapterEntry> entries = c.entries;
        source.entries = [entries](std::vector<AdapterEntry>* out, int*) {
            *out = entries;
            return true;
        };
        source.sysfsRoot = sys.path();
        cv_common::net_util::setAdapterSource(source);
        EXPECT_EQ(firstLanIpv4(), c.first);
    }
    cv_common::net_util::setAdapterSource(cv_common::net_util::AdapterSource());
}

// ---- the answer gate after a relayed answer -----------------------------------------------------

class RelayGate : public RelayTest {};

TEST_F(RelayGate, ResetOnlyForAnAcceptedAnswerOnAGateTail) {
    struct Case {
        const char* label;
        bool inGateTails;
        const char* request;
        const char* reply;
        bool reset;
    };
    const Case cases[] = {
        {"accepted", true, R"({"questionId":"Q1"})", R"({"code":"0"})", true},
        {"integer code", true, R"({"questionId":"Q1"})", R"({"code":0})", true},
        {"subId matches", true, R"({"questionId":"Q1","subId":"S1"})", R"({"code":"0"})", true},
        {"subId differs", true, R"({"questionId":"Q1","subId":"S9"})", R"({"code":"0"})", false},
        {"not a gate tail", false, R"({"questionId":"Q1"})", R"({"code":"0"})", false},
        {"refused", true, R"({"questionId":"Q1"})", R"({"code":"1"})", false},
        {"code 0.0", true, R"({"questionId":"Q1"})", R"({"code":0.0})", false},
        {"reply not JSON", true, R"({"questionId":"Q1"})", "ok", false},
        {"empty request", true, "", R"({"code":"0"})", false},
        {"request not an object", true, R"(["Q1"])", R"({"code":"0"})", false},
        {"questionId a number", true, R"({"questionId":1})", R"({"code":"0"})", false},
        {"other question", true, R"({"questionId":"Q2"})", R"({"code":"0"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        resetOpRegistryForTest();
        auto rec = addRecord("sid-1", 51, "Q1");
        locked([&] {
            rec->subId = "S1";
            rec->answerGate.lastKey = "[1]";
            return 0;
        });
        resetAnswerGateAfterRelay("submit/answer", c.request, c.reply, c.inGateTails);
        EXPECT_EQ(locked([&] { return rec->answerGate.lastKey.empty(); }), c.reset);
    }
}

// ---- hook callers -------------------------------------------------------------------------------

class RelayHookCallers : public RelayTest {
protected:
    void TearDown() override {
        setPreSubmitBeginHook(nullptr);
        setPreSubmitChainHook(nullptr);
        setRelayResponseObserver(nullptr);
        RelayTest::TearDown();
    }
};

TEST_F(RelayHookCallers, EmptySlotsReplacementThrowsAndTails) {
    // Empty slots: nothing happens.
    runPreSubmitBeginHook("submit/paper", "{}");
    runPreSubmitChainHook("submit/paper", "{}");
    notifyRelayResponse("login", "{}", "{}");
    EXPECT_FALSE(relayHooksInstalled().preSubmitBegin);

    std::vector<std::string> calls;
    std::mutex mu;
    auto record = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(what);
    };
    setPreSubmitBeginHook([&](const std::string& t, const std::string& b) { record("begin1 " + t + " " + b); });
    setPreSubmitBeginHook([&](const std::string& t, const std::string& b) { record("begin2 " + t + " " + b); });
    setPreSubmitChainHook([&](const std::string& t, const std::string& b) { record("chain " + t + " " + b); });
    setRelayResponseObserver([&](const std::string& t, const std::string& b, const std::string& r) {
        record("seen " + t + " " + b + " " + r);
    });
    runPreSubmitBeginHook("heartbeat", "B");
    for (const char* tail : {"submit/paper", "submit", "end", "heartbeat", "Submit", "submit/answer"})
        runPreSubmitChainHook(tail, "B");
    notifyRelayResponse("login", "B", "R");
    EXPECT_EQ(calls, (std::vector<std::string>{"begin2 heartbeat B", "chain submit/paper B", "chain submit B",
                                               "chain end B", "seen login B R"}));

    // Throwing hooks: one line each, without the detail, and the caller returns normally.
    setPreSubmitBeginHook([](const std::string&, const std::string&) { throw std::runtime_error("secret-detail"); });
    setPreSubmitChainHook([](const std::string&, const std::string&) { throw 7; });
    setRelayResponseObserver([](const std::string&, const std::string&, const std::string&) { throw "x"; });
    EXPECT_NO_THROW(runPreSubmitBeginHook("submit", "B"));
    EXPECT_NO_THROW(runPreSubmitChainHook("submit", "B"));
    EXPECT_NO_THROW(notifyRelayResponse("submit", "B", "R"));
    const std::string text = log();
    EXPECT_NE(text.find("[relay] pre-submit begin observer threw; forwarding anyway"), std::string::npos) << text;
    EXPECT_NE(text.find("[relay] pre-submit observer threw; forwarding anyway"), std::string::npos);
    EXPECT_NE(text.find("[relay] response observer threw; response untouched"), std::string::npos);
    EXPECT_EQ(text.find("secret-detail"), std::string::npos);

    // An empty callable empties the slot.
    setPreSubmitBeginHook(nullptr);
    setPreSubmitChainHook(nullptr);
    setRelayResponseObserver(nullptr);
    const RelayHooksInstalled h = relayHooksInstalled();
    EXPECT_FALSE(h.preSubmitBegin || h.preSubmitChain || h.responseObserver);
}

TEST_F(RelayHookCallers, ReplacingAHookDoesNotWaitForARunningCall) {
    std::atomic<bool> release{false}, entered{false};
    setRelayResponseObserver([&](const std::string&, const std::string&, const std::string&) {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::thread caller([] { notifyRelayResponse("login", "", ""); });
    ASSERT_TRUE(relaytest::eventually([&] { return entered.load(); }));
    setRelayResponseObserver(nullptr);   // returns at once
    EXPECT_FALSE(relayHooksInstalled().responseObserver);
    release = true;
    caller.join();
}

// ---- relayed calls against the scripted console ---------------------------------------------------

class RelayForward : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        route = makeRelayRoute(config, nullptr);
        cv_common::net_util::setAdapterSource(cv_common::net_util::AdapterSource());
    }
    void TearDown() override {
        setPreSubmitBeginHook(nullptr);
        setPreSubmitChainHook(nullptr);
        setRelayResponseObserver(nullptr);
        setRelaySysSampleSource(nullptr);
        RelayTest::TearDown();
    }
    // The configuration with extra INI text and the teacher at `host`.
    void configure(const std::string& host, int port, const std::string& extraIni) {
        std::string ini = "[agent]\nid=0123456789abcdef0123456789abcdef\n";
        if (!host.empty()) ini += "teacher_host=" + host + "\n";
        ini += "[service.processBlacklist]\nenabled=false\n" + extraIni;
        ASSERT_TRUE(cv_test::writeFile(cfgDir() + "/cv_agent_mivo.ini", ini));
        AgentProfile profile = defaultAgentProfile();
        profile.teacherPort = port;
        ConfigLoader::instance().setProfile(profile);
        ConfigLoader::instance().load();
    }
    httplib::Response relay(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& contentType = "application/json", httplib::Headers headers = {}) {
        httplib::Request req;
        req.method = method;
        req.target = target;
        req.path = target.substr(0, target.find('?'));
        req.body = body;
        req.headers = std::move(headers);
        if (!contentType.empty()) req.headers.emplace("Content-Type", contentType);
        httplib::Response res;
        handleStudentRelay(route, req, res);
        return res;
    }
    static json parsed(const httplib::Response& r) { return json::parse(r.body, nullptr, false); }

    StudentRelayConfig config;
    RelayRoute route;
};

TEST_F(RelayForward, RefusedTailIsAnsweredLocallyWithoutLog) {
    const size_t before = log().size();
    const httplib::Response r = relay("POST", "/local/mivo/student/heartbeat/", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
    const json reply = parsed(r);
    EXPECT_EQ(reply["code"], "1");
    EXPECT_EQ(reply["msgKey"], "apiOpNotInWhitelist");
    EXPECT_EQ(reply["msg"], AgentMsgCatalog::instance().text("apiOpNotInWhitelist"));
    EXPECT_EQ(reply["data"], json::object());
    EXPECT_EQ(console.requests().size(), 0u);
    EXPECT_EQ(log().size(), before);
}

TEST_F(RelayForward, QueryHeadersAndDestination) {
    relay("POST", "/local/mivo/student/heartbeat?serviceId=S1&x=%20y", "{\"a\":1}");
    relay("POST", "/local/mivo/student/countdown/get?", "{}");
    relay("POST", "/local/mivo/student/info/paper",
          "{}", "application/json",
          {{"HOST", "evil.example:1"}, {"Origin", "http://10.9.9.9:29292"}, {"X-Forwarded-Host", "10.9.9.9:1"},
           {"content-LENGTH", "999"}, {"Accept-ENCODING", "gzip"}, {"X-Custom", "Value With  Spaces"},
           {"Authorization", "Bearer abc"}});
    const auto hb = console.requests("/api/mivo/student/heartbeat");
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].target, "/api/mivo/student/heartbeat?serviceId=S1&x=%20y");
    EXPECT_EQ(hb[0].body, "{\"a\":1}");
    const auto cd = console.requests("/api/mivo/student/countdown/get");
    ASSERT_EQ(cd.size(), 1u);
    EXPECT_EQ(cd[0].target, "/api/mivo/student/countdown/get");
    const auto paper = console.requests("/api/mivo/student/info/paper");
    ASSERT_EQ(paper.size(), 1u) << "the forged host names leave the destination alone";
    const httplib::Headers& h = paper[0].headers;
    EXPECT_EQ(h.find("Host")->second, "127.0.0.1:" + std::to_string(console.port()));
    EXPECT_EQ(h.count("Host"), 1u);
    EXPECT_EQ(h.find("Origin")->second, "http://10.9.9.9:29292");
    EXPECT_EQ(h.find("X-Forwarded-Host")->second, "10.9.9.9:1");
    EXPECT_EQ(h.find("X-Custom")->second, "Value With  Spaces");
    EXPECT_EQ(h.find("Authorization")->second, "Bearer abc");
    EXPECT_EQ(h.find("Content-Length")->second, "2");
    EXPECT_EQ(h.count("Accept-Encoding"), 0u);
    EXPECT_EQ(paper[0].contentType, "application/json");
}

TEST_F(RelayForward, MultipartUploadPassesByteForByteAndIsLoggedBySize) {
    std::string file = "PNG\r\n\x1a\n";
    for (int i = 0; i < 3000; ++i) file.push_back(static_cast<char>(i * 7));
    const std::string boundary = "----cvBoundary7MA4YWxk";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntok-SECRET-0001\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.webm\"\r\n"
                             "Content-Type: video/webm\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
    const std::string type = "multipart/form-data; boundary=" + boundary;
    const httplib::Response r = relay("POST", "/local/mivo/student/upload/video", body, type);
    EXPECT_EQ(r.status, 200);
    const auto up = console.requests("/api/mivo/student/upload/video");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].contentType, type);
    EXPECT_EQ(up[0].fields.at("token"), "tok-SECRET-0001");
    EXPECT_EQ(up[0].files.at("file"), file);
    EXPECT_EQ(up[0].fileNames.at("file"), "a.webm");
    EXPECT_EQ(up[0].headers.find("Content-Length")->second, std::to_string(body.size())) << "byte for byte";
    EXPECT_EQ(relayTimeoutFor("upload/video"), 120000);
    const std::string data = dataLog("teacher_api");
    EXPECT_NE(data.find("/api/mivo/student/upload/video  status= 200"), std::string::npos) << data;
    EXPECT_NE(data.find(std::to_string(body.size()) + " bytes"), std::string::npos) << data;
    EXPECT_EQ(data.find("tok-SECRET-0001"), std::string::npos) << "the upload's token is not logged";
}

TEST_F(RelayForward, FormBodiesAreMaskedInTheDataLog) {
    relay("POST", "/local/mivo/student/login", "studentCode=S1&password=pw-SECRET&token=tok-SECRET",
          "application/x-www-form-urlencoded");
    const auto got = console.requests("/api/mivo/student/login");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "studentCode=S1&password=pw-SECRET&token=tok-SECRET") << "not JSON: forwarded as it is";
    const std::string data = dataLog("teacher_api");
    EXPECT_NE(data.find("studentCode=S1"), std::string::npos) << data;
    EXPECT_EQ(data.find("pw-SECRET"), std::string::npos) << data;
    EXPECT_EQ(data.find("tok-SECRET"), std::string::npos) << data;
}

TEST_F(RelayForward, ConsoleErrorsPassWithTheirStatusAndBodyOnly) {
    Scripted failing;
    failing.status = 500;
    failing.body = R"({"code":"500","msg":"boom","msgKey":"mivo.error"})";
    failing.contentType = "text/html";
    console.script("/api/mivo/student/info/paper", failing);
    Scripted refused;
    refused.status = 200;
    refused.body = R"({"code":"40101","msg":"no","msgKey":"mivo.student.tokenInvalid"})";
    console.script("/api/mivo/student/heartbeat", refused);
    std::vector<std::string> seen;
    setRelayResponseObserver([&](const std::string& t, const std::string&, const std::string& r) { seen.push_back(t + " " + r); });

    const httplib::Response r = relay("POST", "/local/mivo/student/info/paper", "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, failing.body);
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
    for (const auto& h : r.headers) EXPECT_EQ(h.first, "Content-Type") << "no console header but the type";
    const httplib::Response hb = relay("POST", "/local/mivo/student/heartbeat", "{}");
    EXPECT_EQ(hb.status, 200);
    EXPECT_EQ(hb.body, refused.body);
    EXPECT_EQ(seen, (std::vector<std::string>{"info/paper " + failing.body, "heartbeat " + refused.body}));
    const std::string text = log();
    EXPECT_NE(text.find("[teacher]  relay  failed what= info/paper  status= 500"), std::string::npos) << text;
    EXPECT_NE(text.find("failed what= heartbeat  status= 200"), std::string::npos) << text;
}

TEST_F(RelayForward, AssetBaseOfTheReplyIsTheTeacherBase) {
    Scripted paper;
    paper.body = std::string(R"({"code":"0","data":{"url":")") + kMaterialPlaceholderBase + R"(/urlfile/a.docx"}})";
    console.script("/api/mivo/student/info/paper", paper);
    std::string observed;
    setRelayResponseObserver([&](const std::string&, const std::string&, const std::string& r) { observed = r; });
    const httplib::Response r = relay("POST", "/local/mivo/student/info/paper", "{}");
    EXPECT_EQ(parsed(r)["data"]["url"], "http://127.0.0.1:" + std::to_string(console.port()) + "/urlfile/a.docx");
    EXPECT_EQ(observed, paper.body) << "the observer sees the reply as the console sent it";
}

// Accepts connections and closes them at once: every attempt gets no HTTP reply.
class ClosingListener {
public:
    ClosingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++accepted_;
                ::close(c);
            }
        });
    }
    ~ClosingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST_F(RelayForward, RetryOnlyForTheCountdownThenUnreachable) {
    ClosingListener down;
    configure("127.0.0.1", down.port(), "");
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    bool observed = false;
    setRelayResponseObserver([&](const std::string&, const std::string&, const std::string&) { observed = true; });

    const int64_t t0 = clock.now;
    httplib::Response r = relay("POST", "/local/mivo/student/countdown/get", "{}");
    EXPECT_TRUE(relaytest::eventually([&] { return down.accepted() == 2; }, cv_test::kHangGuardMs)) << down.accepted();
    EXPECT_EQ(clock.now - t0, 200) << "one pause of 200 ms between the two attempts";
    json reply = parsed(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reply["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_EQ(reply["data"], json({{"teacherHost", "127.0.0.1"}}));

    r = relay("POST", "/local/mivo/student/heartbeat", "{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(down.accepted(), 3) << "one attempt for every other tail";
    EXPECT_EQ(clock.now - t0, 200);
    EXPECT_EQ(parsed(r)["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_FALSE(observed) << "no reply, nothing observed";
    const std::string text = log();
    EXPECT_NE(text.find("[relay] teacher unreachable:  http://127.0.0.1:" + std::to_string(down.port()) +
                        "/api/mivo/student/heartbeat"),
              std::string::npos)
        << text;
    EXPECT_NE(dataLog("teacher_api").find("/api/mivo/student/heartbeat  status= 0"), std::string::npos);
}

TEST_F(RelayForward, NoTeacherHostNoAttempt) {
    configure("", console.port(), "");
    const httplib::Response r = relay("POST", "/local/mivo/student/login", "{}");
    const json reply = parsed(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reply["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_EQ(reply["data"], json({{"teacherHost", ""}}));
    EXPECT_EQ(console.requests().size(), 0u);
    EXPECT_NE(log().find("[relay] teacher host not configured; refusing to forward  login"), std::string::npos) << log();
}

TEST_F(RelayForward, SampleTailsWithTheHardwareMonitorOnAndOff) {
    config.sysMergeTails = {"heartbeat"};
    route = makeRelayRoute(config, nullptr);
    const json sample = {{"os", "Linux"}, {"OS", "Linux"}, {"cpuCores", 4}};
    setRelaySysSampleSource([sample] { return sample; });

    relay("POST", "/local/mivo/student/heartbeat", "", "");
    relay("POST", "/local/mivo/student/heartbeat", "[1,2]");
    relay("POST", "/local/mivo/student/heartbeat", "x{\"a\":1}", "text/plain");
    relay("POST", "/local/mivo/student/heartbeat", "{\"a\":1}", "text/plain");
    relay("POST", "/local/mivo/student/login", "", "");
    auto got = console.requests("/api/mivo/student/heartbeat");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].parsed, json({{"sys", sample}}));
    EXPECT_EQ(got[0].contentType, "application/json");
    EXPECT_EQ(got[1].body, "[1,2]") << "valid JSON but no object: unchanged";
    EXPECT_EQ(got[2].body, "x{\"a\":1}") << "never parsed";
    EXPECT_EQ(got[2].contentType, "text/plain");
    EXPECT_EQ(got[3].parsed, json({{"a", 1}, {"sys", sample}}));
    EXPECT_EQ(got[3].contentType, "application/json");
    EXPECT_EQ(console.requests("/api/mivo/student/login")[0].body, "") << "not a sample tail";

    configure("127.0.0.1", console.port(), "[service.hardwareMonitor]\nenabled=false\n");
    relay("POST", "/local/mivo/student/heartbeat", "", "");
    got = console.requests("/api/mivo/student/heartbeat");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].body, "") << "monitor off: forwarded empty";
}

TEST_F(RelayForward, StartIsCheckedAndCompleted) {
    // Refused: no types, or an office type without the suite; the console never sees it.
    for (const char* body : {"{\"studentCode\":\"S7\"}", "", "not json", "{\"studentCode\":\"S7\",\"envQuesTypes\":[1,21]}"}) {
        const httplib::Response r = relay("POST", "/local/mivo/student/start", body);
        const json reply = parsed(r);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(reply["code"], "1") << body;
        EXPECT_TRUE(reply["msgKey"] == "agent.env.typesMissing" || reply["msgKey"] == "agent.env.wpsMissing") << body;
    }
    EXPECT_EQ(console.count("/api/mivo/student/start"), 0u);
    const std::string text = log();
    EXPECT_NE(text.find("[relay] env check blocked start: msgKey= agent.env.typesMissing  studentCode= S7  types= null"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("msgKey= agent.env.wpsMissing  studentCode= S7  types= [1,21]"), std::string::npos);
    EXPECT_EQ(parsed(relay("POST", "/local/mivo/student/start", "{\"envQuesTypes\":[23]}"))["data"],
              json::parse(R"({"types":[23],"wps":{"installed":false}})"));

    // Passed: forwarded without the types, with the machine's address.
    cv_test::TempDir sys{"cvsysfs"};
    std::filesystem::create_directories(sys.path() + "/class/net/eth0");
    cv_common::net_util::AdapterSource source;
    source.entries = [](std::vector<cv_common::net_util::AdapterEntry>* out, int*) {
        out->push_back({"eth0", 0x0A010203u, 0xFF000000u, IFF_UP | IFF_RUNNING});
        return true;
    };
    source.sysfsRoot = sys.path();
    cv_test::ScopedEnv noTestNetworks{"CV_AGENT_TEST_NETWORKS", std::nullopt};
    cv_common::net_util::setAdapterSource(source);
    relay("POST", "/local/mivo/student/start", "{\"envQuesTypes\":[1,51],\"studentCode\":\"S7\",\"name\":\"张三\"}");
    relay("POST", "/local/mivo/student/login", "{\"studentCode\":\"S7\",\"ip\":\"192.168.5.5\"}");
    relay("POST", "/local/mivo/student/login", "{\"ip\":\"\"}", "text/plain");
    relay("POST", "/local/mivo/student/login", "{\"ip\": 5}");
    relay("POST", "/local/mivo/student/login", "{\"studentCode\":\"S7\",\"ip\":\"192.168.5.5\",\"pcName\":\"PC-9\"}");
    relay("POST", "/local/mivo/student/login", "{\"pcName\":\"\"}");
    cv_common::net_util::setAdapterSource(cv_common::net_util::AdapterSource());
    // The machine's name goes in as "pcName" where the page sent none.
    const std::string pc = cv_common::CvHardware::machineName();
    ASSERT_FALSE(pc.empty());
    const auto start = console.requests("/api/mivo/student/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(json::parse(start[0].body),
              (json{{"ip", "10.1.2.3"}, {"name", "张三"}, {"studentCode", "S7"}, {"pcName", pc}}));
    EXPECT_EQ(start[0].contentType, "application/json");
    const auto login = console.requests("/api/mivo/student/login");
    ASSERT_EQ(login.size(), 5u);
    EXPECT_EQ(json::parse(login[0].body), (json{{"studentCode", "S7"}, {"ip", "192.168.5.5"}, {"pcName", pc}}))
        << "the page's address stays";
    EXPECT_EQ(json::parse(login[1].body), (json{{"ip", "10.1.2.3"}, {"pcName", pc}}));
    EXPECT_EQ(login[1].contentType, "text/plain") << "the type stays";
    EXPECT_EQ(json::parse(login[2].body), (json{{"ip", "10.1.2.3"}, {"pcName", pc}}));
    EXPECT_EQ(login[3].body, "{\"studentCode\":\"S7\",\"ip\":\"192.168.5.5\",\"pcName\":\"PC-9\"}")
        << "the page's address and name stay, bytes too";
    EXPECT_EQ(json::parse(login[4].body), (json{{"ip", "10.1.2.3"}, {"pcName", pc}}));
}

TEST_F(RelayForward, LoginWithoutAUsableAddressIsForwardedAsItCame) {
    cv_test::ScopedEnv loopbackOnly{"CV_AGENT_TEST_NETWORKS", ""};
    cv_common::net_util::setAdapterSource(cv_common::net_util::AdapterSource());
    ASSERT_EQ(firstLanIpv4(), "");
    relay("POST", "/local/mivo/student/login", "{ \"studentCode\" : \"S7\", \"pcName\" : \"PC-9\" }");
    EXPECT_EQ(console.requests("/api/mivo/student/login")[0].body, "{ \"studentCode\" : \"S7\", \"pcName\" : \"PC-9\" }");
}

TEST_F(RelayForward, HandInRunsTheHooksAndFinalizingFirst) {
    std::vector<std::string> order;
    std::mutex mu;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(s);
    };
    setOpSessionHook([&](const std::string& sid, const std::string&, int, bool opened) {
        note("finalize " + sid + (opened ? " opened" : " closed"));
    });
    setPreSubmitBeginHook([&](const std::string& t, const std::string& b) {
        note("begin " + t + " " + b + " console=" + std::to_string(console.count("/api/mivo/student/submit/paper")));
    });
    setPreSubmitChainHook([&](const std::string& t, const std::string&) {
        note("chain " + t + " console=" + std::to_string(console.count("/api/mivo/student/submit/paper")));
    });
    setRelayResponseObserver([&](const std::string& t, const std::string&, const std::string&) {
        note("seen " + t + " console=" + std::to_string(console.count("/api/mivo/student/submit/paper")));
    });
    cv_op::CapabilityConfig cfg;
    cfg.role = cv_op::kRoleAnswer;
    cfg.workRoot = root.file("work/op");
    auto engine = std::make_shared<cv_op::Capability>(cfg);
    setOpRouteSettingsForTest(OpRouteSettings(), engine);
    addRecord("web-1", 51, "Q5");
    relay("POST", "/local/mivo/student/submit/paper", "{\"x\":1}");
    EXPECT_EQ(order, (std::vector<std::string>{"begin submit/paper {\"x\":1} console=0", "finalize web-1 closed",
                                               "chain submit/paper console=0", "seen submit/paper console=1"}));
    EXPECT_NE(log().find("[relay] pre-submit hooks done tail= submit/paper  took="), std::string::npos) << log();
    setOpRouteSettingsForTest(OpRouteSettings(), std::weak_ptr<cv_op::Capability>());

    // A heartbeat runs no pre-submit work.
    order.clear();
    relay("POST", "/local/mivo/student/heartbeat", "{}");
    EXPECT_EQ(order, (std::vector<std::string>{"seen heartbeat console=1"}));
}

TEST_F(RelayForward, PreSubmitPastItsBudgetIsLoggedAndStillForwarded) {
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    setPreSubmitBeginHook([&](const std::string&, const std::string&) { clock.now += 9000; });
    setPreSubmitChainHook([](const std::string&, const std::string&) { throw std::runtime_error("x"); });
    const httplib::Response r = relay("POST", "/local/mivo/student/submit/paper", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(console.count("/api/mivo/student/submit/paper"), 1u);
    const std::string text = log();
    EXPECT_NE(text.find("[relay] preSubmitFlushTimeout tail= submit/paper  took= 9000 ms budget= 8000 ms; forwarding anyway"),
              std::string::npos)
        << text;
}

TEST_F(RelayForward, HandInTailsOfAConfiguredWhitelist) {
    config.tailWhitelist = {"submit", "end"};
    route = makeRelayRoute(config, nullptr);
    std::vector<std::string> begun;
    setPreSubmitBeginHook([&](const std::string& t, const std::string&) { begun.push_back(t); });
    relay("POST", "/local/mivo/student/submit", "{}");
    relay("POST", "/local/mivo/student/end", "{}");
    EXPECT_EQ(parsed(relay("POST", "/local/mivo/student/submit/paper", "{}"))["msgKey"], "apiOpNotInWhitelist");
    EXPECT_EQ(begun, (std::vector<std::string>{"submit", "end"}));
    EXPECT_EQ(console.count("/api/mivo/student/submit"), 1u);
    EXPECT_EQ(console.count("/api/mivo/student/end"), 1u);
}

TEST_F(RelayForward, WhichRepliesGetADataLine) {
    struct Case {
        const char* tail;
        int status;
        const char* body;
        bool logged;
    };
    const Case cases[] = {
        {"heartbeat", 200, R"({"code":"0","data":{"n":1}})", false},
        {"heartbeat", 200, R"({"code": "0"})", true},
        {"heartbeat", 200, R"({"code":"1"})", true},
        {"heartbeat", 500, R"({"code":"0"})", true},
        {"heartbeat", 200, "{}", true},
        {"info/paper", 200, R"({"code":"0","data":{"n":2}})", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(n));
        Scripted s;
        s.status = c.status;
        s.body = c.body;
        console.script(std::string("/api/mivo/student/") + c.tail, s);
        const std::string marker = "{\"m\":" + std::to_string(++n) + "}";
        relay("POST", std::string("/local/mivo/student/") + c.tail, marker);
        EXPECT_EQ(dataLog("teacher_api").find("req= " + marker) != std::string::npos, c.logged);
    }
}

// ---- registration on the agent server -------------------------------------------------------------

class RelayRegistration : public RelayTest {
protected:
    // A server with the relay of `cfg` on a free port; the relay's replies come from the scripted console.
    std::unique_ptr<AgentServer> serve(const StudentRelayConfig& cfg) {
        auto server = std::make_unique<AgentServer>();
        server->m_port = cv_test::freeLoopbackPort();
        registerStudentRelay(*server, cfg);
        EXPECT_TRUE(server->start());
        return server;
    }
};

TEST_F(RelayRegistration, PostOnlyUnlessGetIsAllowedAndTheLine) {
    auto server = serve(StudentRelayConfig());
    httplib::Client c("127.0.0.1", server->boundPort());
    auto post = c.Post("/local/mivo/student/heartbeat?serviceId=S1", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
    EXPECT_EQ(post->body, kOk);
    auto get = c.Get("/local/mivo/student/login");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404) << "a GET is not relayed";
    auto refused = c.Post("/local/mivo/student/Login", "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(refused->body)["msgKey"], "apiOpNotInWhitelist");
    EXPECT_EQ(console.count("/api/mivo/student/heartbeat"), 1u);
    EXPECT_EQ(console.count("/api/mivo/student/login"), 0u);
    EXPECT_NE(log().find("[relay] registered  /local/mivo/student/ * (whitelist= 13  tails, get= off )"),
              std::string::npos)
        << log();
    server->stop();

    StudentRelayConfig withGet;
    withGet.allowGet = true;
    withGet.localPrefix = "/local/relay/";
    withGet.tailWhitelist = {"login", "heartbeat"};
    server = serve(withGet);
    httplib::Client c2("127.0.0.1", server->boundPort());
    auto relayed = c2.Get("/local/relay/login?x=1");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->body, kOk);
    const auto got = console.requests("/api/mivo/student/login");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/api/mivo/student/login?x=1");
    auto old = c2.Post("/local/mivo/student/heartbeat", "{}", "application/json");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 404) << "the default prefix is not served";
    EXPECT_NE(log().find("[relay] registered  /local/relay/ * (whitelist= 2  tails, get= on )"), std::string::npos);
}

} // namespace

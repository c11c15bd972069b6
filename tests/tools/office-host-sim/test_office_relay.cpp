// The simulated relay in-process: channels, redelivery, the publish.xml gate, reactions, faults
// and the control API.
#include "tools/office-host-sim/office_relay.h"
#include "tools/office-host-sim/relay_codec.h"

#include "tests/support/test_support.h"
#include "tests/tools/office-host-sim/relay_test_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>

using namespace relay_test;
using cv_office_host_sim::OfficeRelay;
using cv_office_host_sim::RelayOptions;

namespace {

using cv_test::msSince;

const char* const kPublish =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<jsplugins>\r\n"
    "    <jspluginonline url=\"http://h/a?x=1&amp;y=2\" type=\"wps\" enable=\"enable_dev\" name=\"DorIvuvuro\"/>\r\n"
    "    <jspluginonline url=\"http://h/a\" type=\"et\" enable=\"enable_dev\" name=\"A&amp;B\"/>\r\n"
    "</jsplugins>";

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        RelayOptions opt;
        opt.port = 0;
        opt.jsaddonsDir = dir_.file("jsaddons");
        opt.pollHoldMs = 300;
        relay_ = std::make_unique<OfficeRelay>(opt);
        std::string err;
        ASSERT_TRUE(relay_->start(&err)) << err;
        port_ = relay_->port();
    }
    void publish(const std::string& xml = kPublish) { ASSERT_TRUE(cv_test::writeFile(dir_.file("jsaddons/publish.xml"), xml)); }
    Reply run(const std::string& action, const json& params, const std::string& app = "wps",
              const std::string& name = "DorIvuvuro") {
        return post(port_, "/transfer/runParams", runParamsBody(app, name, action, params));
    }
    cv_test::TempDir dir_{"cvrelay"};
    std::unique_ptr<OfficeRelay> relay_;
    int port_ = 0;
};

} // namespace

TEST_F(Relay, EachAddinAndApplicationHasItsOwnChannel) {
    const int a = control(port_, "emit", {{"name", "A"}, {"app", "wps"}, {"msgName", "One"}, {"msgData", {{"n", 1}}}})["msgId"];
    const int b = control(port_, "emit", {{"name", "A"}, {"app", "et"}, {"msgName", "Two"}})["msgId"];
    const int c = relay_->emit("B", "wps", {{"msgName", "Raw"}});
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    const Reply wps = poll(port_, "A", "wps");
    EXPECT_EQ(wps.parsed, (json{{"code", "0"}, {"msgId", a}, {"data", {{"action", "One"}, {"msgData", {{"n", 1}}}}}}));
    EXPECT_EQ(poll(port_, "A", "et").parsed["data"], (json{{"action", "Two"}, {"msgData", json::object()}}));
    EXPECT_EQ(poll(port_, "B", "wps").parsed["data"], (json{{"msgName", "Raw"}}));
    const auto start = std::chrono::steady_clock::now();
    const Reply none = poll(port_, "C", "wps");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "请求超时");
    EXPECT_GE(msSince(start), 250);
    EXPECT_LT(msSince(start), 700);
}

TEST_F(Relay, TheOldestUnacknowledgedMessageIsDeliveredAgain) {
    const int first = relay_->emit("A", "wps", {{"action", "First"}});
    const int second = relay_->emit("A", "wps", {{"action", "Second"}});
    const int third = relay_->emit("A", "wps", {{"action", "Third"}});
    EXPECT_EQ(poll(port_, "A", "wps").parsed["msgId"], first);
    EXPECT_EQ(poll(port_, "A", "wps").parsed["msgId"], first);           // not acknowledged
    EXPECT_EQ(poll(port_, "A", "wps", first - 1).parsed["msgId"], first);  // an older number acknowledges nothing
    EXPECT_EQ(poll(port_, "A", "wps", first).parsed["msgId"], second);
    EXPECT_EQ(poll(port_, "A", "wps", third).body, "请求超时");            // a later number acknowledges all before
    EXPECT_EQ(poll(port_, "A", "wps").body, "请求超时");
    // A message that arrives while a poll is held ends the wait.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        relay_->emit("A", "wps", {{"action", "Late"}});
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(poll(port_, "A", "wps").parsed["data"]["action"], "Late");
    EXPECT_LT(msSince(start), 280);
    late.join();
    (void)second;
}

TEST_F(Relay, RunParamsWaitsForTheAddinInPublishXml) {
    const Reply missing = run("ShowMsg", {{"msg", "x"}});
    EXPECT_NE(missing.body.find("No Plugin named DorIvuvuro"), std::string::npos);
    publish();
    EXPECT_NE(run("ShowMsg", {{"msg", "x"}}, "et").body.find("No Plugin named"), std::string::npos);
    EXPECT_NE(run("ShowMsg", {{"msg", "x"}}, "et", "A&amp;B").body.find("No Plugin named"), std::string::npos);
    EXPECT_EQ(run("ShowMsg", {{"msg", "x"}}, "et", "A&B").parsed["code"], "0");
    const Reply ok = run("ShowMsg", {{"msg", "答案"}});
    EXPECT_EQ(ok.parsed, (json{{"code", "0"}, {"data", json::object()}, {"msg", "success"}}));

    const json journal = control(port_, "journal", json::object());
    ASSERT_EQ(journal["actions"].size(), 2u);
    const json& act = journal["actions"][1];
    EXPECT_EQ(act["action"], "ShowMsg");
    EXPECT_EQ(act["app"], "wps");
    EXPECT_EQ(act["name"], "DorIvuvuro");
    EXPECT_EQ(act["params"], json({{"msg", "答案"}}));
    EXPECT_EQ(act["function"], "var res = dispatcher");
    EXPECT_EQ(act["echo"], ");var xhr = new XMLHttpRequest();void(0");
    EXPECT_EQ(act["showToFront"], true);
    EXPECT_EQ(journal["requests"].size(), 5u);
    EXPECT_EQ(journal["requests"][4]["contentType"], "text/html");

    // What cannot be decoded is refused and journaled with the reason.
    for (const std::string bad : {"not json", R"({"app":"wps","data":"ksowebstartupet://e30="})",
                                  R"({"app":"wps","data":"ksowebstartupwps://!!!"})",
                                  R"({"app":"wps","data":"ksowebstartupwps://e30="})"}) {
        const Reply r = post(port_, "/transfer/runParams", bad);
        EXPECT_EQ(r.parsed["code"], "1") << bad;
        EXPECT_EQ(r.parsed["msg"].get<std::string>().rfind("bad runParams: ", 0), 0u) << r.body;
    }
    EXPECT_TRUE(control(port_, "journal", json::object())["requests"].back().contains("decodeError"));
}

// An add-in the user has switched off in authaddin.json is not loaded, though publish.xml lists it.
TEST_F(Relay, AnAddinSwitchedOffInAuthaddinIsNotLoaded) {
    publish();
    struct Case {
        const char* what;
        std::string authaddin;   // empty: no file
        bool loaded;
    };
    const Case cases[] = {
        {"no authaddin.json", "", true},
        {"switched off", R"({"wps":{"namelist":"a","a":{"name":"DorIvuvuro","path":"http://h/a","enable":false}}})", false},
        {"switched on", R"({"wps":{"namelist":"a","a":{"name":"DorIvuvuro","path":"http://h/a","enable":true}}})", true},
        {"off for another application only", R"({"et":{"namelist":"a","a":{"name":"DorIvuvuro","enable":false}}})", true},
        {"another add-in switched off", R"({"wps":{"namelist":"a","a":{"name":"Other","enable":false}}})", true},
        {"no JSON", "{", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file("jsaddons/authaddin.json");
        ::unlink(path.c_str());
        if (!c.authaddin.empty()) ASSERT_TRUE(cv_test::writeFile(path, c.authaddin));
        const Reply r = run("ShowMsg", {{"msg", "x"}});
        if (c.loaded) EXPECT_EQ(r.parsed["code"], "0") << r.body;
        else EXPECT_NE(r.body.find("No Plugin named DorIvuvuro"), std::string::npos) << r.body;
    }
}

TEST_F(Relay, ActionsRunTheirReactions) {
    publish();
    run("EditAnswer", {{"file", "/w/answer.docx"}});
    EXPECT_EQ(poll(port_, "DorIvuvuro", "wps").parsed["data"],
              (json{{"action", "OpenFileFinished"}, {"msgData", {{"file", "/w/answer.docx"}}}}));
    int last = poll(port_, "DorIvuvuro", "wps").parsed["msgId"];
    run("EndExam", nullptr);
    Reply r = poll(port_, "DorIvuvuro", "wps", last);
    EXPECT_EQ(r.parsed["data"], (json{{"action", "QuestionAnswer"}, {"msgData", {{"result", json::object()}}}}));
    last = r.parsed["msgId"];
    run("ShowMsg", {{"msg", "x"}});
    EXPECT_EQ(poll(port_, "DorIvuvuro", "wps", last).body, "请求超时");

    const std::string saved = dir_.file("work/answer.docx");
    ASSERT_EQ(control(port_, "reactions",
                      {{"answerResult", {{"result", {{"score", 5}}}}},
                       {"ShowMsg", json::array({{{"msgName", "Shown"}, {"msgData", {{"ok", true}}}}})},
                       {"EditAnswer", json::array({{{"msgName", "SaveAnswer"},
                                                    {"writeFile", {{"pathParam", "file"}, {"content", "DOC"}}}}})},
                       {"EditMaterial", nullptr}})["code"],
              "0");
    run("QuestionAnswer", {{"q", 1}});
    r = poll(port_, "DorIvuvuro", "wps", last);
    EXPECT_EQ(r.parsed["data"]["msgData"], (json{{"result", {{"score", 5}}}}));
    last = r.parsed["msgId"];
    run("ShowMsg", {{"msg", "x"}});
    r = poll(port_, "DorIvuvuro", "wps", last);
    EXPECT_EQ(r.parsed["data"], (json{{"action", "Shown"}, {"msgData", {{"ok", true}}}}));
    last = r.parsed["msgId"];
    run("EditAnswer", {{"file", saved}});
    r = poll(port_, "DorIvuvuro", "wps", last);
    EXPECT_EQ(r.parsed["data"]["action"], "SaveAnswer");
    EXPECT_EQ(cv_test::readFile(saved), "DOC");
    last = r.parsed["msgId"];
    run("EditAnswer", {{"file", "relative/x.docx"}});  // only absolute paths are written
    last = poll(port_, "DorIvuvuro", "wps", last).parsed["msgId"];
    EXPECT_FALSE(cv_test::fileExists("relative/x.docx"));
    run("EditMaterial", {{"file", "/m.docx"}});         // its reactions were removed
    EXPECT_EQ(poll(port_, "DorIvuvuro", "wps", last).body, "请求超时");

    EXPECT_EQ(control(port_, "reactions", {{"X", json::array({{{"msgData", 1}}})}})["code"], "1");
    EXPECT_EQ(control(port_, "reactions", {{"X", 3}})["code"], "1");
}

TEST_F(Relay, FaultsReplaceOrDelayTheAnswers) {
    publish();
    ASSERT_EQ(control(port_, "faults",
                      json::array({{{"path", "/version"}, {"status", 503}, {"times", 1}},
                                   {{"path", "/transfer/runParams"}, {"body", "<html>busy</html>"}, {"times", 1}},
                                   {{"path", "/transfer/runParams"}, {"noCode", true}, {"times", 1}},
                                   {{"path", "/transfer/runParams"}, {"noPlugin", true}, {"times", 1}},
                                   {{"path", "/askwebnotify"}, {"holdMs", 400}, {"noCode", true}, {"times", 1}}}))["faults"],
              5);
    EXPECT_EQ(post(port_, "/version", "").status, 503);
    EXPECT_EQ(post(port_, "/version", "").body, "1.0.3\r\n");
    EXPECT_EQ(run("ShowMsg", {{"msg", "x"}}).body, "<html>busy</html>");
    EXPECT_EQ(run("ShowMsg", {{"msg", "x"}}).parsed, (json{{"data", json::object()}, {"msg", "success"}}));
    EXPECT_NE(run("ShowMsg", {{"msg", "x"}}).body.find("No Plugin named DorIvuvuro"), std::string::npos);
    EXPECT_EQ(run("ShowMsg", {{"msg", "x"}}).parsed["code"], "0");
    relay_->emit("A", "wps", {{"action", "M"}});
    const auto start = std::chrono::steady_clock::now();
    const Reply held = poll(port_, "A", "wps");
    EXPECT_GE(msSince(start), 380);
    EXPECT_FALSE(held.parsed.contains("code"));
    EXPECT_EQ(held.parsed["data"]["action"], "M");
    EXPECT_EQ(poll(port_, "A", "wps").parsed["code"], "0");

    // Without `times` a fault stays; an empty list clears them.
    control(port_, "faults", json::array({{{"path", "/transferEcho/runParams"}, {"status", 500}}}));
    EXPECT_EQ(post(port_, "/transferEcho/runParams", "{}").status, 500);
    EXPECT_EQ(post(port_, "/transferEcho/runParams", "{}").status, 500);
    control(port_, "faults", json::array());
    EXPECT_EQ(post(port_, "/transferEcho/runParams", "{}").status, 200);
    EXPECT_EQ(control(port_, "faults", {{"path", "/version"}})["code"], "1");
    EXPECT_EQ(control(port_, "faults", json::array({{{"status", 500}}}))["code"], "1");
}

TEST_F(Relay, TheControlApiSetsVersionJournalAndResets) {
    EXPECT_EQ(control(port_, "version", {{"text", "1.0.2"}})["code"], "0");
    EXPECT_EQ(post(port_, "/version", "").body, "1.0.2");
    relay_->emit("A", "wps", {{"action", "M"}});
    control(port_, "faults", json::array({{{"path", "/version"}, {"status", 500}}}));
    control(port_, "reactions", {{"ShowMsg", json::array({{{"msgName", "S"}}})}});
    json j = control(port_, "journal", {{"clear", true}});
    EXPECT_EQ(j["requests"].size(), 1u);
    EXPECT_EQ(control(port_, "journal", json::object())["requests"].size(), 0u);

    EXPECT_EQ(control(port_, "reset", json::object())["code"], "0");
    EXPECT_EQ(post(port_, "/version", "").body, "1.0.3\r\n");
    EXPECT_EQ(poll(port_, "A", "wps").body, "请求超时");
    publish();
    run("ShowMsg", {{"msg", "x"}});
    EXPECT_EQ(poll(port_, "DorIvuvuro", "wps").body, "请求超时");

    EXPECT_EQ(post(port_, "/__sim/nothing", "{}").status, 404);
    EXPECT_EQ(post(port_, "/__sim/emit", "{", "application/json").status, 400);
    EXPECT_EQ(control(port_, "emit", {{"name", "A"}})["code"], "1");
    EXPECT_EQ(control(port_, "emit", {{"name", "A"}, {"app", "wps"}})["code"], "1");
    EXPECT_EQ(control(port_, "version", {{"text", 1}})["code"], "1");
    // Only POST is served.
    httplib::Client c("127.0.0.1", port_);
    auto g = c.Get("/version");
    ASSERT_TRUE(g);
    EXPECT_NE(g->status, 200);
}

TEST_F(Relay, StartUpControlIsAppliedBeforeServingAndRefusedWhenInvalid) {
    RelayOptions opt;
    opt.port = 0;
    opt.jsaddonsDir = dir_.file("jsaddons");
    opt.pollHoldMs = 300;
    opt.startupControl = {{"reactions", {{"QuestionAnswer", json::array({{{"msgName", "OpenFileFinished"}}})}}},
                          {"version", {{"text", "9.9"}}}};
    OfficeRelay configured(opt);
    std::string err;
    ASSERT_TRUE(configured.start(&err)) << err;
    publish();
    EXPECT_EQ(post(configured.port(), "/version", "").body, "9.9");
    post(configured.port(), "/transfer/runParams", runParamsBody("wps", "DorIvuvuro", "QuestionAnswer", {{"q", 1}}));
    EXPECT_EQ(poll(configured.port(), "DorIvuvuro", "wps").parsed["data"],
              (json{{"action", "OpenFileFinished"}, {"msgData", {{"q", 1}}}}));

    for (const json& bad : {json{{"reactions", 3}}, json{{"faults", json::object()}}, json{{"nothing", json::object()}}}) {
        opt.startupControl = bad;
        OfficeRelay refused(opt);
        EXPECT_FALSE(refused.start(&err)) << bad.dump();
        EXPECT_EQ(err.rfind("control ", 0), 0u) << err;
    }
}

TEST_F(Relay, ASecondRelayCannotShareThePort) {
    RelayOptions opt;
    opt.port = port_;
    OfficeRelay second(opt);
    std::string err;
    EXPECT_FALSE(second.start(&err));
    EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(port_)), std::string::npos);
    EXPECT_EQ(post(port_, "/version", "").body, "1.0.3\r\n");
}

TEST(RelayCodec, PublishXmlEntriesAreReadWithTheirAttributes) {
    const auto list = cv_office_host_sim::readPublishXml(kPublish);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "DorIvuvuro");
    EXPECT_EQ(list[0].type, "wps");
    EXPECT_EQ(list[0].url, "http://h/a?x=1&y=2");
    EXPECT_EQ(list[0].enable, "enable_dev");
    EXPECT_EQ(list[1].name, "A&B");
    EXPECT_TRUE(cv_office_host_sim::readPublishXml("<jsplugins><jspluginonline").empty());
    EXPECT_EQ(cv_office_host_sim::readPublishXml("<jspluginonline xname=\"a\" name=\"b\"/>")[0].name, "b");
}

// WpsHttpClient against the simulated relay, in-process on a free port.
#include "op/wpssdk/wps_http_client.h"

#include "common/sm_crypto.h"
#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/sdk_result.h"
#include "tests/op/wpssdk/sdk_test_support.h"
#include "tools/office-host-sim/office_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>

using cv_wpssdk::ClientCfgData;
using cv_wpssdk::WpsAction;
using cv_wpssdk::WpsHttpClient;
using cv_wpssdk_test::OwnDataRoot;
using cv_wpssdk_test::SdkLog;
using cv_wpssdk_test::pieces;
using nlohmann::json;

namespace {

using cv_test::msSince;

class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        cv_office_host_sim::RelayOptions opt;
        opt.port = 0;
        relay_ = std::make_unique<cv_office_host_sim::OfficeRelay>(opt);
        std::string err;
        ASSERT_TRUE(relay_->start(&err)) << err;
        ASSERT_EQ(relay_->jsaddonsDir(), root_.jsaddons());
        ASSERT_TRUE(cv_wpssdk::PluginXmlUtils::createPublishXml("DorIvuvuro", "http://127.0.0.1:29295/addin/"));
        record_.clientId = 3;
        record_.clientType = "wps";
        record_.baseUrl = relay_->baseUrl();
        record_.guid = "6f1c2d3e-0000-4abc-8def-000000000001";
        record_.id = "1767225600000_-42";
        record_.businessId = "k2x9";
        record_.pluginName = "DorIvuvuro";
        log_.mark();
    }
    void TearDown() override { relay_->stop(); }

    // The relay's control API.
    json control(const std::string& what, const json& body) {
        httplib::Client c("127.0.0.1", relay_->port());
        auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    json requests(const std::string& path) {
        json out = json::array();
        const json journal = relay_->journal();
        for (const json& e : journal["requests"])
            if (e["path"] == path) out.push_back(e);
        return out;
    }
    WpsAction showMsg() {
        WpsAction a;
        a.cmdType = 2;
        a.cmdName = "ShowMsg";
        a.params = {{"msg", "答案已保存"}};
        return a;
    }

    SdkLog log_;
    OwnDataRoot root_;
    std::unique_ptr<cv_office_host_sim::OfficeRelay> relay_;
    ClientCfgData record_;
};

} // namespace

TEST(RelayClientUrl, BaseUrlsSplitIntoHostAndPort) {
    struct Case {
        const char* url;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:58890", "127.0.0.1", 58890},
        {"https://127.0.0.1:58891", "127.0.0.1", 58891},
        {"http://localhost", "localhost", 80},
        {"127.0.0.1:1234/path/x", "127.0.0.1", 1234},
        {"http://h:42x/y", "h", 42},
        {"http://h: 7", "h", 7},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        WpsHttpClient::splitBaseUrl(c.url, &host, &port);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
    for (const char* bad : {"http://127.0.0.1:", "http://h:abc"}) {
        try {
            WpsHttpClient client(bad, 1);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    }
    try {
        WpsHttpClient client("http://h:99999999999", 1);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
}

TEST_F(RelayClient, TheThreeRequestsAreSentAsTheRelayExpectsThem) {
    WpsHttpClient client(relay_->baseUrl(), 10);
    EXPECT_TRUE(log_.has(pieces({"[WpsHttpClient] connecting to: ", "127.0.0.1", ":", std::to_string(relay_->port()),
                                 " (conn_timeout=5s read_timeout=", "10", "s write_timeout=10s)"})));
    EXPECT_EQ(client.getVersion(), "1.0.3");
    EXPECT_TRUE(log_.has(pieces({"[WpsHttpClient] /version -> ", "1.0.3"})));
    const json version = requests("/version");
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0]["contentType"], "application/x-www-form-urlencoded");
    EXPECT_EQ(version[0]["body"], "");

    client.askWebNotify(record_, -1);
    client.askWebNotify(record_, 0);
    client.askWebNotify(record_, 17);
    const json polls = requests("/askwebnotify");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[0]["contentType"], "text/html");
    EXPECT_EQ(polls[0]["body"], R"({"businessId":"k2x9","id":"1767225600000_-42","name":"DorIvuvuro","type":"wps"})");
    EXPECT_EQ(polls[1]["body"],
              R"({"businessId":"k2x9","id":"1767225600000_-42","messageId":0,"name":"DorIvuvuro","type":"wps"})");
    EXPECT_EQ(json::parse(polls[2]["body"].get<std::string>())["messageId"], 17);
    EXPECT_FALSE(log_.has("/askwebnotify"));  // the long poll is quiet

    const json reply = client.runParams(showMsg(), record_);
    EXPECT_EQ(reply["code"], "0") << reply.dump();
    const json runs = requests("/transfer/runParams");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["contentType"], "text/html");
    const std::string body = runs[0]["body"];
    const json sent = json::parse(body);
    EXPECT_EQ(sent.dump(), body);  // compact, keys in order
    EXPECT_EQ(sent["app"], "wps");
    EXPECT_EQ(sent["id"], record_.guid);
    EXPECT_EQ(sent["mode"], false);
    // The launch address: the prefix, then the base64 of the compact wrapper.
    const std::string data = sent["data"];
    ASSERT_EQ(data.rfind("ksowebstartupwps://", 0), 0u);
    std::vector<uint8_t> raw;
    ASSERT_TRUE(cv_common::sm_crypto::base64Decode(data.substr(19), raw));
    const std::string wrapperText(raw.begin(), raw.end());
    const json wrapper = json::parse(wrapperText);
    EXPECT_EQ(wrapper.dump(), wrapperText);
    EXPECT_EQ(wrapper["function"], "var res = dispatcher");
    EXPECT_EQ(wrapper["name"], "DorIvuvuro");
    EXPECT_EQ(wrapper["showToFront"], true);
    const std::string expectedInfo = R"({"action":"ShowMsg","module":"wps","params":{"msg":"答案已保存"}})"
                                     ");var xhr = new XMLHttpRequest();xhr.open('POST', \"" +
                                     relay_->baseUrl() + "/transferEcho/runParams\");xhr.send(JSON.stringify({id: \"" +
                                     record_.guid + "\", response: res}));void(0";
    EXPECT_EQ(wrapper["info"], expectedInfo);
    // The relay read the same call back out of it.
    const json decoded = runs[0]["decoded"];
    EXPECT_EQ(decoded["action"], "ShowMsg");
    EXPECT_EQ(decoded["module"], "wps");
    EXPECT_EQ(decoded["params"], json({{"msg", "答案已保存"}}));
    EXPECT_TRUE(log_.has(pieces({"[runParams] START clientId=", "3", " type=", "wps", " guid=", record_.guid,
                                 " pluginName=", "DorIvuvuro", " cmd=", "ShowMsg", " params[", std::to_string(json({{"msg", "答案已保存"}}).dump().size()), "B]"})));
    EXPECT_TRUE(log_.has(pieces({"B] uri=", "ksowebstartupwps://"})));
    EXPECT_TRUE(log_.has(pieces({"ms code=", "0", " msg=", "success"})));
}

// The script after the call carries the base URL and the client's id as JSON string literals:
// quotes, backslashes, line breaks and the two JavaScript line separators cannot end them.
TEST_F(RelayClient, TheEchoScriptHoldsItsValuesAsStringLiterals) {
    WpsHttpClient client(relay_->baseUrl(), 10);
    const std::string hostileUrl = "http://127.0.0.1:1/x');alert(1);//\"\\\n\xE2\x80\xA8\xE2\x80\xA9";
    const std::string hostileId = "id', response: steal()}));//\"";
    record_.baseUrl = hostileUrl;
    record_.guid = hostileId;
    ASSERT_EQ(client.runParams(showMsg(), record_)["code"], "0");
    const json runs = requests("/transfer/runParams");
    ASSERT_EQ(runs.size(), 1u);
    const std::string echo = runs[0]["decoded"]["echo"];
    const std::string open = ");var xhr = new XMLHttpRequest();xhr.open('POST', ";
    const std::string send = ");xhr.send(JSON.stringify({id: ";
    const std::string tail = ", response: res}));void(0";
    ASSERT_EQ(echo.rfind(open, 0), 0u) << echo;
    const size_t sendAt = echo.find(send, open.size());
    ASSERT_NE(sendAt, std::string::npos) << echo;
    ASSERT_GE(echo.size(), tail.size());
    ASSERT_EQ(echo.substr(echo.size() - tail.size()), tail) << echo;
    const std::string urlLiteral = echo.substr(open.size(), sendAt - open.size());
    const std::string idLiteral = echo.substr(sendAt + send.size(), echo.size() - tail.size() - sendAt - send.size());
    // Each is one plain-ASCII JSON string that reads back as the value.
    for (const std::string* literal : {&urlLiteral, &idLiteral})
        for (char c : *literal) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) << *literal;
    EXPECT_EQ(json::parse(urlLiteral, nullptr, false), json(hostileUrl + "/transferEcho/runParams")) << urlLiteral;
    EXPECT_EQ(json::parse(idLiteral, nullptr, false), json(hostileId)) << idLiteral;
}

TEST_F(RelayClient, AnEmptyPollIsAnsweredWithTheTimeoutTextAndMessagesAreDelivered) {
    WpsHttpClient client(relay_->baseUrl(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.askWebNotify(record_, -1).is_null());
    EXPECT_LT(msSince(start), 700);
    EXPECT_EQ(client.lastResponseBody(), "请求超时");

    const int64_t id = relay_->emit("DorIvuvuro", "wps", {{"action", "QuitWps"}, {"msgData", {{"by", "user"}}}});
    const json msg = client.askWebNotify(record_, -1);
    EXPECT_EQ(msg["code"], "0");
    EXPECT_EQ(msg["msgId"], id);
    EXPECT_EQ(msg["data"]["action"], "QuitWps");
    EXPECT_EQ(msg["data"]["msgData"]["by"], "user");
    // Another application's channel is not this client's.
    relay_->emit("DorIvuvuro", "et", {{"action", "X"}});
    EXPECT_TRUE(client.askWebNotify(record_, static_cast<int>(id)).is_null());
}

TEST_F(RelayClient, NoPluginNamedIsRetriedTwiceAfterPauses) {
    struct Case {
        const char* what;
        int failures;          // -1: the add-in is never published
        size_t requests;
        int retryLines;
        bool stillLine;
        std::string code;
    };
    const Case cases[] = {
        {"once", 1, 2, 1, false, "0"},
        {"twice", 2, 3, 2, false, "0"},
        {"always", -1, 3, 2, true, "1"},
    };
    WpsHttpClient client(relay_->baseUrl(), 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        relay_->reset();
        if (c.failures > 0) {
            control("faults", json::array({{{"path", "/transfer/runParams"}, {"noPlugin", true}, {"times", c.failures}}}));
        } else {
            ::unlink((root_.jsaddons() + "/publish.xml").c_str());
        }
        log_.mark();
        const auto start = std::chrono::steady_clock::now();
        const json reply = client.runParams(showMsg(), record_);
        const long long elapsed = msSince(start);
        EXPECT_EQ(reply["code"], c.code) << reply.dump();
        EXPECT_EQ(requests("/transfer/runParams").size(), c.requests);
        EXPECT_GE(elapsed, 600 * c.retryLines);
        EXPECT_EQ(log_.count("[runParams] plugin not loaded yet, retry "), c.retryLines);
        EXPECT_TRUE(log_.has(pieces({"[runParams] plugin not loaded yet, retry ", std::to_string(c.retryLines), "/2 name=",
                                     "DorIvuvuro"})));
        EXPECT_EQ(log_.has("[runParams] plugin still not registered name="), c.stillLine);
        if (c.stillLine) {
            EXPECT_NE(reply["msg"].get<std::string>().find("No Plugin named DorIvuvuro"), std::string::npos);
            EXPECT_TRUE(log_.has("[runParams] FAILED wrapper["));
            EXPECT_TRUE(log_.has("[runParams] FAILED response="));
        }
    }
}

TEST_F(RelayClient, AnAckWithoutCodeIsLoggedRaw) {
    control("faults", json::array({{{"path", "/transfer/runParams"}, {"noCode", true}}}));
    WpsHttpClient client(relay_->baseUrl(), 10);
    const json reply = client.runParams(showMsg(), record_);
    EXPECT_FALSE(reply.contains("code"));
    EXPECT_EQ(reply["msg"], "success");
    EXPECT_TRUE(log_.has(pieces({"[runParams] ack without envelope code: ", client.lastResponseBody()})));
    EXPECT_FALSE(log_.has("FAILED"));
}

TEST_F(RelayClient, RequestBodiesAreLoggedUpTo500Bytes) {
    WpsHttpClient client(relay_->baseUrl(), 10);
    const std::string exact(500, 'a');
    const std::string over = std::string(500, 'b') + "c";
    client.post("/transferEcho/runParams", exact, "text/plain");
    client.post("/transferEcho/runParams", over, "text/plain");
    EXPECT_TRUE(log_.has(pieces({"[WpsHttpClient] → POST ", "/transferEcho/runParams", " body=", exact})));
    EXPECT_TRUE(log_.has(pieces({"[WpsHttpClient] → POST ", "/transferEcho/runParams", " body[", "501", "B]=",
                                 std::string(500, 'b') + "..."})));
    EXPECT_FALSE(log_.has(over));
    EXPECT_TRUE(log_.has(pieces({"[WpsHttpClient] ← POST ", "/transferEcho/runParams", " status=", "200", " body[", "12",
                                 "B]=", "{\"code\":\"0\"}"})));
    // Quiet posts log nothing of their own.
    log_.mark();
    client.post("/transferEcho/runParams", "quiet", "text/plain", true);
    EXPECT_EQ(log_.text(), "");
}

TEST_F(RelayClient, FailuresBecomeEnvelopesOrEmptyVersions) {
    WpsHttpClient client(relay_->baseUrl(), 10);
    // A status other than 200.
    control("faults", json::array({{{"path", "/transfer/runParams"}, {"status", 500}},
                                   {{"path", "/version"}, {"status", 503}}}));
    EXPECT_EQ(client.post("/transfer/runParams", "{}", "text/html"), cv_wpssdk::makeError("HTTP error: 500"));
    EXPECT_EQ(client.lastResponseBody(), "fault");
    EXPECT_TRUE(log_.has(pieces({"[WpsHttpClient] POST ", "/transfer/runParams", " unexpected status=", "500"})));
    EXPECT_EQ(client.getVersion(), "");
    EXPECT_TRUE(log_.has(pieces({"[WpsHttpClient] /version status=", "503"})));
    // A 200 that is not JSON.
    control("faults", json::array({{{"path", "/transfer/runParams"}, {"body", "garbage"}}}));
    log_.mark();
    EXPECT_TRUE(client.post("/transfer/runParams", "{}", "text/html").is_null());
    EXPECT_EQ(client.lastResponseBody(), "garbage");
    EXPECT_TRUE(log_.has("[json_utils] parseJson failed: "));
    // Another version text, trailing line break and spaces cut.
    control("faults", json::array());
    control("version", {{"text", "1.0.2 build 7 \r\n"}});
    EXPECT_EQ(client.getVersion(), "1.0.2 build 7");
}

TEST(RelayClientDown, NothingListeningGivesARequestFailure) {
    SdkLog log;
    const int port = cv_test::freeLoopbackPort();
    WpsHttpClient client("http://127.0.0.1:" + std::to_string(port), 1);
    const json reply = client.post("/askwebnotify", "{\"a\":1}", "text/html");
    EXPECT_EQ(reply, cv_wpssdk::makeError("HTTP request failed: " + std::to_string(static_cast<int>(httplib::Error::Connection))));
    EXPECT_EQ(client.lastResponseBody(), "");
    EXPECT_TRUE(log.has(pieces({"[WpsHttpClient] ✗ POST ", "/askwebnotify", " failed: error=", "2", " body=", "{\"a\":1}"})));
    EXPECT_EQ(client.getVersion(), "");
    EXPECT_TRUE(log.has(pieces({"[WpsHttpClient] /version failed: error=", "2"})));
}

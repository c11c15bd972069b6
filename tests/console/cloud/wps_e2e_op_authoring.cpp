// An author session over the add-in SDK: the console's document transport against the simulated
// platform, the engine with the office driver over WpsSdk, and the relay program launched
// through its protocol on the test's own relay port.
#include "tests/console/cloud/platform_test_support.h"

#include "console/cloud/mivo_doc_transport.h"
#include "op/driver/addin_messages.h"
#include "op/driver/wps_driver.h"
#include "op/wpssdk/wps_sdk.h"
#include "op/session/capability.h"
#include "op/session/op_fs.h"
#include "tests/op/op_test_support.h"
#include "tests/op/wpssdk/relay_port_support.h"

using namespace cloudtest;

namespace {

json relay(const std::string& what, const json& body) {
    httplib::Client c("127.0.0.1", cv_wpssdk_test::relayPort());
    auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
}

std::vector<json> relayActions(const std::string& name) {
    std::vector<json> out;
    const json j = relay("journal", json::object());
    if (!j.is_object()) return out;
    for (const json& a : j["actions"])
        if (a.value("action", std::string()) == name) out.push_back(a);
    return out;
}

class WpsAuthoring : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        cv_office_host_sim::InstallOptions opt;
        opt.installRoot = own.file("Kingsoft Office");
        opt.hostProgram = cv_wpssdk_test::binProgram("cv_office_host");
        opt.relayProgram = cv_wpssdk_test::binProgram("wpscloudsvr.exe");
        std::string err;
        ASSERT_TRUE(cv_office_host_sim::installOfficeHost(opt, &err)) << err;
        started = true;
    }
    void TearDown() override {
        if (!started) return;
        engine.reset();
        driver.reset();
        sdk->stop();
        cv_wpssdk::killProcess("wpscloudsvr");
        EXPECT_TRUE(cv_wpssdk_test::waitUntil(
            [] { return !cv_wpssdk::isPortOpen("127.0.0.1", cv_wpssdk_test::relayPort(), 100); }, 10000));
        CloudSimTest::TearDown();
    }
    json call(const std::string& method, const std::string& path, const json& body,
              std::map<std::string, std::string> query = {}) {
        return optest::dispatchJson(*engine, method, path, body, std::move(query));
    }
    json statusOf(const std::string& sid) { return call("GET", "session", json(), {{"sid", sid}})["data"]; }

    // Data root, roaming folder, TMPDIR and runtime folder of the test's own (the platform's
    // data root is replaced for the test's length).
    cv_wpssdk_test::OwnDataRoot own;
    cv_test::TempDir tmp{"wpsauthtmp"};
    cv_test::TempDir runtime{"wpsauthrun"};
    cv_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
    cv_test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path()};
    cv_wpssdk_test::OwnRelayPort ownRelayPort;   // the relay and the engine's ownership files on it
    optest::OwnRelayFiles relayFiles;
    cv_test::TempDir work{"wpsauthor"};
    bool started = false;
    std::shared_ptr<cv_wpssdk::WpsSdk> sdk = std::make_shared<cv_wpssdk::WpsSdk>();
    std::shared_ptr<cv_op::WpsDriver> driver;
    std::shared_ptr<cv_op::Capability> engine;
};

} // namespace

TEST_F(WpsAuthoring, MaterialSavedAndQuitTravelThroughTheRelay) {
    cv_op::CapabilityConfig cfg;
    cfg.role = cv_op::kRoleAuthor;
    cfg.workRoot = work.path() + "/work/op";
    cfg.vdiskRoot = cfg.workRoot + "/vdisk";
    cfg.downloadHosts = {"127.0.0.1", "localhost"};
    cfg.pluginUrl = "http://127.0.0.1:29295/web_wps";
    cfg.authorUploadUrl = base() + "/question/uploadMaterial";
    auto transport = std::make_shared<cv_mivo::MivoDocTransport>();
    transport->setMaxDownloadBytes(cfg.maxFileBytes);
    cfg.transport = transport;
    engine = std::make_shared<cv_op::Capability>(cfg);
    cv_op::WpsDriverSettings ds;
    ds.vdiskRoot = cfg.vdiskRoot;
    ds.pluginName = "ZozEdedazu";
    ds.pluginUrl = cfg.pluginUrl;
    ds.authorRole = true;
    ds.sdk = sdk;
    driver = std::make_shared<cv_op::WpsDriver>(ds);
    std::weak_ptr<cv_op::Capability> weak = engine;
    driver->setEventHandler([weak](const std::string& sid, const std::string& event, const json& payload) {
        if (auto e = weak.lock()) e->notify(sid, event, payload);
    });
    engine->registerDriver(driver);

    auto put = client->Put("/__sim/materials/m.docx", "the platform's material", "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200);
    const json open = call("POST", "session",
                           {{"sid", "s1"},
                            {"mode", "edit_material"},
                            {"questionType", 21},
                            {"questionId", "q1"},
                            {"questionName", "Report"},
                            {"content", "text"},
                            {"materialUrl", base() + "/materials/m.docx"}});
    ASSERT_EQ(open["code"], "0") << open.dump();
    // The relay's answer to the open action makes the session ready.
    ASSERT_TRUE(optest::waitFor([&] { return statusOf("s1").value("state", "") == "ready"; }, 15000))
        << statusOf("s1").dump();
    ASSERT_EQ(relayActions("EditMaterial").size(), 1u);
    EXPECT_EQ(relayActions("EditMaterial")[0]["name"], "ZozEdedazu");

    // The add-in reports the saved material: it goes up to the platform, then the text shows.
    ASSERT_TRUE(relay("emit", {{"name", "ZozEdedazu"}, {"app", "wps"}, {"msgName", "UploadMaterial"},
                               {"msgData", json::object()}}).is_object());
    ASSERT_TRUE(optest::waitFor([&] { return relayActions("ShowMsg").size() == 1; }, 20000));
    EXPECT_EQ(relayActions("ShowMsg")[0]["params"]["msg"], cv_op::addinMessageText("addinMsgMaterialSaved"));
    const json uploads = journal("/question/uploadMaterial");
    ASSERT_GE(uploads.size(), 1u) << uploads.dump();
    bool materialUp = false;
    for (const json& u : uploads)
        for (const json& p : u.value("parts", json::array()))
            if (p.value("name", "") == "fileType" && p.value("value", "") == "1") materialUp = true;
    EXPECT_TRUE(materialUp) << uploads.dump();

    // The user quits WPS: the session closes and the client goes.
    ASSERT_EQ(sdk->getClientsInfo().size(), 1u);
    ASSERT_TRUE(relay("emit", {{"name", "ZozEdedazu"}, {"app", "wps"}, {"msgName", "QuitWps"}}).is_object());
    ASSERT_TRUE(optest::waitFor([&] { return statusOf("s1").value("state", "") == "closed"; }, 15000))
        << statusOf("s1").dump();
    EXPECT_TRUE(optest::waitFor([&] { return sdk->getClientsInfo().empty(); }, 10000));
}

// The operation routes of a real console and the answer road into it: the simulator and
// cv_mivo as programs, a teacher logged in through the simulator's portal session, and an answer
// engine in this process whose uploads leave from the student's own loopback address.
#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/cv_zip.h"
#include "common/key_store.h"
#include "op/session/capability.h"
#include "op/session/op_fs.h"
#include "op/session/vdisk.h"
#include "op/wpssdk/sys_utils.h"
#include "tests/op/op_test_support.h"
#include "tests/op/wpssdk/relay_port_support.h"
#include "tests/support/agent_signing.h"
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"
#include "tools/office-host-sim/host_install.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <algorithm>
#include <thread>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;
using cv_script::Student;
using cv_script::Teacher;

const std::string kService = "26121502";
const std::string kOpQuestion = "900601";   // the demo paper's Word operation question
const std::string kWebQuestion = "900701";  // the demo paper's web question, with its site package

// A non-loopback IPv4 address of this machine; empty when it has none.
std::string localNonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// Host, port and path of an http URL.
bool splitUrl(const std::string& url, std::string* host, int* port, std::string* path) {
    const std::string rest = url.rfind("http://", 0) == 0 ? url.substr(7) : std::string();
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    *path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    *port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
    return !host->empty();
}

// The engine's transport as a student machine's: every request leaves from `from`.
class StudentTransport : public cv_op::IDocTransport {
public:
    explicit StudentTransport(std::string from) : from_(std::move(from)) {}
    bool download(const std::string& url, const std::string& destPath, std::string* error) override {
        std::string host, path;
        int port;
        if (!splitUrl(url, &host, &port, &path)) return fail(error, "bad url");
        httplib::Client c(host, port);
        c.set_interface(from_);
        auto r = c.Get(path.c_str());
        if (!r || r->status != 200) return fail(error, "download failed");
        return cv_op::fs::writeFile(destPath, r->body);
    }
    bool upload(const cv_op::UploadSpec& upload, std::string* responseBody, std::string* error) override {
        std::string host, path, bytes;
        int port;
        if (!splitUrl(upload.url, &host, &port, &path)) return fail(error, "bad url");
        if (!cv_op::fs::readFile(upload.filePath, &bytes)) return fail(error, "unreadable");
        // Sent as the agent's transport sends it: signed for the fields' token.
        const std::vector<std::pair<std::string, std::string>> parts(upload.fields.begin(), upload.fields.end());
        const size_t sep = upload.filePath.find_last_of('/');
        std::string contentType;
        const std::string body =
            cv_test::multipartBody(parts, upload.fileField, upload.filePath.substr(sep + 1), bytes, &contentType);
        const auto token = upload.fields.find("token");
        httplib::Client c(host, port);
        c.set_interface(from_);
        auto r = c.Post(path.c_str(),
                        cv_test::agentSignature("POST", path, body,
                                                token != upload.fields.end() ? token->second : std::string()),
                        body, contentType.c_str());
        if (!r) return fail(error, "no reply");
        {
            std::lock_guard<std::mutex> g(mu);
            fields = upload.fields;
        }
        if (responseBody) *responseBody = r->body;
        return true;
    }
    bool postJson(const std::string&, const nlohmann::json&, const std::map<std::string, std::string>&, std::string*,
                  std::string* error) override {
        return fail(error, "not used");
    }

    std::mutex mu;
    std::map<std::string, std::string> fields;

private:
    static bool fail(std::string* error, const char* why) {
        if (error) *error = why;
        return false;
    }
    std::string from_;
};

class OpConsoleE2E : public ::testing::Test {
protected:
    void SetUp() override {
        CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
        Reply login;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &login);
        ASSERT_TRUE(teacher.loggedIn()) << login.describe();
    }
    void TearDown() override { optest::OwnRelayFiles::removeFor(rig.relayPort()); }
    // Polls the session's status until its state is `state`, the last status in *status.
    bool waitForState(const std::string& sid, const std::string& state, int ms, Json* status) {
        return optest::waitFor(
            [&] {
                *status = rig.get(setques("ques/status") + "&sid=" + sid).data();
                return status->value("state", "") == state;
            },
            ms);
    }
    std::string setques(const std::string& route) const {
        return "/api/mivo/setques/" + route + "?userCode=" + teacher.userCode() + "&token=" + teacher.token();
    }
    // The engines of this process own no relay beside anyone else's.
    optest::OwnRelayPortAndFiles relayPort;
    ConsoleRig rig;
    Teacher teacher;
};

TEST_F(OpConsoleE2E, AuthoringRoutesAreLoopbackOnlyAndBehindTheTeacherCheck) {
    Reply r = rig.get(setques("capabilities"));
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["role"], "author");
    ASSERT_EQ(r.data()["drivers"].size(), 2u) << r.describe();
    EXPECT_EQ(r.data()["drivers"][0]["name"], "wps");
    EXPECT_EQ(r.data()["drivers"][1]["name"], "web");
    EXPECT_EQ(r.data()["drivers"][1]["ready"], true) << r.describe();
    // No office suite under the console's data root yet; its install step makes it ready.
    EXPECT_EQ(r.data()["drivers"][0]["ready"], false) << r.describe();
    EXPECT_EQ(r.data()["drivers"][0]["reason"], "wps_not_installed");
    {
        cv_test::ScopedEnv root("LOCALAPPDATA", rig.dataRoot());
        cv_office_host_sim::InstallOptions opt;
        opt.installRoot = rig.dataRoot() + "/Kingsoft Office";
        opt.hostProgram = cv_test::binaryDir() + "/bin/cv_office_host";
        opt.relayProgram = cv_test::binaryDir() + "/bin/wpscloudsvr.exe";
        std::string err;
        ASSERT_TRUE(cv_office_host_sim::installOfficeHost(opt, &err)) << err;
    }
    r = rig.get(setques("capabilities"));
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["drivers"][0]["ready"], true) << r.describe();
    EXPECT_FALSE(r.data()["drivers"][0].contains("reason")) << r.describe();
    r = rig.get(setques("relay"));
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(r.data().contains("state"));

    r = rig.get("/api/mivo/setques/capabilities");
    EXPECT_EQ(r.msgKey(), "mivo.auth.userCodeAndTokenRequired") << r.describe();
    r = rig.get("/api/mivo/setques/relay?userCode=" + teacher.userCode() + "&token=wrong");
    EXPECT_EQ(r.code(), "1") << r.describe();
    EXPECT_NE(r.msgKey().find("mivo.auth."), std::string::npos) << r.describe();

    // A peer that is not loopback: this machine's own non-loopback address as the source (the
    // console listens on 127.0.0.1 only). Without one the unit tests' hand-built request stands.
    const std::string address = localNonLoopbackAddress();
    if (address.empty()) return;
    httplib::Client c("127.0.0.1", rig.port());
    c.set_interface(address);
    auto remote = c.Get(setques("capabilities").c_str());
    ASSERT_TRUE(remote) << "console unreachable from " << address;
    EXPECT_EQ(remote->status, 403);
    EXPECT_EQ(Json::parse(remote->body, nullptr, false)["msg"], "loopback only");
}

// A web question opened through the authoring route: the console downloads the simulator's site
// package, and its web driver publishes it on the drive letter of the console's drive table
// until the session closes (here: at the end of the lifetime the open asked for).
TEST_F(OpConsoleE2E, AWebQuestionIsPublishedOnTheDriveUntilItsSessionCloses) {
    Reply r = rig.get(setques("capabilities"));
    ASSERT_TRUE(r.ok()) << r.describe();
    Json web;
    const Json drivers = r.data()["drivers"];
    for (const Json& d : drivers) {
        if (d["name"] == "web") web = d;
    }
    ASSERT_TRUE(web.is_object()) << r.describe();
    EXPECT_EQ(web["ready"], true) << web.dump();
    EXPECT_FALSE(web.contains("reason")) << web.dump();
    EXPECT_EQ(web["types"], Json({51, 52, 53, 54, 55, 56, 57, 58, 59}));

    // The package as the simulator serves it, unpacked here for comparison.
    cv_test::TempDir mine("ope2eweb");
    httplib::Client sim("127.0.0.1", std::stoi(rig.sim().url().substr(rig.sim().url().rfind(':') + 1)));
    auto zip = sim.Get("/materials/web-task.zip");
    ASSERT_TRUE(zip && zip->status == 200);
    ASSERT_TRUE(cv_common::CvFile::writeFile(mine.path() + "/site.zip", zip->body));
    ASSERT_TRUE(cv_common::CvZip::extract(mine.path() + "/site.zip", mine.path() + "/site", {}));
    std::string expected;
    ASSERT_TRUE(cv_common::CvFile::readFile(mine.path() + "/site/index.html", expected));

    // The console's drive table, read as the console's user session sees it.
    cv_test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", rig.dataRoot() + "/xdg-runtime");
    auto mapped = [] {
        std::string target;
        return cv_op::vdisk::queryTarget("X", &target) ? target : std::string();
    };
    ASSERT_TRUE(mapped().empty());

    const std::string sid = "T-web-1";
    r = rig.post(setques("ques/open"), Json{{"sid", sid},
                                            {"mode", "edit_material"},
                                            {"questionType", 51},
                                            {"questionId", kWebQuestion},
                                            {"resourceUrl", rig.sim().url() + "/materials/web-task.zip"},
                                            {"session", {{"maxLifetimeSec", 8}}}});
    ASSERT_TRUE(r.ok()) << r.describe();
    const std::string published = rig.appRoot() + "/work/op/vdisk/web/resource";
    ASSERT_TRUE(optest::waitFor([&] { return mapped() == published; }, 20000))
        << "mapped=" << mapped() << "\n" << rig.systemLog();
    std::string page, bytes;
    ASSERT_TRUE(cv_op::vdisk::resolvePath("X:\\index.html", &page));
    ASSERT_TRUE(cv_common::CvFile::readFile(page, bytes)) << page;
    EXPECT_EQ(bytes, expected);
    Json status;
    ASSERT_TRUE(waitForState(sid, "ready", 10000, &status)) << status.dump();

    // The lifetime ends, the console's watchdog closes the session and the driver releases the
    // letter; the published files stay where they are.
    ASSERT_TRUE(optest::waitFor([&] { return mapped().empty(); }, 20000)) << rig.systemLog();
    ASSERT_TRUE(waitForState(sid, "closed", 10000, &status)) << status.dump();
    EXPECT_EQ(status["closeReason"], "expired") << status.dump();
    EXPECT_TRUE(rig.waitForSystemLog("[web_driver] unmounted X", cv_test::kHangGuardMs));
    EXPECT_TRUE(cv_op::fs::isDir(published));
}

// The teacher page long-polls a session's status with the query form (a browser sends a GET
// without a body): the unchanged reply at once, a change wakes the wait, and an unchanged session
// is held the whole 30 s the engine allows.
TEST_F(OpConsoleE2E, TheStatusRouteLongPollsWithItsQueryParameters) {
    const std::string sid = "T-poll-1";
    Reply r = rig.post(setques("ques/open"), Json{{"sid", sid},
                                                  {"mode", "edit_material"},
                                                  {"questionType", 51},
                                                  {"questionId", kWebQuestion},
                                                  {"resourceUrl", rig.sim().url() + "/materials/web-task.zip"},
                                                  {"session", {{"maxLifetimeSec", 10}}}});
    ASSERT_TRUE(r.ok()) << r.describe();
    auto status = [&](int64_t since, int waitMs) {
        return rig.get(setques("ques/status") + "&sid=" + sid + "&since=" + std::to_string(since) +
                       "&waitMs=" + std::to_string(waitMs));
    };
    Json st;
    ASSERT_TRUE(waitForState(sid, "ready", 20000, &st)) << st.dump();
    int64_t rev = st.value("rev", int64_t(-1));
    ASSERT_GE(rev, 0) << st.dump();

    // Nothing changed since rev: the short reply, at once.
    r = status(rev, 0);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data(), Json({{"sid", sid}, {"runId", st["runId"]}, {"rev", rev}, {"unchanged", true}}))
        << r.describe();

    // The lifetime ends while the page waits: the watchdog's close wakes each wait with a newer
    // revision, until the session is closed.
    const auto waitStarted = std::chrono::steady_clock::now();
    while (st.value("state", "") != "closed") {
        r = status(rev, 30000);
        ASSERT_TRUE(r.ok()) << r.describe();
        ASSERT_FALSE(r.data().value("unchanged", false)) << "a wait ended without the change: " << r.describe();
        ASSERT_GT(r.data().value("rev", int64_t(-1)), rev) << r.describe();
        st = r.data();
        rev = st.value("rev", int64_t(-1));
        ASSERT_LT(std::chrono::steady_clock::now() - waitStarted, std::chrono::seconds(60)) << st.dump();
    }
    EXPECT_EQ(st["closeReason"], "expired") << st.dump();

    // A closed session changes no more: the wait is served whole and ends with the short reply.
    const auto held = std::chrono::steady_clock::now();
    r = status(rev, 30000);
    const auto heldMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held).count();
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("unchanged", false), true) << r.describe();
    EXPECT_EQ(r.data().value("rev", int64_t(-1)), rev) << r.describe();
    EXPECT_GE(heldMs, 29500) << r.describe();
}

TEST_F(OpConsoleE2E, AnAnswerSavedReachesTheConsolesUploadRoute) {
    ASSERT_TRUE(rig.sim().serveExam(kService, cv_script::examDocument(kService, -3600, 604800, 60)));
    Reply r = teacher.createService(kService, 21);
    ASSERT_TRUE(r.ok()) << r.describe();
    Student student = rig.student(0, "127.0.0.2");
    ASSERT_TRUE(student.login().ok());
    ASSERT_TRUE(student.start().ok());

    cv_test::TempDir work("ope2e");
    cv_test::TempDir runtime("ope2erun");
    cv_test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path());
    auto transport = std::make_shared<StudentTransport>(student.address());
    cv_op::CapabilityConfig cfg;
    cfg.role = cv_op::kRoleAnswer;
    cfg.workRoot = work.path() + "/work/op";
    cfg.vdiskRoot = cfg.workRoot + "/vdisk";
    cfg.downloadHosts = {"127.0.0.1"};
    cfg.pluginUrl = "http://127.0.0.1:" + std::to_string(rig.port()) + "/web_wps";
    cfg.answerUploadUrl = "/api/mivo/student/op/ques/upload";
    cfg.transport = transport;
    auto driver = std::make_shared<optest::FakeDriver>(std::vector<int32_t>{21, 22, 23});
    cv_op::Capability engine(cfg);
    engine.registerDriver(driver);

    cv_op::OpHttpRequest open;
    open.method = "POST";
    open.path = "session";
    open.body = Json{{"sid", student.code()},
                     {"mode", "answer"},
                     {"questionType", 21},
                     {"questionId", kOpQuestion},
                     {"material", {{"url", rig.sim().url() + "/materials/office-task.docx"}}},
                     {"answer", {{"ruleString", "rule"}}},
                     {"auth",
                      {{"body",
                        {{"serviceId", student.serviceId()}, {"studentCode", student.code()}, {"token", student.token()}}}}}}
                    .dump();
    const Json opened = Json::parse(engine.dispatch(open).body);
    ASSERT_EQ(opened["code"], "0") << opened.dump();
    auto session = engine.findSession(student.code());
    ASSERT_TRUE(session);
    ASSERT_TRUE(optest::waitFor([&] { return driver->openCount() == 1; }, 20000));
    engine.notify(student.code(), "open-finished", Json::object());
    ASSERT_TRUE(optest::waitFor([&] { return optest::stateOf(session) == cv_op::kStateReady; }));

    std::string answerDir;
    {
        std::lock_guard<std::mutex> g(session->lock);
        answerDir = cv_op::roleDir(cfg.workRoot, session->sid, session->runId, "answer");
    }
    const std::string saved = "the student's saved document";
    ASSERT_TRUE(cv_op::fs::writeFile(answerDir + "/" + student.code() + "_21_" + kOpQuestion + ".docx", saved));
    engine.notify(student.code(), "answer-saved", Json{{"result", {{"score", 25}}}});
    Json asset;
    ASSERT_TRUE(optest::waitFor(
        [&] {
            std::lock_guard<std::mutex> g(session->lock);
            auto it = session->assets.find("answer");
            if (it == session->assets.end()) return false;
            asset = it->second;
            return true;
        },
        20000));
    ASSERT_EQ(asset["uploadState"], "ok") << asset.dump();
    {
        std::lock_guard<std::mutex> g(transport->mu);
        EXPECT_EQ(transport->fields, (std::map<std::string, std::string>{{"description", ""},
                                                                           {"questionId", kOpQuestion},
                                                                           {"questionType", "21"},
                                                                           {"serviceId", student.serviceId()},
                                                                           {"studentCode", student.code()},
                                                                           {"token", student.token()}}));
    }
    const std::string url = asset["url"];
    const std::string savedAs = student.code() + "_21_" + kOpQuestion + ".docx_enz";
    EXPECT_NE(url.find(savedAs), std::string::npos) << url;

    // The stored file is the encrypted document: it opens with the document key.
    const std::string stored = rig.appRoot() + "/static/urlfile/" + kService + "/" + savedAs;
    std::string bytes;
    if (!cv_common::CvFile::readFile(stored, bytes)) {
        httplib::Client c("127.0.0.1", rig.port());
        c.set_interface(student.address());
        auto got = c.Get(("/urlfile/" + kService + "/" + savedAs + "?serviceId=" + kService + "&studentCode=" +
                          student.code() + "&token=" + student.token())
                             .c_str());
        ASSERT_TRUE(got && got->status == 200) << (got ? got->body : "no reply");
        bytes = got->body;
    }
    const std::string copy = work.path() + "/stored_enz", plain = work.path() + "/stored.docx";
    ASSERT_TRUE(cv_common::CvFile::writeFile(copy, bytes));
    cv_common::KeyStore::instance().init();
    ASSERT_TRUE(cv_common::CvEncrypt::decryptFile(copy, plain, cv_common::KeyStore::instance().documentKey()));
    std::string decrypted;
    ASSERT_TRUE(cv_common::CvFile::readFile(plain, decrypted));
    EXPECT_EQ(decrypted, saved);
}

// An office question authored in the console: the office suite installed under the console's
// data root, the relay program started by the console's add-in SDK, the add-in's saves played by
// the relay's reactions (the file written at the action's "filePath", then the message).
TEST_F(OpConsoleE2E, AnOfficeQuestionIsAuthoredThroughTheRelay) {
    cv_test::ScopedEnv root("LOCALAPPDATA", rig.dataRoot());
    struct RelayEnd {
        ~RelayEnd() { cv_wpssdk::killProcess("wpscloudsvr"); }
    } relayEnd;
    const std::string vdisk = rig.appRoot() + "/work/op/vdisk";
    cv_office_host_sim::InstallOptions opt;
    opt.installRoot = rig.dataRoot() + "/Kingsoft Office";
    opt.hostProgram = cv_test::binaryDir() + "/bin/cv_office_host";
    opt.relayProgram = cv_test::binaryDir() + "/bin/wpscloudsvr.exe";
    std::string err;
    ASSERT_TRUE(cv_office_host_sim::installOfficeHost(opt, &err)) << err;
    const Json control = {
        {"reactions",
         {{"EditMaterial",
           Json::array({{{"msgName", "OpenFileFinished"}},
                        {{"msgName", "SaveAnswer"},
                         {"writeFile", {{"path", vdisk + "/wps/resource/figure.txt"}, {"content", "a resource"}}}},
                        {{"msgName", "UploadMaterial"},
                         {"msgData", Json::object()},
                         {"writeFile", {{"pathParam", "filePath"}, {"content", "material as edited"}}}}})},
          {"EditAnswer",
           Json::array({{{"msgName", "OpenFileFinished"}},
                        {{"msgName", "UploadStd"},
                         {"msgData", Json::object()},
                         {"writeFile", {{"pathParam", "filePath"}, {"content", "stddoc as edited"}}}}})}}}};
    const std::string controlFile = rig.dataRoot() + "/relay-control.json";
    ASSERT_TRUE(cv_common::CvFile::writeFile(controlFile, control.dump()));
    ASSERT_TRUE(cv_office_host_sim::setRegistryString(
        "HKEY_CLASSES_ROOT", "ksoWPSCloudSvr\\shell\\open\\command", "",
        "\"" + opt.installRoot + "/office6/wpscloudsvr.exe\" --control \"" + controlFile + "\" \"%1\"", &err))
        << err;

    cv_test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", rig.dataRoot() + "/xdg-runtime");
    auto mapped = [] {
        std::string target;
        return cv_op::vdisk::queryTarget("X", &target) ? target : std::string();
    };
    httplib::Client sim("127.0.0.1", std::stoi(rig.sim().url().substr(rig.sim().url().rfind(':') + 1)));
    auto material = sim.Get("/materials/office-task.docx");
    ASSERT_TRUE(material && material->status == 200);
    cv_common::KeyStore::instance().init();
    // The plain text of a document the console uploaded (encrypted) to the simulator.
    auto uploaded = [&](const Json& asset) {
        const std::string url = asset.value("url", std::string());
        const size_t at = url.find("/uploads/");
        if (at == std::string::npos) return std::string("<no upload url: ") + asset.dump() + ">";
        auto got = sim.Get(url.substr(at).c_str());
        if (!got || got->status != 200) return std::string("<not served>");
        const std::string enc = rig.dataRoot() + "/upload.enz", plain = rig.dataRoot() + "/upload.plain";
        std::string text;
        if (!cv_common::CvFile::writeFile(enc, got->body) ||
            !cv_common::CvEncrypt::decryptFile(enc, plain, cv_common::KeyStore::instance().documentKey()) ||
            !cv_common::CvFile::readFile(plain, text))
            return std::string("<undecryptable>");
        return text;
    };
    auto statusOf = [&](const std::string& sid) { return rig.get(setques("ques/status") + "&sid=" + sid).data(); };
    auto waitAsset = [&](const std::string& sid, const std::string& role, Json* status) {
        return optest::waitFor(
            [&] {
                *status = statusOf(sid);
                for (const Json& a : status->value("assets", Json::array()))
                    if (a.value("role", "") == role && a.value("uploadState", "") == "ok") return true;
                return false;
            },
            20000);
    };
    auto assetOf = [](const Json& status, const std::string& role) {
        for (const Json& a : status.value("assets", Json::array()))
            if (a.value("role", "") == role) return a;
        return Json();
    };

    // The material: downloaded from the simulator, edited, saved and uploaded with the resources.
    Reply r = rig.post(setques("ques/open"), Json{{"sid", "T-doc-1"},
                                                  {"mode", "edit_material"},
                                                  {"questionType", 21},
                                                  {"questionId", kOpQuestion},
                                                  {"questionName", "Report"},
                                                  {"content", "text"},
                                                  {"materialUrl", rig.sim().url() + "/materials/office-task.docx"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    Json status;
    ASSERT_TRUE(waitAsset("T-doc-1", "material", &status)) << status.dump() << "\n" << rig.systemLog();
    EXPECT_EQ(status.value("state", ""), "ready") << status.dump();
    EXPECT_EQ(uploaded(assetOf(status, "material")), "material as edited");
    ASSERT_TRUE(waitAsset("T-doc-1", "resource", &status)) << status.dump();
    EXPECT_EQ(mapped(), vdisk + "/wps");
    // What the add-in was given: the simulator's material in the work area (since overwritten).
    EXPECT_TRUE(rig.waitForSystemLog("[wps_driver] backcopy event=material-saved src=" + vdisk + "/material/" +
                                         kOpQuestion + "_Report_1.docx",
                                     cv_test::kHangGuardMs));

    // The user quits the office suite: the session closes, drive and client are released.
    httplib::Client relay("127.0.0.1", rig.relayPort());
    auto emitted = relay.Post("/__sim/emit",
                              Json{{"name", "ZozEdedazu"}, {"app", "wps"}, {"msgName", "QuitWps"}}.dump(),
                              "application/json");
    ASSERT_TRUE(emitted && emitted->status == 200);
    ASSERT_TRUE(optest::waitFor([&] { return statusOf("T-doc-1").value("state", "") == "closed"; }, 20000))
        << statusOf("T-doc-1").dump();
    EXPECT_TRUE(optest::waitFor([&] { return mapped().empty(); }, 10000)) << mapped();
    // A released client no longer polls the relay for messages.
    auto lastPoll = [&] {
        int64_t last = 0;
        auto j = relay.Post("/__sim/journal", "{}", "application/json");
        if (!j) return int64_t(-1);
        for (const Json& q : Json::parse(j->body, nullptr, false).value("requests", Json::array()))
            if (q.value("path", "") == "/askwebnotify") last = std::max(last, q.value("seq", int64_t(0)));
        return last;
    };
    const int64_t polled = lastPoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(lastPoll(), polled);

    // The standard document: opened, saved by the add-in, copied back and uploaded.
    r = rig.post(setques("ques/open"), Json{{"sid", "T-doc-2"},
                                            {"mode", "edit_stddoc"},
                                            {"questionType", 21},
                                            {"questionId", kOpQuestion},
                                            {"questionName", "Report"},
                                            {"content", "text"},
                                            {"materialUrl", rig.sim().url() + "/materials/office-task.docx"},
                                            {"stddocUrl", rig.sim().url() + "/materials/office-task.docx"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(waitAsset("T-doc-2", "stddoc", &status)) << status.dump() << "\n" << rig.systemLog();
    EXPECT_EQ(uploaded(assetOf(status, "stddoc")), "stddoc as edited");
    EXPECT_TRUE(rig.waitForSystemLog("[wps_driver] backcopy event=stddoc-saved src=" + vdisk + "/stddoc/" +
                                         kOpQuestion + "_Report_2.docx",
                                     cv_test::kHangGuardMs));
}

} // namespace

// The office driver's small rules: path texts, answer names, SDK result reading, the client
// listing, the session lookup, the environment check and the slots without a host.
#include "op/driver/wps_driver.h"
#include "op/driver/wps_files.h"
#include "op/wpssdk/wps_sdk.h"
#include "tests/op/wpsdriver/wps_driver_test_support.h"
#include "tools/office-host-sim/host_install.h"

#include <gtest/gtest.h>

using cv_op::WpsDriver;
using nlohmann::json;
using wpsdriver_test::OwnRoot;

namespace {

std::shared_ptr<WpsDriver> makeDriver(bool author = false) {
    cv_op::WpsDriverSettings s;
    s.vdiskRoot = "/nonexistent/vdisk";
    s.authorRole = author;
    s.maxSessions = 3;
    return std::dynamic_pointer_cast<WpsDriver>(cv_op::makeWpsDriver(s));
}

void addSession(WpsDriver& d, int32_t slot, const std::string& sid) {
    auto impl = d.impl();
    std::lock_guard<std::mutex> g(impl->mutex);
    WpsDriver::ClientSession s;
    s.sid = sid;
    impl->clients[slot] = s;
    impl->slotBySid[sid] = slot;
}

} // namespace

TEST(WpsDriverTables, PathTextsSplitAtEitherSeparatorAndJoinWithSlash) {
    struct Row {
        std::string path, name, parent, ext;
    } rows[] = {
        {"C:\\a\\b.docx", "b.docx", "C:\\a", ".docx"},
        {"/w/m/q1_x_1.xlsx", "q1_x_1.xlsx", "/w/m", ".xlsx"},
        {"a/b\\c.tar.gz", "c.tar.gz", "a/b", ".gz"},
        {"bare.docx", "bare.docx", ".", ".docx"},
        {"/w/v1.2/noext", "noext", "/w/v1.2", ""},
        {"C:\\dir.d\\file", "file", "C:\\dir.d", ""},
        {"", "", ".", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(cv_op::fileNameOf(r.path), r.name) << r.path;
        EXPECT_EQ(cv_op::parentDirOf(r.path), r.parent) << r.path;
        EXPECT_EQ(cv_op::extensionOf(r.path), r.ext) << r.path;
    }
    EXPECT_EQ(cv_op::joinPath("/w", "material"), "/w/material");
    EXPECT_EQ(cv_op::joinPath("/w/", "material"), "/w/material");
    EXPECT_EQ(cv_op::joinPath("C:\\w\\", "m"), "C:\\w\\m");
    EXPECT_EQ(cv_op::joinPath("", "m"), "m");
    EXPECT_EQ(cv_op::joinPath("/w", ""), "/w");
}

TEST(WpsDriverTables, AnswerNamesTakeTheSidBeforeItsFirstUnderscore) {
    EXPECT_EQ(WpsDriver::makeAnswerName("s_42", 21, "q7", ".docx"), "s_21_q7.docx");
    EXPECT_EQ(WpsDriver::makeAnswerName("S01_abc_x", 22, "Q9", ".xlsx"), "S01_22_Q9.xlsx");
    EXPECT_EQ(WpsDriver::makeAnswerName("abc", 21, "q7", ".docx"), "abc_21_q7.docx");
    EXPECT_EQ(WpsDriver::makeAnswerName("_abc", 21, "Q9", ".docx"), "unknown_21_Q9.docx");
    EXPECT_EQ(WpsDriver::makeAnswerName("", 23, "Q9", ""), "unknown_23_Q9");
}

TEST(WpsDriverTables, SdkResultsReadTheirCodeAndMessageAsText) {
    const struct {
        json result;
        std::string code, msg;
    } rows[] = {
        {json{{"code", "0"}, {"msg", "ok"}}, "0", "ok"},
        {json{{"code", 0}}, "0", ""},
        {json{{"code", 7}, {"msg", {{"a", 1}}}}, "7", R"({"a":1})"},
        {json{{"code", "00"}}, "00", ""},
        {json{{"code", true}}, "1", ""},
        {json{{"code", 0.0}}, "1", ""},
        {json{{"msg", "no code"}}, "1", "no code"},
        {json::array({1}), "1", ""},
        {json("0"), "1", ""},
        {json(), "1", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(cv_op::resultCode(r.result), r.code) << r.result.dump();
        EXPECT_EQ(cv_op::resultMessage(r.result), r.msg) << r.result.dump();
    }
}

TEST(WpsDriverTables, ClientListingsYieldTheDigitOnlyKeys) {
    std::set<int32_t> slots{99};
    EXPECT_TRUE(WpsDriver::parseClientListing(json{{"code", "0"}, {"data", {{"1", {}}, {"3", {}}, {"x1", {}}}}}, &slots));
    EXPECT_EQ(slots, (std::set<int32_t>{1, 3}));
    // The SDK's own success answer: the bare client object.
    EXPECT_TRUE(WpsDriver::parseClientListing(json{{"2", {{"clientId", 2}}}, {"15", json::object()}}, &slots));
    EXPECT_EQ(slots, (std::set<int32_t>{2, 15}));
    EXPECT_TRUE(WpsDriver::parseClientListing(json{{"code", "0"}, {"4", 1}, {"msg", "ok"}}, &slots));
    EXPECT_EQ(slots, (std::set<int32_t>{4}));
    EXPECT_TRUE(WpsDriver::parseClientListing(json::object(), &slots));
    EXPECT_TRUE(slots.empty());
    for (const json& bad : {json{{"code", "1"}, {"msg", "Server not started"}, {"data", json::object()}},
                            json{{"code", 0}, {"data", json::array()}}, json{{"code", "0"}, {"data", "1"}},
                            json::array(), json()}) {
        slots = {5};
        EXPECT_FALSE(WpsDriver::parseClientListing(bad, &slots)) << bad.dump();
        EXPECT_TRUE(slots.empty());
    }
}

TEST(WpsDriverTables, FindClientFallsBackToTheCurrentThenTheOnlySession) {
    auto d = makeDriver();
    int32_t slot = 0;
    WpsDriver::ClientSession s;
    EXPECT_FALSE(d->findClient("", &slot, &s));
    addSession(*d, 4, "a");
    EXPECT_TRUE(d->findClient("", &slot, &s));
    EXPECT_EQ(slot, 4);
    EXPECT_EQ(s.sid, "a");
    EXPECT_TRUE(d->findClient("unknown", &slot, nullptr));
    EXPECT_EQ(slot, 4);
    addSession(*d, 2, "b");
    EXPECT_FALSE(d->findClient("", &slot, &s));   // two sessions, none current
    EXPECT_TRUE(d->findClient("b", &slot, &s));
    EXPECT_EQ(slot, 2);
    d->impl()->currentSid = "a";
    EXPECT_TRUE(d->findClient("", &slot, &s));
    EXPECT_EQ(s.sid, "a");
    d->impl()->currentSid = "gone";   // a current sid without a session finds nothing
    EXPECT_FALSE(d->findClient("", nullptr, nullptr));
    d->impl()->currentSid = "a";
    d->removeClient(4);
    EXPECT_TRUE(d->impl()->currentSid.empty());
    EXPECT_EQ(d->impl()->slotBySid.count("a"), 0u);
    EXPECT_TRUE(d->findClient("", &slot, &s));
    EXPECT_EQ(s.sid, "b");
}

TEST(WpsDriverTables, DescribeSaveAndTheSlotsWithoutARelay) {
    OwnRoot root;
    auto author = makeDriver(true);
    auto answer = makeDriver(false);
    EXPECT_EQ(author->describe().name, "wps");
    EXPECT_EQ(author->describe().questionTypes, (std::vector<int32_t>{21, 22, 23}));
    EXPECT_EQ(author->describe().modes, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(answer->describe().modes, (std::vector<int32_t>{3}));
    EXPECT_EQ(answer->describe().maxSessions, 3);

    cv_op::OpResult saved;
    int calls = 0;
    answer->save(cv_op::SaveRequest{}, [&](cv_op::OpResult r) {
        saved = r;
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.msgKey, "apiOpSaveTimeout");
    EXPECT_EQ(saved.detail, "host_cannot_trigger_save");

    std::string reason;
    EXPECT_FALSE(answer->isAlive("never", &reason));
    EXPECT_EQ(reason, "no_session");
    // A session whose relay is not running: the listing fails, which never marks it dead.
    addSession(*answer, 1, "s1");
    reason.clear();
    EXPECT_TRUE(answer->isAlive("s1", &reason));
    EXPECT_EQ(reason, "probe_failed");
    bool open = true;
    EXPECT_TRUE(answer->documentState("s1", &open));
    EXPECT_FALSE(open);
    EXPECT_FALSE(answer->emitAction("s1", "ShowMsg", {{"msg", "x"}}));   // no client in the SDK
    EXPECT_FALSE(answer->emitAction("other", "ShowMsg", {{"msg", "x"}}));
}

TEST(WpsDriverTables, TheEnvironmentIsReadyOnceTheSuiteIsInstalled) {
    OwnRoot root;
    auto d = makeDriver();
    std::string reason;
    EXPECT_FALSE(d->checkEnvironment(&reason));
    EXPECT_EQ(reason, "wps_not_installed");
    EXPECT_FALSE(d->checkEnvironment(nullptr));

    cv_office_host_sim::InstallOptions opt;
    opt.installRoot = root.file("Kingsoft Office");
    opt.hostProgram = wpsdriver_test::binProgram("cv_office_host");
    opt.relayProgram = wpsdriver_test::binProgram("wpscloudsvr.exe");
    std::string err;
    ASSERT_TRUE(cv_office_host_sim::installOfficeHost(opt, &err)) << err;
    reason = "stale";
    EXPECT_TRUE(d->checkEnvironment(&reason));
    EXPECT_TRUE(d->checkEnvironment(nullptr));
}

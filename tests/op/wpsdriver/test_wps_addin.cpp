// The office add-in's messages as driver events, the copy of a saved document back into the
// session's folders, and the refusals of a local assessment, on a driver whose session is set up
// by hand (no relay: the SDK's listing fails).
#include "op/driver/wps_driver.h"
#include "op/driver/wps_files.h"
#include "op/session/op_fs.h"
#include "tests/op/wpsdriver/wps_driver_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using cv_op::WpsDriver;
using nlohmann::json;

namespace {

struct Seen {
    std::string sid, event;
    json payload;
};

class AddinFixture : public ::testing::Test {
public:
    AddinFixture() : dir_("wpsaddin") {
        cv_op::WpsDriverSettings s;
        s.vdiskRoot = dir_.file("vdisk");
        driver_ = std::dynamic_pointer_cast<WpsDriver>(cv_op::makeWpsDriver(s));
        driver_->setEventHandler([this](const std::string& sid, const std::string& event, const json& payload) {
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back({sid, event, payload});
        });
    }
    // The session of an open in `mode` under slot 1.
    void addSession(int32_t mode, int32_t slot = 1, const std::string& sid = "S01_abc") {
        auto impl = driver_->impl();
        std::lock_guard<std::mutex> g(impl->mutex);
        WpsDriver::ClientSession s;
        s.sid = sid;
        s.questionId = "Q9";
        s.questionType = 21;
        s.mode = mode;
        s.sessionDir = dir_.file("session");
        s.vdiskRoot = dir_.file("vdisk");
        s.safeName = "Name1";
        s.materialName = "Q9_Name1_1.docx";
        s.stddocName = "Q9_Name1_2.docx";
        s.answerName = mode == 3 ? "S01_21_Q9.docx" : "";
        s.baseParams = {{"questionId", "Q9"}, {"questionType", 21}};
        impl->clients[slot] = s;
        impl->slotBySid[sid] = slot;
        impl->currentSid = sid;
    }
    WpsDriver::ClientSession session(int32_t slot = 1) {
        auto impl = driver_->impl();
        std::lock_guard<std::mutex> g(impl->mutex);
        return impl->clients[slot];
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    void clearSeen() {
        std::lock_guard<std::mutex> g(mu_);
        seen_.clear();
    }
    void message(const std::string& name, const json& data, int32_t slot = 1) {
        WpsDriver::onAddinMessage(driver_->impl(), slot, {{"msgName", name}, {"msgData", data}});
    }

    wpsdriver_test::DriverLog log_;
    cv_test::TempDir dir_;
    std::shared_ptr<WpsDriver> driver_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

using WpsAddinMessages = AddinFixture;

} // namespace

TEST_F(WpsAddinMessages, EachMessageOfTheTableBecomesItsEventThroughEitherEntry) {
    const std::pair<const char*, const char*> rows[] = {
        {"OpenFileFinished", "open-finished"},
        {"UploadMaterial", "material-saved"},
        {"SaveResource", "resource-saved"},
        {"SaveMaterial", "resource-saved"},
        {"UploadStd", "stddoc-saved"},
        {"AddResource", "resource-open"},
        {"AddMaterial", "resource-open"},
        {"ShowResource", "resource-open"},
        {"ShowMaterial", "resource-open"},
        {"QuestionAnswer", "answer-saved"},
        {"QuitQuestionAnswer", "answer-quit"},
        {"QuitEditAnswer", "edit-closed"},
        {"InitAnswerFile", "answer-file-reset"},
        {"InitAnswerFileAndRuleItems", "answer-file-reset-rule-items"},
        {"QuitWps", "user-closed"},
    };
    // Test mode: no back-copy, so each message gives exactly its own event.
    addSession(2);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(cv_op::addinEventName(row.first), row.second);
        EXPECT_TRUE(cv_op::isKnownAddinMessage(row.first));
        clearSeen();
        message(row.first, {{"k", 1}});
        cv_op::AddinMessage viaSlot;
        viaSlot.clientIndex = 1;
        viaSlot.msgName = row.first;
        viaSlot.msgData = {{"k", 1}};
        driver_->onNotification(viaSlot);
        const auto got = seen();
        ASSERT_EQ(got.size(), 2u);
        for (const Seen& s : got) {
            EXPECT_EQ(s.sid, "S01_abc");
            EXPECT_EQ(s.event, row.second);
            EXPECT_EQ(s.payload, json({{"k", 1}}));
        }
    }
    // Exact, case-sensitive names.
    EXPECT_EQ(cv_op::addinEventName("openfilefinished"), "");
    EXPECT_EQ(cv_op::addinEventName("QuitWps "), "");
    EXPECT_TRUE(cv_op::isKnownAddinMessage("SaveAnswer"));
    EXPECT_TRUE(cv_op::isKnownAddinMessage("QuestionTest"));
    EXPECT_FALSE(cv_op::isKnownAddinMessage("Bogus"));
    // No handler installed: nothing called, nothing fails.
    driver_->setEventHandler(nullptr);
    clearSeen();
    message("QuitWps", json());
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(session().userClosed);
}

TEST_F(WpsAddinMessages, MessagesWithoutEventNameOrSessionAreLoggedAndDropped) {
    addSession(3);
    log_.mark();
    message("SaveAnswer", {{"a", "é"}});
    message("QuestionTest", json());
    message("Bogus", "text");
    WpsDriver::onAddinMessage(driver_->impl(), 1, {{"msgName", 7}});
    WpsDriver::onAddinMessage(driver_->impl(), 1, json::array({"QuitWps"}));
    message("QuitWps", json(), 5);
    EXPECT_TRUE(seen().empty());
    EXPECT_FALSE(session().userClosed);
    const std::string log = log_.text();
    EXPECT_EQ(wpsdriver_test::countOf(
                  log, R"(wps driver: addin msg index=1 name=SaveAnswer payload={"a":"é"} (known, not wired yet))"), 1)
        << log;
    EXPECT_EQ(wpsdriver_test::countOf(log, "wps driver: addin msg index=1 name=QuestionTest payload=null (known, not wired yet)"), 1);
    EXPECT_EQ(wpsdriver_test::countOf(log, R"(wps driver: addin msg index=1 name=Bogus payload="text" (unknown, ignored))"), 1);
    EXPECT_EQ(wpsdriver_test::countOf(log, R"(wps driver: addin msg without msgName index=1 raw={"msgName":7})"), 1);
    EXPECT_EQ(wpsdriver_test::countOf(log, R"(wps driver: addin msg without msgName index=1 raw=["QuitWps"])"), 1);
    EXPECT_EQ(wpsdriver_test::countOf(log, "wps driver: addin msg dropped (no client mapping) index=5 name=QuitWps"), 1);

    // Slot 9 drops the same messages without a line.
    log_.mark();
    for (const char* name : {"SaveAnswer", "Bogus", "", "QuitWps"}) {
        cv_op::AddinMessage m;
        m.clientIndex = std::string(name) == "QuitWps" ? 5 : 1;
        m.msgName = name;
        driver_->onNotification(m);
    }
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(log_.text().find("addin msg"), std::string::npos) << log_.text();
}

TEST_F(WpsAddinMessages, DataTextHoldingAnObjectIsReadAndTheResultKept) {
    addSession(2);
    const struct {
        json data;
        json payload, lastResult;
    } rows[] = {
        {R"({"result":{"score":3},"x":1})", json{{"result", {{"score", 3}}}, {"x", 1}}, json{{"score", 3}}},
        {"{not json", "{not json", "{not json"},
        {" {\"result\":1}", " {\"result\":1}", " {\"result\":1}"},
        {json{{"items", json::array({1})}}, json{{"items", json::array({1})}}, json{{"items", json::array({1})}}},
        {json(), json(), json()},
        // Nested deeper than the bounded parser admits: kept as the text.
        {std::string(100, '{'), std::string(100, '{'), std::string(100, '{')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data.dump());
        clearSeen();
        message("QuestionAnswer", row.data);
        const auto got = seen();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].event, "answer-saved");
        EXPECT_EQ(got[0].payload, row.payload);
        EXPECT_EQ(session().lastResult, row.lastResult);
    }
    // A message without data reaches the handler with null.
    clearSeen();
    WpsDriver::onAddinMessage(driver_->impl(), 1, {{"msgName", "UploadStd"}});
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_TRUE(seen()[0].payload.is_null());
}

TEST_F(WpsAddinMessages, FlagsOnlyMoveTowardsTheEndOfTheSession) {
    struct Flags {
        bool openFinished, answerReceived, userClosed, documentOpen, documentClosed;
    };
    const struct {
        std::vector<const char*> messages;
        Flags flags;
    } rows[] = {
        {{}, {false, false, false, false, false}},
        {{"OpenFileFinished"}, {true, false, false, true, false}},
        {{"QuestionAnswer"}, {false, true, false, true, false}},
        {{"OpenFileFinished", "QuitQuestionAnswer"}, {true, true, false, false, true}},
        {{"QuitQuestionAnswer", "OpenFileFinished"}, {true, true, false, false, true}},
        {{"QuitQuestionAnswer", "QuestionAnswer"}, {false, true, false, false, true}},
        {{"OpenFileFinished", "QuitWps"}, {true, false, true, false, true}},
        {{"QuitWps", "OpenFileFinished"}, {true, false, true, false, true}},
        {{"OpenFileFinished", "UploadMaterial", "QuitEditAnswer", "InitAnswerFile"}, {true, false, false, true, false}},
    };
    for (const auto& row : rows) {
        std::string trace;
        for (const char* m : row.messages) trace += std::string(m) + " ";
        SCOPED_TRACE(trace);
        addSession(2);
        for (const char* m : row.messages) message(m, {{"result", {{"n", 1}}}});
        const WpsDriver::ClientSession s = session();
        EXPECT_EQ(s.openFinished, row.flags.openFinished);
        EXPECT_EQ(s.answerReceived, row.flags.answerReceived);
        EXPECT_EQ(s.userClosed, row.flags.userClosed);
        EXPECT_EQ(s.documentOpen, row.flags.documentOpen);
        EXPECT_EQ(s.documentClosed, row.flags.documentClosed);
        EXPECT_FALSE(s.ending);
        EXPECT_EQ(s.lastResult, row.flags.answerReceived ? json({{"n", 1}}) : json());
    }
}

TEST_F(WpsAddinMessages, MessagesArrivingWhileTheDriverGoesAreDropped) {
    addSession(3);
    std::weak_ptr<WpsDriver::Impl> weak = driver_->impl();
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // The SDK callback's own way in: the state only while it still exists.
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop) {
                if (auto impl = weak.lock()) {
                    WpsDriver::onAddinMessage(impl, 1, {{"msgName", "OpenFileFinished"}, {"msgData", "{\"a\":1}"}});
                    ++delivered;
                }
            }
        });
    }
    ASSERT_TRUE(wpsdriver_test::waitUntil([&] { return delivered > 50; }, cv_test::kHangGuardMs));
    driver_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_TRUE(weak.expired());
}

namespace {

// Sets a file's modification time to `secondsAgo` before `base` (now when 0), on a whole second
// when a base is given.
void ageFile(const std::string& path, int secondsAgo, time_t base = 0) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    if (base) {
        times[0].tv_sec = base;
        times[0].tv_nsec = 0;
    }
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class WpsBackcopy : public AddinFixture {
public:
    WpsDriver::BackcopyRequest request(int32_t mode) const {
        WpsDriver::BackcopyRequest r;
        r.sessionDir = dir_.file("session");
        r.vdiskRoot = dir_.file("vdisk");
        r.questionId = "Q9";
        r.safeName = "Name1";
        r.materialName = "Q9_Name1_1.docx";
        r.stddocName = "Q9_Name1_2.docx";
        r.answerName = mode == 3 ? "S01_21_Q9.docx" : "";
        r.mode = mode;
        return r;
    }
    void put(const std::string& rel, const std::string& content, int secondsAgo) {
        ASSERT_TRUE(cv_test::writeFile(dir_.file(rel), content));
        ageFile(dir_.file(rel), secondsAgo, base_);
    }
    // The files under the session folder as relative name -> content.
    std::map<std::string, std::string> sessionFiles() {
        std::map<std::string, std::string> out;
        for (const char* role : {"material", "stddoc", "answer"}) {
            std::vector<std::string> names;
            cv_common::CvFile::listDir(dir_.file(std::string("session/") + role), names);
            for (const std::string& n : names)
                out[std::string(role) + "/" + n] = cv_test::readFile(dir_.file(std::string("session/") + role + "/" + n));
        }
        return out;
    }
    time_t base_ = ::time(nullptr);
};

} // namespace

TEST_F(WpsBackcopy, TheSavedDocumentIsFoundAndCopiedIntoEachRolesFolder) {
    struct Row {
        const char* what;
        std::function<void(WpsBackcopy&)> setup;
        int32_t mode;
        std::string event;
        std::function<json(WpsBackcopy&)> data;
        std::function<void(WpsDriver::BackcopyRequest&)> tweak;
        std::map<std::string, std::string> files;
        std::vector<std::pair<std::string, std::string>> missing;  // role, err
    };
    const auto none = [](WpsBackcopy&) { return json::object(); };
    const auto same = [](WpsDriver::BackcopyRequest&) {};
    const auto common = [](WpsBackcopy& t) {
        t.put("vdisk/material/Q9_Name1_1.docx", "by prefix, older", 60);
        t.put("vdisk/material/Q9_b.docx", "by prefix, newest", 20);
        t.put("vdisk/material/zz_other.docx", "no prefix, newest of all", 5);
        t.put("outside/elsewhere.docx", "outside", 1);
    };
    const Row rows[] = {
        {"a filePath inside without the prefix", common, 3, "answer-saved",
         [](WpsBackcopy& t) { return json{{"filePath", t.dir_.file("vdisk/material/zz_other.docx")}}; }, same,
         {{"answer/S01_21_Q9.docx", "no prefix, newest of all"}}, {}},
        {"a filePath outside", common, 3, "answer-saved",
         [](WpsBackcopy& t) { return json{{"filePath", t.dir_.file("outside/elsewhere.docx")}}; }, same,
         {{"answer/S01_21_Q9.docx", "by prefix, newest"}}, {}},
        {"a filePath climbing out through ..", common, 3, "answer-saved",
         [](WpsBackcopy& t) { return json{{"filePath", t.dir_.file("vdisk/material/../../outside/elsewhere.docx")}}; },
         same, {{"answer/S01_21_Q9.docx", "by prefix, newest"}}, {}},
        {"a filePath ending in ..", common, 3, "answer-saved",
         [](WpsBackcopy& t) { return json{{"filePath", t.dir_.file("vdisk/material/..")}}; }, same,
         {{"answer/S01_21_Q9.docx", "by prefix, newest"}}, {}},
        {"a link pointing out, named and newest",
         [common](WpsBackcopy& t) {
             common(t);
             ASSERT_EQ(::symlink(t.dir_.file("outside/elsewhere.docx").c_str(),
                                 t.dir_.file("vdisk/material/Q9_link.docx").c_str()),
                       0);
         },
         3, "answer-quit",
         [](WpsBackcopy& t) { return json{{"filePath", t.dir_.file("vdisk/material/Q9_link.docx")}}; }, same,
         {{"answer/S01_21_Q9.docx", "by prefix, newest"}}, {}},
        {"newest by prefix, material in an author mode", common, 0, "material-saved", none, same,
         {{"material/Q9_Name1_1.docx", "by prefix, newest"}}, {}},
        {"material in the answer mode goes to both roles", common, 3, "material-saved", none, same,
         {{"material/Q9_Name1_1.docx", "by prefix, newest"}, {"answer/S01_21_Q9.docx", "by prefix, newest"}}, {}},
        {"the answer name's stem when no name has the prefix",
         [](WpsBackcopy& t) {
             t.put("vdisk/material/S01_21_Q9 (2).docx", "stem", 30);
             t.put("vdisk/material/recent.docx", "newest", 2);
         },
         3, "answer-saved", none, same, {{"answer/S01_21_Q9.docx", "stem"}}, {}},
        {"any newest file as the last resort",
         [](WpsBackcopy& t) {
             t.put("vdisk/material/a.docx", "old", 30);
             t.put("vdisk/material/b.docx", "newest", 2);
             t.put("vdisk/material/c.docx", "older", 10);
         },
         3, "answer-saved", none, same, {{"answer/S01_21_Q9.docx", "newest"}}, {}},
        {"a tie in whole seconds goes to the first name",
         [](WpsBackcopy& t) {
             t.put("vdisk/stddoc/Q9_b.docx", "second", 7);
             t.put("vdisk/stddoc/Q9_a.docx", "first", 7);
         },
         1, "stddoc-saved", none, same, {{"stddoc/Q9_Name1_2.docx", "first"}}, {}},
        {"no file to scan", [](WpsBackcopy&) {}, 1, "stddoc-saved", none, same, {}, {{"stddoc", ""}}},
        {"author modes have no fallbacks",
         [](WpsBackcopy& t) { t.put("vdisk/material/other.docx", "x", 3); }, 0, "material-saved", none, same, {},
         {{"material", ""}}},
        {"an empty target name", common, 3, "material-saved", none,
         [](WpsDriver::BackcopyRequest& r) { r.answerName.clear(); },
         {{"material/Q9_Name1_1.docx", "by prefix, newest"}}, {{"answer", "empty target name"}}},
        {"unresolved folders", common, 3, "answer-saved", none,
         [](WpsDriver::BackcopyRequest& r) { r.sessionDir.clear(); }, {}, {{"answer", "workDir/vdiskRoot unresolved"}}},
        {"mode test copies nothing", common, 2, "material-saved", none, same, {}, {}},
        {"an answer event outside the answer mode copies nothing", common, 0, "answer-saved", none, same, {}, {}},
        {"other events copy nothing", common, 3, "resource-saved", none, same, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cv_op::fs::removeAll(dir_.file("vdisk"));
        cv_op::fs::removeAll(dir_.file("session"));
        cv_op::fs::removeAll(dir_.file("outside"));
        cv_op::fs::makeDirs(dir_.file("vdisk/material"));
        cv_op::fs::makeDirs(dir_.file("vdisk/stddoc"));
        base_ = ::time(nullptr);
        row.setup(*this);
        WpsDriver::BackcopyRequest r = request(row.mode);
        row.tweak(r);
        std::vector<WpsDriver::ExtraEvent> extra;
        WpsDriver::backcopy(r, row.event, row.data(*this), &extra);
        EXPECT_EQ(sessionFiles(), row.files);
        ASSERT_EQ(extra.size(), row.missing.size());
        for (size_t i = 0; i < extra.size(); ++i) {
            EXPECT_EQ(extra[i].name, "asset-missing");
            const json& p = extra[i].payload;
            EXPECT_EQ(p["role"], row.missing[i].first);
            EXPECT_EQ(p.value("err", std::string()), row.missing[i].second);
            EXPECT_EQ(p.contains("err"), !row.missing[i].second.empty());
            const std::string scanned = row.event == "stddoc-saved" ? "vdisk/stddoc" : "vdisk/material";
            EXPECT_EQ(p["scannedDir"], dir_.file(scanned));
            EXPECT_EQ(p["targetDir"], cv_op::joinPath(r.sessionDir, row.missing[i].first));
            EXPECT_EQ(p["expected"], row.missing[i].first == "stddoc"     ? r.stddocName
                                     : row.missing[i].first == "material" ? r.materialName
                                                                          : r.answerName);
        }
    }
}

TEST_F(WpsBackcopy, MissingFilesReachTheHandlerBeforeTheEventItself) {
    addSession(1);
    message("UploadStd", {{"filePath", "nowhere"}});
    const auto got = seen();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, "asset-missing");
    EXPECT_EQ(got[0].payload, json({{"role", "stddoc"},
                                    {"expected", "Q9_Name1_2.docx"},
                                    {"scannedDir", dir_.file("vdisk/stddoc")},
                                    {"targetDir", dir_.file("session/stddoc")}}));
    EXPECT_EQ(got[1].event, "stddoc-saved");
    EXPECT_EQ(got[1].payload, json({{"filePath", "nowhere"}}));
    EXPECT_NE(log_.text().find("[wps_driver] backcopy missing role=stddoc expected=Q9_Name1_2.docx scannedDir=" +
                               dir_.file("vdisk/stddoc") + " targetDir=" + dir_.file("session/stddoc")),
              std::string::npos);

    // Test mode: the event comes alone and nothing is copied.
    clearSeen();
    addSession(2);
    put("vdisk/material/Q9_Name1_1.docx", "saved", 1);
    message("UploadMaterial", json::object());
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].event, "material-saved");
    EXPECT_TRUE(sessionFiles().empty());
}

TEST_F(WpsBackcopy, AGrowingFileIsCopiedOnceItSettlesAndAnOldOneWithAWarning) {
    const std::string src = dir_.file("vdisk/material/Q9_Name1_1.docx");
    ASSERT_TRUE(cv_test::writeFile(src, "part0;"));
    std::string full = "part0;";
    for (int i = 1; i <= 7; ++i) full += "part" + std::to_string(i) + ";";
    std::thread writer([&] {
        const int fd = ::open(src.c_str(), O_WRONLY | O_APPEND);
        for (int i = 1; i <= 7; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(35));
            const std::string part = "part" + std::to_string(i) + ";";
            (void)!::write(fd, part.data(), part.size());
        }
        ::close(fd);
    });
    std::vector<WpsDriver::ExtraEvent> extra;
    log_.mark();
    WpsDriver::backcopy(request(3), "answer-saved", json::object(), &extra);
    writer.join();
    EXPECT_TRUE(extra.empty());
    EXPECT_EQ(cv_test::readFile(dir_.file("session/answer/S01_21_Q9.docx")), full);
    std::string log = log_.text();
    EXPECT_NE(log.find("[wps_filelock] backcopy begin event=answer-saved src=" + src + " srcStat=size="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[wps_driver] backcopy event=answer-saved src=" + src + " size=" +
                       std::to_string(full.size()) + " dst=" + dir_.file("session/answer/S01_21_Q9.docx") + " ms="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("stale-src"), std::string::npos);

    // A source five seconds old is still copied, with the warning.
    ageFile(src, 5);
    log_.mark();
    WpsDriver::backcopy(request(3), "answer-saved", json::object(), &extra);
    EXPECT_TRUE(extra.empty());
    log = log_.text();
    EXPECT_NE(log.find("[wps_filelock] backcopy stale-src src=" + src + " notifyDeltaMs=5"), std::string::npos) << log;
    EXPECT_NE(log.find("(source unchanged since before the save notice)"), std::string::npos);
    EXPECT_NE(log.find(" dir=[Q9_Name1_1.docx:" + std::to_string(full.size()) + ":"), std::string::npos) << log;
}

TEST_F(WpsBackcopy, ALockedSourceIsReportedMissingWithTheCopysErrorAndProbedOnce) {
    const std::string src = dir_.file("vdisk/stddoc/Q9_Name1_2.docx");
    ASSERT_TRUE(cv_test::writeFile(src, "held"));
    wpsdriver_test::LockHolder holder(src);
    ASSERT_TRUE(holder.locked());
    log_.mark();
    for (int i = 0; i < 2; ++i) {
        std::vector<WpsDriver::ExtraEvent> extra;
        WpsDriver::backcopy(request(1), "stddoc-saved", json::object(), &extra);
        ASSERT_EQ(extra.size(), 1u);
        const std::string err = extra[0].payload.value("err", std::string());
        EXPECT_EQ(err.compare(0, 13, "copy failed: "), 0) << err;
        EXPECT_NE(err.find("source locked"), std::string::npos) << err;
    }
    EXPECT_FALSE(cv_test::fileExists(dir_.file("session/stddoc/Q9_Name1_2.docx")));
    // One probe for the path within 30 seconds: its first sample only once.
    ASSERT_TRUE(wpsdriver_test::waitUntil([&] { return log_.has("readable=0"); }, cv_test::kHangGuardMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log_.count("[wps_filelock] probe t="), 1) << log_.text();
    holder.release();
    ASSERT_TRUE(wpsdriver_test::waitUntil([&] { return log_.has("readable=1"); }, cv_test::kHangGuardMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

using WpsAssess = AddinFixture;

TEST_F(WpsAssess, RefusalsWithoutASendableSession) {
    const auto assess = [&](const json& rule, int32_t type = 0) {
        cv_op::AssessRequest r;
        r.rule = rule;
        r.questionType = type;
        cv_op::OpResult result;
        int calls = 0;
        driver_->assess(r, [&](cv_op::OpResult got) {
            result = got;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.retryable);
        return result.msgKey + " | " + result.detail;
    };
    EXPECT_EQ(assess("rule"), "apiOpSessionNotFound | no open wps session");
    // Two sessions and no current one.
    addSession(3, 1, "S01_abc");
    addSession(3, 2, "S02_abc");
    driver_->impl()->currentSid.clear();
    EXPECT_EQ(assess("rule"), "apiOpSessionNotFound | no open wps session");
    driver_->removeClient(2);
    for (const json& rule : {json(), json(""), json::object(), json::array()})
        EXPECT_EQ(assess(rule), "apiOpRuleMissing | questionRuleString empty") << rule.dump();
    // Not opened yet, closed, and opened but the SDK's listing fails (no relay here).
    EXPECT_EQ(assess("rule"), "apiOpNoAnswerYet | document not open");
    message("OpenFileFinished", json::object());
    EXPECT_EQ(assess("rule"), "apiOpNoAnswerYet | document not open");
    message("QuitQuestionAnswer", json::object());
    EXPECT_EQ(assess(json{{"k", 1}}), "apiOpNoAnswerYet | document not open");
}

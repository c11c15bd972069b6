// The end of an exam accounts for every student's work, on a real console against the simulated
// platform: the finish hands in whoever is still in the exam and delivers the papers before the
// service's files go (a hand-in a moment before, a hundred students, a retest's new score); while
// the platform refuses the papers the finish keeps them in an archive, which the upload worker
// delivers from, across a restart, until the archive is gone; an archive kept for failed
// statistics stays once its papers have left.
#include "tests/support/scripted/scripted_console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

// A named namespace: the test files of this program share translation units.
namespace finish_e2e {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;
namespace fs = std::filesystem;

// The demo roster's platform ids.
const std::map<std::string, std::string> kDemoIds = {
    {"3001", "S2026001"}, {"3002", "S2026002"}, {"3003", "S2026003"}, {"3004", "S2026004"}};

// What the platform holds per student code: the last status and the last record.
struct Held {
    int status = 0;
    Json record;
};

std::map<std::string, Held> heldRecords(ConsoleRig& rig, const std::string& examId,
                                        const std::map<std::string, std::string>& idToCode = kDemoIds) {
    std::map<std::string, Held> out;
    for (const Json& r : rig.sim().control("GET", "/__sim/records").data().value("records", Json::array())) {
        if (r.value("examId", "") != examId) continue;
        const auto code = idToCode.find(r.value("studentId", ""));
        if (code == idToCode.end()) continue;
        Held h;
        h.status = r["status"].is_number() ? r["status"].get<int>() : 0;
        h.record = r["record"];
        out[code->second] = h;
    }
    return out;
}

// Every student of `codes` holds status 2 and a record whose paper is in the store.
::testing::AssertionResult allDelivered(ConsoleRig& rig, const std::string& examId, const std::set<std::string>& codes,
                                        const std::map<std::string, std::string>& idToCode = kDemoIds) {
    const std::map<std::string, Held> held = heldRecords(rig, examId, idToCode);
    for (const std::string& code : codes) {
        const auto it = held.find(code);
        if (it == held.end()) return ::testing::AssertionFailure() << code << " unknown to the platform";
        if (it->second.status != 2) return ::testing::AssertionFailure() << code << " status " << it->second.status;
        if (!it->second.record.is_object()) return ::testing::AssertionFailure() << code << " has no record";
        const std::string paper = it->second.record.value("commitUrl", "");
        if (cv_script::urlStatus(paper) != 200) return ::testing::AssertionFailure() << code << " paper not stored: " << paper;
    }
    return ::testing::AssertionSuccess();
}

bool waitFor(int ms, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

std::string serviceDir(ConsoleRig& rig, const std::string& serviceId) {
    return rig.appRoot() + "/cv_data/users/" + cv_script::kDemoTeacher + "/services/" + serviceId;
}
std::string archiveDir(ConsoleRig& rig, const std::string& serviceId) {
    return rig.appRoot() + "/cv_archive/" + cv_script::kDemoTeacher + "/" + serviceId;
}

Json readJson(const std::string& path) {
    std::ifstream in(path);
    return Json::parse(in, nullptr, false);
}

// The service list's row of the service, and its archived entry (null when absent).
Json listRow(const cv_script::Teacher& teacher, const std::string& serviceId) {
    for (const Json& row : teacher.listServices().data().value("services", Json::array()))
        if (row.value("serviceId", "") == serviceId) return row;
    return Json();
}
Json archivedEntry(const cv_script::Teacher& teacher, const std::string& serviceId) {
    for (const Json& a : teacher.listServices().data().value("archived", Json::array()))
        if (a.value("serviceId", "") == serviceId) return a;
    return Json();
}

// Student calls, failing the test with the reply on refusal.
void sit(cv_script::Student& s) {
    Reply r = s.login();
    ASSERT_TRUE(r.ok()) << s.code() << " login " << r.describe();
    r = s.start();
    ASSERT_TRUE(r.ok()) << s.code() << " start " << r.describe();
}
void answerRight(const cv_script::Student& s) {
    const Reply r = s.call("submit/answer", {{"questionId", "900201"}, {"questionType", 2}, {"answer", "A,C"}});
    ASSERT_TRUE(r.ok()) << s.code() << " answer " << r.describe();
}

size_t faultedAttempts(ConsoleRig& rig, const std::string& path) {
    size_t n = 0;
    for (const Json& e : rig.sim().control("GET", "/__sim/journal?path=" + path).data().value("entries", Json::array()))
        if (e.contains("fault") && !e["fault"].is_null()) ++n;
    return n;
}

// The rig's console with `ini` on the simulator's cloud, its teacher logged in, and a running
// service of exam `id` (the demo document, or `doc`).
void openExam(ConsoleRig& rig, const std::string& ini, const std::string& id, cv_script::Teacher* teacher,
              const Json& doc = Json()) {
    ConsoleRig::Options options;
    options.extraIni = ini;
    CV_SCRIPT_START_OR_SKIP(rig, options);
    ASSERT_TRUE(cv_script::writeSimCloudConfig(rig));
    *teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher->loggedIn());
    ASSERT_TRUE(rig.sim().serveExam(id, doc.is_null() ? cv_script::examDocument(id) : doc));
    const Reply created = teacher->createService(id, 21);
    ASSERT_TRUE(created.ok()) << created.describe();
}

void faultPlatformRecords(ConsoleRig& rig) {
    ASSERT_EQ(rig.sim().control("POST", "/__sim/faults", {{"path", "/examRecord/*"}, {"status", 500}, {"times", 1000000}})
                  .status,
              200);
}

// One student is still in the exam with an answer saved, another hands in a moment before the
// finish: after the finish's reply the platform holds both papers, records and submissions, the
// statistics count both, and nothing of the service is left on disk. The worker's tick is far
// away, so only the finish can have delivered.
TEST(FinishDeliveryE2E, StudentsStillInTheExamAreHandedInAndDeliveredByTheFinish) {
    const std::string id = "26121541";
    ConsoleRig rig;
    cv_script::Teacher teacher;
    ASSERT_NO_FATAL_FAILURE(openExam(rig, "[upload]\ninterval_ms=600000\n", id, &teacher));
    if (::testing::Test::IsSkipped()) return;

    cv_script::Student sitting = rig.student(0, "127.0.0.2");
    cv_script::Student early = rig.student(1, "127.0.0.3");
    ASSERT_NO_FATAL_FAILURE(sit(sitting));
    ASSERT_NO_FATAL_FAILURE(answerRight(sitting));
    ASSERT_NO_FATAL_FAILURE(sit(early));
    ASSERT_NO_FATAL_FAILURE(answerRight(early));

    // What the finish confirmation tells the teacher: two in the exam, one of them with an
    // operation question open (as his agent opens it).
    const Reply opened = sitting.callAsAgent("op/ques/info", {{"questionId", "900601"}});
    ASSERT_TRUE(opened.ok()) << opened.describe();
    Json row = listRow(teacher, id);
    EXPECT_EQ(row.value("inExamCount", -1), 2) << row.dump();
    EXPECT_EQ(row.value("operationOpenCount", -1), 1) << row.dump();
    EXPECT_FALSE(row.contains("phase"));

    ASSERT_TRUE(early.call("submit/paper").ok());
    // The platform is slow to take the records: the list says what the finish waits for.
    ASSERT_EQ(rig.sim()
                  .control("POST", "/__sim/faults", {{"path", "/examRecord/submitRecord"}, {"delayMs", 1500}, {"times", 2}})
                  .status,
              200);
    Reply r;
    std::thread finishing([&] { r = teacher.finish(id); });
    std::set<std::string> phases;
    waitFor(30000, [&] {
        const Json now = listRow(teacher, id);
        if (now.contains("phase")) phases.insert(now.value("phase", ""));
        return phases.count("uploading") > 0 || now.is_null();   // seen, or the service is gone
    });
    finishing.join();
    EXPECT_EQ(phases.count("uploading"), 1u);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("status", ""), "finished");
    EXPECT_EQ(r.data().value("handedIn", -1), 1);
    EXPECT_EQ(r.data().value("notDelivered", -1), 0) << r.describe();
    EXPECT_EQ(r.data()["notDeliveredCodes"], Json::array());

    EXPECT_TRUE(allDelivered(rig, id, {sitting.code(), early.code()})) << rig.dataLog("upload");
    for (const auto& held : heldRecords(rig, id)) EXPECT_EQ(held.second.record.value("score", -1.0), 10.0) << held.first;
    const Reply stats = teacher.call("stats/get_local", {{"serviceId", id}});
    ASSERT_TRUE(stats.ok()) << stats.describe();
    EXPECT_EQ(stats.data()["data"]["studentList"].size(), 2u) << stats.describe();
    EXPECT_FALSE(fs::exists(serviceDir(rig, id)));
    EXPECT_FALSE(fs::exists(archiveDir(rig, id)));
    EXPECT_TRUE(teacher.listServices().data().value("archived", Json::array()).empty());
}

// A hundred students in the exam when the teacher finishes, with a last pass too short for all
// of them: every paper and every submission reaches the platform, in the finish or in the
// worker's passes over the archive, the statistics count a hundred, and the archive goes once
// the last has arrived.
TEST(FinishDeliveryE2E, AHundredStudentsInTheExamAllArrive) {
    const std::string id = "26121542";
    constexpr int kStudents = 100;
    ConsoleRig rig;
    Json doc = cv_script::examDocument(id);
    const Json model = doc["studentList"][0];
    doc["studentList"] = Json::array();
    std::map<std::string, std::string> idToCode;
    std::vector<cv_script::Student> students;
    for (int i = 0; i < kStudents; ++i) {
        Json s = model;
        const std::string code = "S30" + std::to_string(10000 + i);
        s["id"] = 40000 + i;
        s["code"] = code;
        s["name"] = "学生" + std::to_string(i);
        s["password"] = "pw" + std::to_string(i);
        s["photo"] = "";
        doc["studentList"].push_back(s);
        idToCode[std::to_string(40000 + i)] = code;
        students.emplace_back(&rig, code, "pw" + std::to_string(i),
                              "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200));
    }
    cv_script::Teacher teacher;
    ASSERT_NO_FATAL_FAILURE(openExam(rig, "[upload]\ninterval_ms=1000\nfinish_pass_ms=300\n", id, &teacher, doc));
    if (::testing::Test::IsSkipped()) return;
    std::set<std::string> codes;
    for (cv_script::Student& s : students) {
        ASSERT_NO_FATAL_FAILURE(sit(s));
        ASSERT_NO_FATAL_FAILURE(answerRight(s));
        codes.insert(s.code());
    }

    const Reply r = teacher.finish(id);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("handedIn", -1), kStudents);
    const int notDelivered = r.data().value("notDelivered", -1);
    EXPECT_GE(notDelivered, 0);
    EXPECT_EQ(fs::exists(archiveDir(rig, id)), notDelivered > 0);
    const Reply stats = teacher.call("stats/get_local", {{"serviceId", id}});
    ASSERT_TRUE(stats.ok()) << stats.describe();
    EXPECT_EQ(stats.data()["data"]["studentList"].size(), static_cast<size_t>(kStudents));

    EXPECT_TRUE(waitFor(180000, [&] { return allDelivered(rig, id, codes, idToCode); }))
        << allDelivered(rig, id, codes, idToCode).message() << "\n" << rig.dataLog("upload");
    EXPECT_TRUE(waitFor(30000, [&] { return !fs::exists(archiveDir(rig, id)); }));
    EXPECT_FALSE(fs::exists(serviceDir(rig, id)));
}

// A student is delivered with score 0, reset for a retest and hands in again with a right answer
// just before the finish: the platform holds the new score.
TEST(FinishDeliveryE2E, ARetestsNewScoreReachesThePlatform) {
    const std::string id = "26121543";
    ConsoleRig rig;
    cv_script::Teacher teacher;
    ASSERT_NO_FATAL_FAILURE(openExam(rig, "[upload]\ninterval_ms=1000\n", id, &teacher));
    if (::testing::Test::IsSkipped()) return;

    cv_script::Student s = rig.student(0, "127.0.0.2");
    ASSERT_NO_FATAL_FAILURE(sit(s));
    ASSERT_TRUE(s.call("submit/paper").ok());
    ASSERT_TRUE(waitFor(30000, [&] { return allDelivered(rig, id, {s.code()}); })) << rig.dataLog("upload");
    EXPECT_EQ(heldRecords(rig, id)[s.code()].record.value("score", -1.0), 0.0);

    Reply r = teacher.call("retest/reset", {{"serviceId", id}, {"studentCode", s.code()}});
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_NO_FATAL_FAILURE(sit(s));
    ASSERT_NO_FATAL_FAILURE(answerRight(s));
    ASSERT_TRUE(s.call("submit/paper").ok());
    r = teacher.finish(id);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("notDelivered", -1), 0) << r.describe();
    EXPECT_TRUE(allDelivered(rig, id, {s.code()}));
    EXPECT_EQ(heldRecords(rig, id)[s.code()].record.value("score", -1.0), 10.0);
}

// The platform refuses every exam record: the finish still succeeds, says whose papers are not
// delivered and keeps them in an archive that the service list shows. The refusals go on over
// more than three passes and a restart of the console; once the platform takes records again,
// every paper and every submission arrives and the archive is gone.
TEST(FinishDeliveryE2E, PapersTheFinishCouldNotDeliverLeaveFromTheArchiveAfterARestart) {
    const std::string id = "26121544";
    ConsoleRig rig;
    cv_script::Teacher teacher;
    ASSERT_NO_FATAL_FAILURE(openExam(rig, "[upload]\ninterval_ms=1000\n", id, &teacher));
    if (::testing::Test::IsSkipped()) return;
    cv_script::Student early = rig.student(0, "127.0.0.2");
    cv_script::Student sitting = rig.student(1, "127.0.0.3");
    ASSERT_NO_FATAL_FAILURE(sit(early));
    ASSERT_TRUE(early.call("submit/paper").ok());
    ASSERT_NO_FATAL_FAILURE(sit(sitting));
    ASSERT_NO_FATAL_FAILURE(answerRight(sitting));
    ASSERT_NO_FATAL_FAILURE(faultPlatformRecords(rig));

    Reply r = teacher.finish(id);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("handedIn", -1), 1);
    EXPECT_EQ(r.data().value("notDelivered", -1), 2) << r.describe();
    EXPECT_EQ(r.data()["notDeliveredCodes"], (Json{early.code(), sitting.code()}));
    EXPECT_FALSE(fs::exists(serviceDir(rig, id)));
    EXPECT_EQ(readJson(archiveDir(rig, id) + "/archive.meta").value("reason", ""), "papersNotDelivered");
    Json archived = archivedEntry(teacher, id);
    EXPECT_EQ(archived.value("notDelivered", -1), 2) << archived.dump();

    // The worker keeps trying: three more attempts per paper at least.
    const size_t atFinish = faultedAttempts(rig, "%2FexamRecord%2FsubmitRecord");
    EXPECT_TRUE(waitFor(60000, [&] { return faultedAttempts(rig, "%2FexamRecord%2FsubmitRecord") >= atFinish + 6; }))
        << rig.dataLog("upload");
    EXPECT_TRUE(fs::exists(archiveDir(rig, id)));

    // A restart, the teacher back, and the platform taking records again.
    ASSERT_EQ(rig.stopConsole(), 0);
    std::string why;
    ASSERT_EQ(rig.restartConsole(&why), ConsoleRig::Outcome::Ready) << why;
    teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    archived = archivedEntry(teacher, id);
    EXPECT_EQ(archived.value("notDelivered", -1), 2) << archived.dump();
    ASSERT_EQ(rig.sim().control("DELETE", "/__sim/faults").status, 200);

    EXPECT_TRUE(waitFor(60000, [&] { return allDelivered(rig, id, {early.code(), sitting.code()}); }))
        << allDelivered(rig, id, {early.code(), sitting.code()}).message() << "\n" << rig.dataLog("upload");
    EXPECT_TRUE(waitFor(20000, [&] { return !fs::exists(archiveDir(rig, id)); }));
    EXPECT_TRUE(archivedEntry(teacher, id).is_null());
}

// A finish whose statistics fail while the platform refuses records: archived as before, the
// list shows its undelivered paper, the worker delivers it once the platform takes it again, and
// the archive stays, kept for its statistics.
TEST(FinishDeliveryE2E, AnArchiveKeptForFailedStatisticsStaysOnceItsPapersAreDelivered) {
    const std::string id = "26121545";
    ConsoleRig rig;
    cv_script::Teacher teacher;
    ASSERT_NO_FATAL_FAILURE(openExam(rig, "[upload]\ninterval_ms=1000\n", id, &teacher));
    if (::testing::Test::IsSkipped()) return;
    cv_script::Student s = rig.student(0, "127.0.0.2");
    ASSERT_NO_FATAL_FAILURE(sit(s));
    ASSERT_TRUE(s.call("submit/paper").ok());
    ASSERT_NO_FATAL_FAILURE(faultPlatformRecords(rig));
    // The report's folder cannot be made: a file stands in its place.
    const std::string stats = rig.appRoot() + "/cv_stats/" + cv_script::kDemoTeacher + "/" + id;
    fs::remove_all(stats);
    fs::create_directories(fs::path(stats).parent_path());
    ASSERT_TRUE(cv_test::writeFile(stats, "in the way"));

    const Reply r = teacher.finish(id);
    EXPECT_EQ(r.code(), "1") << r.describe();
    EXPECT_EQ(readJson(archiveDir(rig, id) + "/archive.meta").value("reason", ""), "statisticsFailed");
    EXPECT_EQ(archivedEntry(teacher, id).value("notDelivered", -1), 1);

    ASSERT_EQ(rig.sim().control("DELETE", "/__sim/faults").status, 200);
    EXPECT_TRUE(waitFor(60000, [&] { return allDelivered(rig, id, {s.code()}); })) << rig.dataLog("upload");
    EXPECT_TRUE(waitFor(20000, [&] { return archivedEntry(teacher, id).is_null(); }));
    EXPECT_TRUE(fs::exists(archiveDir(rig, id) + "/service.db"));
}

} // namespace finish_e2e

// Result delivery of a real console through an unreliable cloud: the simulator drops every other
// request to its Upyun side while several students submit and their media files wait on disk;
// the upload passes (a short tick) go on until every record is registered with its objects
// stored, the reports reached the platform in order, no media file left the disk unstored, and
// no task was given up.
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;

const std::string kUploadService = "26121531";
const std::string kKillService = "26121532";

Json journal(ConsoleRig& rig, const std::string& path) {
    return rig.sim().control("GET", "/__sim/journal?path=" + path).data().value("entries", Json::array());
}

// The records the platform accepted.
std::vector<Json> acceptedRecords(ConsoleRig& rig) {
    std::vector<Json> out;
    for (const Json& e : journal(rig, "%2FexamRecord%2FsubmitRecord"))
        if (e.value("replyCode", "") == "0" && e.contains("decoded") && e["decoded"].is_object())
            out.push_back(e["decoded"]["jsonStr"]["list"][0]);
    return out;
}

std::string formField(const Json& entry, const std::string& name) {
    for (const Json& f : entry.value("form", Json::array()))
        if (f.value("name", "") == name) return f.value("value", "");
    return std::string();
}

// The console's folder of the service, found below the rig's data root.
std::string serviceDir(ConsoleRig& rig, const std::string& serviceId = kUploadService) {
    namespace fs = std::filesystem;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(rig.dataRoot()))
        if (e.is_directory() && e.path().filename() == serviceId && e.path().parent_path().filename() == "services")
            return e.path().string();
    return std::string();
}

// The teacher's view of the service's students: code -> "exam_state/up_state".
std::map<std::string, std::string> studentStates(const cv_script::Teacher& teacher, const std::string& serviceId) {
    std::map<std::string, std::string> out;
    const Reply r = teacher.call("students", {{"serviceId", serviceId}, {"page", 1}, {"pageSize", 20}});
    EXPECT_TRUE(r.ok()) << r.describe();
    for (const Json& row : r.data().value("items", Json::array()))
        out[row.value("code", "")] =
            std::to_string(row.value("exam_state", -1)) + "/" + std::to_string(row.value("up_state", -1));
    return out;
}

} // namespace

TEST(UploadReliabilityE2E, DroppedCloudRequestsDelayDeliveryButLoseNothing) {
    ConsoleRig rig;
    ConsoleRig::Options options;
    options.extraIni = "[upload]\ninterval_ms=1000\n";
    CV_SCRIPT_START_OR_SKIP(rig, options);
    ASSERT_TRUE(cv_script::writeSimCloudConfig(rig));
    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    ASSERT_TRUE(rig.sim().serveExam(kUploadService, cv_script::examDocument(kUploadService)));
    ASSERT_TRUE(teacher.createService(kUploadService, 21).ok());
    const std::string dir = serviceDir(rig);
    ASSERT_FALSE(dir.empty());

    // From here on the cloud drops every other request.
    ASSERT_EQ(rig.sim()
                  .control("POST", "/__sim/faults",
                           {{"path", "/upyun/*"}, {"drop", true}, {"every", 2}, {"times", 100000}})
                  .status,
              200);
    std::set<std::string> submitted;
    std::vector<std::string> media;
    const char* kinds[][2] = {{"student_video", "video"}, {"student_trace", "trace"}, {"student_screen", "screen"}};
    for (int i = 0; i < 3; ++i) {
        cv_script::Student s = rig.student(i, "127.0.0." + std::to_string(2 + i));
        ASSERT_TRUE(s.login().ok());
        ASSERT_TRUE(s.start().ok());
        ASSERT_TRUE(s.call("submit/paper").ok());
        submitted.insert(s.code());
        for (const auto& k : kinds) {
            const std::string name = std::string(k[1]) + "_" + s.code() + "_261216_0900" + std::to_string(10 + i) +
                                     "_0123abc" + std::to_string(i) + ".bin";
            ASSERT_TRUE(cv_test::writeFile(dir + "/" + k[0] + "/" + name, name + " content"));
            media.push_back(dir + "/" + k[0] + "/" + name);
        }
    }

    // The passes go on until every record is registered and every media file has been tried:
    // stored and deleted, or failed and waiting for its retry a few minutes later.
    std::set<std::string> registered;
    auto untried = [&] {
        const std::string log = rig.dataLog("upload");
        size_t n = 0;
        for (const std::string& m : media)
            if (std::filesystem::exists(m) && log.find("upload failed/skipped, file= " + m) == std::string::npos) ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while ((registered != submitted || untried() > 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        registered.clear();
        for (const Json& r : acceptedRecords(rig)) registered.insert(r.value("studentCode", ""));
    }
    ASSERT_EQ(registered, submitted) << rig.dataLog("upload");
    EXPECT_EQ(untried(), 0u) << rig.dataLog("upload");

    // The cloud did drop requests; every registered result and every deleted file is stored.
    const Json all = rig.sim().control("GET", "/__sim/journal").data().value("entries", Json::array());
    std::map<std::string, std::string> storedKeys;   // file name -> key, from the accepted puts
    size_t dropped = 0;
    for (const Json& e : all) {
        const std::string path = e.value("path", "");
        if (path.rfind("/upyun/", 0) != 0) continue;
        if (e.value("status", 0) == 0) ++dropped;
        if (e.value("status", 0) == 200) storedKeys[path.substr(path.rfind('/') + 1)] = path;
    }
    EXPECT_GT(dropped, 3u);
    for (const Json& r : acceptedRecords(rig)) {
        SCOPED_TRACE(r.value("studentCode", ""));
        EXPECT_EQ(cv_script::urlStatus(r.value("commitUrl", "")), 200) << r.value("commitUrl", "");
        // The parsed result is best effort: a record goes without it when its upload failed.
        if (!r.value("parsedUrl", "").empty())
            EXPECT_EQ(cv_script::urlStatus(r.value("parsedUrl", "")), 200) << r.value("parsedUrl", "");
        else
            EXPECT_NE(rig.systemLog().find("UploadService: parsed cloud upload failed, skip parsed artifact"),
                      std::string::npos);
    }
    // A media file leaves the disk only once it is stored.
    size_t deleted = 0;
    for (const std::string& m : media) {
        if (std::filesystem::exists(m)) continue;
        ++deleted;
        const std::string name = m.substr(m.rfind('/') + 1);
        ASSERT_EQ(storedKeys.count(name), 1u) << name;
        std::string key = storedKeys[name].substr(std::string("/upyun/cv-sim-bucket").size());
        while (key.rfind("//", 0) == 0) key.erase(0, 1);
        EXPECT_EQ(cv_script::urlStatus(rig.sim().url() + "/cdn/cv-sim-bucket" + key), 200) << key;
    }
    EXPECT_GT(deleted, 0u);

    // Each student's start report reached the platform before his submit report.
    std::map<std::string, std::string> statuses;   // studentId -> statuses in arrival order
    for (const Json& e : journal(rig, "%2FexamRecord%2FupdateStatus"))
        if (e.value("replyCode", "") == "0") statuses[formField(e, "studentId")] += formField(e, "status");
    EXPECT_EQ(statuses.size(), submitted.size());
    for (const auto& st : statuses) EXPECT_EQ(st.second, "12") << "studentId " << st.first;

    // Nothing was given up.
    EXPECT_EQ(rig.systemLog().find("task marked failed"), std::string::npos);
    EXPECT_EQ(rig.dataLog("upload").find("task marked failed"), std::string::npos);
}

TEST(UploadReliabilityE2E, AKillDuringAPassLosesNoResult) {
    ConsoleRig rig;
    ConsoleRig::Options options;
    options.extraIni = "[upload]\ninterval_ms=1000\n";
    CV_SCRIPT_START_OR_SKIP(rig, options);
    ASSERT_TRUE(cv_script::writeSimCloudConfig(rig));
    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    ASSERT_TRUE(rig.sim().serveExam(kKillService, cv_script::examDocument(kKillService)));
    ASSERT_TRUE(teacher.createService(kKillService, 21).ok());
    const std::string db = serviceDir(rig, kKillService) + "/service.db";

    // The cloud holds every upload, so that the console dies with a pass in flight.
    ASSERT_EQ(rig.sim().control("POST", "/__sim/faults", {{"path", "/upyun/*"}, {"delayMs", 20000}, {"times", 100}})
                  .status,
              200);
    std::set<std::string> submitted;
    for (int i = 0; i < 3; ++i) {
        cv_script::Student s = rig.student(i, "127.0.0." + std::to_string(2 + i));
        ASSERT_TRUE(s.login().ok());
        ASSERT_TRUE(s.start().ok());
        ASSERT_TRUE(s.call("submit/paper").ok());
        submitted.insert(s.code());
    }
    const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    size_t uploads = 0;
    while (uploads == 0 && std::chrono::steady_clock::now() < held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uploads = 0;
        for (const Json& e : rig.sim().control("GET", "/__sim/journal").data().value("entries", Json::array()))
            if (e.value("path", "").rfind("/upyun/", 0) == 0) ++uploads;
    }
    ASSERT_GT(uploads, 0u) << rig.dataLog("upload");
    rig.killConsole();
    rig.sim().control("DELETE", "/__sim/faults");

    // The restarted console's passes finish the rest.
    std::string why;
    ASSERT_EQ(rig.restartConsole(&why), ConsoleRig::Outcome::Ready) << why;
    teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    // Every submitted student is still submitted, delivered or waiting for delivery.
    for (const auto& st : studentStates(teacher, kKillService))
        if (submitted.count(st.first)) EXPECT_TRUE(st.second == "2/0" || st.second == "2/1") << st.first << " " << st.second;
    std::set<std::string> registered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (registered != submitted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        registered.clear();
        for (const Json& r : acceptedRecords(rig)) registered.insert(r.value("studentCode", ""));
    }
    ASSERT_EQ(registered, submitted) << rig.dataLog("upload");
    for (const Json& r : acceptedRecords(rig)) EXPECT_EQ(cv_script::urlStatus(r.value("commitUrl", "")), 200);
    EXPECT_EQ(rig.systemLog().find("task marked failed"), std::string::npos);
    // Each delivered student is acknowledged.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::map<std::string, std::string> states;
    while (std::chrono::steady_clock::now() < settled) {
        states = studentStates(teacher, kKillService);
        bool all = true;
        for (const std::string& code : submitted) all = all && states[code] == "2/1";
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (const std::string& code : submitted) EXPECT_EQ(states[code], "2/1") << code;
}

// On a desktop without a system tray nothing waits for a click: the console gets ready, its
// upload passes deliver a submitted result, the window saying there is no tray is up beside the
// running console, and a termination signal ends it cleanly.
TEST(UploadReliabilityE2E, WithoutASystemTrayTheConsoleStartsDeliversAndEndsOnSigterm) {
    ConsoleRig rig;
    ConsoleRig::Options options;
    options.extraIni = "[upload]\ninterval_ms=1000\n";
    options.withTray = false;
    CV_SCRIPT_START_OR_SKIP(rig, options);
    EXPECT_NE(rig.systemLog().find("system tray not available"), std::string::npos);
    ASSERT_TRUE(cv_script::writeSimCloudConfig(rig));
    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    const std::string service = "26121533";
    ASSERT_TRUE(rig.sim().serveExam(service, cv_script::examDocument(service)));
    ASSERT_TRUE(teacher.createService(service, 21).ok());
    cv_script::Student s = rig.student(0, "127.0.0.2");
    ASSERT_TRUE(s.login().ok());
    ASSERT_TRUE(s.start().ok());
    ASSERT_TRUE(s.call("submit/paper").ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (acceptedRecords(rig).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(acceptedRecords(rig).size(), 1u) << rig.dataLog("upload");
    EXPECT_EQ(acceptedRecords(rig)[0].value("studentCode", ""), s.code());

    // The information window comes up (its title, then the application's name).
    std::string windows;
    const auto shown = std::chrono::steady_clock::now() + std::chrono::milliseconds(cv_test::kHangGuardMs);
    do {
        windows = rig.desktop().run({"xwininfo", "-root", "-tree"});
        if (windows.find("\"系统托盘 — ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < shown);
    EXPECT_NE(windows.find("\"系统托盘 — "), std::string::npos) << windows;

    const int status = rig.stopConsole();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rig.systemLog();
}

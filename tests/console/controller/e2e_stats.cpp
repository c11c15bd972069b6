// Statistics of a real console over loopback: students of the demo exam submit; the teacher's
// stats/archive on the running service writes report 1 ("manual"), the finish writes report 2
// ("finish") and stats/get_local returns it; both stay pending while the cloud is not set up, and
// after a restart the login's backfill uploads and registers report 2.
#include "tests/support/scripted/scripted_console.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;

const std::string kStatsService = "26121531";

Json readJson(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str(), nullptr, false);
}

std::vector<std::string> reports(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("stats_", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".json")
                out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

Json registrations(ConsoleRig& rig) {
    return rig.sim().control("GET", "/__sim/journal?path=%2FexamReport%2FregisterFile").data().value("entries", Json::array());
}

std::string formValue(const Json& entry, const std::string& name) {
    for (const Json& f : entry.value("form", Json::array()))
        if (f.value("name", "") == name) return f.value("value", "");
    return std::string();
}

TEST(StatsE2E, ArchiveThenFinishWriteNumberedReportsAndThePendingOneIsUploadedAfterTheNextLogin) {
    ConsoleRig rig;
    CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    ASSERT_TRUE(rig.sim().serveExam(kStatsService, cv_script::examDocument(kStatsService)));
    ASSERT_TRUE(teacher.createService(kStatsService, 21).ok());
    for (int i = 0; i < 2; ++i) {
        cv_script::Student s = rig.student(i, "127.0.0." + std::to_string(2 + i));
        ASSERT_TRUE(s.login().ok());
        ASSERT_TRUE(s.start().ok());
        ASSERT_TRUE(s.call("submit/paper").ok());
    }
    const std::string dir = rig.appRoot() + "/cv_stats/" + cv_script::kDemoTeacher + "/" + kStatsService;

    // A step of the generation fails (a file where the report folder goes): the teacher reads the
    // catalogue's words, not the step's.
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    ASSERT_TRUE(cv_test::writeFile(dir, "in the way"));
    Reply r = teacher.call("stats/archive", {{"serviceId", kStatsService}});
    EXPECT_EQ(r.msgKey(), "mivo.stats.generateFailed") << r.describe();
    EXPECT_EQ(r.msg(), "统计生成失败，请稍后重试") << r.describe();
    std::filesystem::remove(dir);

    // On the running service: report 1, "manual"; no cloud yet, so pending and not registered.
    r = teacher.call("stats/archive", {{"serviceId", kStatsService}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("trigger", ""), "manual");
    EXPECT_EQ(r.data()["studentList"].size(), 2u) << r.describe();
    Json meta = readJson(dir + "/meta.json");
    EXPECT_EQ(meta.value("seq", 0), 1);
    EXPECT_EQ(meta.value("trigger", ""), "manual");
    EXPECT_EQ(meta.value("cloudState", ""), "pending") << meta.dump();
    EXPECT_EQ(r.data()["cloud"].value("state", ""), "pending") << r.describe();

    // The finish: report 2, "finish", pending as well.
    r = teacher.finish(kStatsService);
    ASSERT_TRUE(r.ok()) << r.describe();
    meta = readJson(dir + "/meta.json");
    EXPECT_EQ(meta.value("seq", 0), 2);
    EXPECT_EQ(meta.value("trigger", ""), "finish");
    EXPECT_EQ(meta.value("cloudState", ""), "pending") << meta.dump();
    EXPECT_EQ(reports(dir).size(), 2u);

    r = teacher.call("stats/get_local", {{"serviceId", kStatsService}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("source", ""), "local");
    EXPECT_EQ(r.data()["data"].value("trigger", ""), "finish");
    EXPECT_EQ(r.data()["data"].value("serviceId", ""), kStatsService);
    EXPECT_TRUE(registrations(rig).empty());

    // Restarted with a cloud configuration: the start-up backfill still has no cloud (nothing
    // cached), the login sets it up and its backfill uploads and registers report 2.
    ASSERT_TRUE(cv_script::writeSimCloudConfig(rig));
    std::string why;
    ASSERT_EQ(rig.restartConsole(&why), ConsoleRig::Outcome::Ready) << why;
    teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    for (int i = 0; i < 200 && readJson(dir + "/meta.json").value("cloudState", "") == "pending"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    meta = readJson(dir + "/meta.json");
    EXPECT_EQ(meta.value("cloudState", ""), "uploaded") << meta.dump() << rig.systemLog();
    EXPECT_EQ(meta.value("urlRegistered", false), true);
    EXPECT_EQ(meta.value("seq", 0), 2);
    EXPECT_EQ(meta.value("lastRemoteUrl", "").rfind(rig.sim().url() + "/cdn/cv-sim-bucket/", 0), 0u) << meta.dump();
    const Json regs = registrations(rig);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(formValue(regs.back(), "path"), meta.value("lastRemoteKey", ""));
    EXPECT_EQ(formValue(regs.back(), "fileType"), "9");
    EXPECT_EQ(formValue(regs.back(), "examId"), kStatsService);
    EXPECT_EQ(formValue(regs.back(), "evalId"), meta.value("evalId", ""));
}

} // namespace

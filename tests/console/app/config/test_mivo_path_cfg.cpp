#include "console/app/config/mivo_path_cfg.h"

#include "common/path_cfg.h"
#include "tests/support/test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <string>
#include <vector>

using cv_mivo::MivoPathCfg;

namespace {

using cv_test::s;

TEST(MivoPathCfgId, AcceptsOnlyShortPlainIds) {
    struct Case {
        QString id;
        bool valid;
    };
    const Case cases[] = {
        {"A01", true},
        {"svc_2024-01", true},
        {QString(64, 'a'), true},
        {QString(65, 'a'), false},
        {"", false},
        {"a.b", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"..", false},
        {QString::fromUtf8("学生"), false},
        {QString::fromUtf8("caf\xC3\xA9"), false},
        {"a\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MivoPathCfg::isValidId(c.id), c.valid) << s(c.id);
        EXPECT_EQ(s(MivoPathCfg::validIdOrEmpty(c.id)), c.valid ? s(c.id) : "") << s(c.id);
    }
}

class MivoPathCfgTest : public ::testing::Test {
protected:
    MivoPathCfgTest() : env_("LOCALAPPDATA", tmp_.path() + "/") {}
    void SetUp() override {
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
        root_ = cv_common::PathCfg::instance().appRoot();
    }
    // The data root ends in "/"; the paths come out normalised all the same.
    std::string under(const std::string& rel) const { return tmp_.path() + "/corvelware/cv_mivo/" + rel; }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv env_;
    std::string root_;
};

TEST_F(MivoPathCfgTest, LayoutBelowTheApplicationRoot) {
    const MivoPathCfg& p = MivoPathCfg::instance();
    struct Case {
        QString got;
        std::string rel;
    };
    const Case cases[] = {
        {p.appDataRoot(), "cv_data"},
        {p.usersRoot(), "cv_data/users"},
        {p.userDataDir("t1"), "cv_data/users/t1"},
        {p.userJsonPath("t1"), "cv_data/users/t1/user.json"},
        {p.servicesDir("t1"), "cv_data/users/t1/services"},
        {p.serviceDir("t1", "s1"), "cv_data/users/t1/services/s1"},
        {p.serviceDbPath("t1", "s1"), "cv_data/users/t1/services/s1/service.db"},
        {p.sessionJsonPath("t1", "s1"), "cv_data/users/t1/services/s1/session.json"},
        {p.serviceSubDir("t1", "s1", "monitor"), "cv_data/users/t1/services/s1/monitor"},
        {p.serviceSubDir("t1", "s1", "student_paper"), "cv_data/users/t1/services/s1/student_paper"},
        {p.materialsSubDir("t1", "s1"), "cv_data/users/t1/services/s1/urlfile"},
        {p.cloudConfigCachePath(), "cv_data/cloud/cloud-upyun.resolved.json"},
        {p.statsRoot(), "cv_stats"},
        {p.statsDir("t1", "s1"), "cv_stats/t1/s1"},
        {p.statsMetaPath("t1", "s1"), "cv_stats/t1/s1/meta.json"},
        {p.statsSeqPath("t1", "s1"), "cv_stats/t1/s1/seq.dat"},
        {p.archiveRoot(), "cv_archive"},
        {p.archiveServiceDir("t1", "s1"), "cv_archive/t1/s1"},
        {p.staticRoot(), "static"},
        {p.urlfileDir("s1"), "static/urlfile/s1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s(c.got), under(c.rel));
}

TEST_F(MivoPathCfgTest, InvalidIdsGiveEmptyPathsAndOneErrorForTheFailingId) {
    const MivoPathCfg& p = MivoPathCfg::instance();
    struct Case {
        std::function<QString()> call;
        std::string logged;     // the error line's text
        std::string notLogged;  // a text that must not appear
    };
    const Case cases[] = {
        {[&] { return p.serviceDir("../x", "s1"); }, "MivoPathCfg::userDataDir: invalid userCode ../x", "serviceId"},
        {[&] { return p.serviceDir("t1", "s/1"); }, "MivoPathCfg::serviceDir: invalid serviceId s/1", "userCode"},
        {[&] { return p.serviceDbPath("", "s1"); }, "MivoPathCfg::userDataDir: invalid userCode", "serviceId"},
        {[&] { return p.serviceSubDir("t1", "s1", "Monitor"); }, "MivoPathCfg::serviceSubDir: invalid kind Monitor",
         "userCode"},
        {[&] { return p.serviceSubDir("t1", "s1", "../cv_cfg"); }, "MivoPathCfg::serviceSubDir: invalid kind", ""},
        {[&] { return p.statsDir("t 1", "s1"); }, "MivoPathCfg::statsDir: invalid userCode/serviceId t 1 s1", ""},
        {[&] { return p.archiveServiceDir("t1", "s.1"); },
         "MivoPathCfg::archiveServiceDir: invalid userCode/serviceId t1 s.1", ""},
        {[&] { return p.urlfileDir("a\\b"); }, "MivoPathCfg::urlfileDir: invalid serviceId a\\b", ""},
        {[&] { return p.materialHttpUrl("", "a.docx"); }, "MivoPathCfg::materialHttpUrl: invalid serviceId", ""},
        {[&] { return p.paperEnzFileName("../A01"); }, "MivoPathCfg::paperEnzFileName: invalid studentCode ../A01",
         ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const QString got = c.call();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.isEmpty()) << s(got);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (!c.notLogged.empty())
            EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
    }
}

// The service paths are kept per thread: each call still answers for its own user, service and
// root, whatever was asked before it on that thread or beside it on others.
TEST_F(MivoPathCfgTest, ServicePathsFollowTheirIdsAndTheRootOnEveryThread) {
    const MivoPathCfg& p = MivoPathCfg::instance();
    const std::pair<QString, QString> ids[] = {{"t1", "s1"}, {"t1", "s2"}, {"t2", "s1"}, {"t1", "s1"}, {"t1", "s1"}};
    auto expectAll = [&](const std::string& base) {
        for (const auto& id : ids) {
            const std::string dir = base + "cv_data/users/" + s(id.first) + "/services/" + s(id.second);
            EXPECT_EQ(s(p.serviceDir(id.first, id.second)), dir);
            EXPECT_EQ(s(p.serviceDbPath(id.first, id.second)), dir + "/service.db");
        }
    };
    expectAll(under(""));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                expectAll(under(""));
        });
    for (std::thread& t : threads)
        t.join();
    // An invalid id between two valid ones gives its empty path and its error each time.
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(p.serviceDbPath("t1", "s.1").isEmpty());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid serviceId s.1"), std::string::npos);
        EXPECT_EQ(s(p.serviceDbPath("t1", "s1")), under("cv_data/users/t1/services/s1/service.db"));
    }

    cv_test::TempDir other;
    {
        cv_test::ScopedEnv moved("LOCALAPPDATA", other.path());
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
        expectAll(other.path() + "/corvelware/cv_mivo/");
    }
    ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
    expectAll(under(""));
}

TEST_F(MivoPathCfgTest, FileNamesAndMaterialUrls) {
    const MivoPathCfg& p = MivoPathCfg::instance();
    EXPECT_EQ(s(p.paperEnzFileName("A01")), "paper_A01.json.enz");
    const std::string base = MivoPathCfg::kMaterialPlaceholderBase;
    EXPECT_EQ(s(p.materialHttpUrl("s1", "a%1.docx")), base + "/urlfile/s1/a%1.docx");
    EXPECT_EQ(s(p.materialHttpUrl("s1", "%2 b.pdf")), base + "/urlfile/s1/%2 b.pdf");
    EXPECT_EQ(base.rfind("http://", 0), 0u);
}

TEST(MivoPathCfgUnset, EmptyApplicationRootGivesEmptyPaths) {
    if (!cv_common::PathCfg::instance().appRoot().empty())
        GTEST_SKIP() << "the application root was set by an earlier test in this process";
    const MivoPathCfg& p = MivoPathCfg::instance();
    EXPECT_TRUE(p.cloudConfigCachePath().isEmpty());
    EXPECT_TRUE(p.appDataRoot().isEmpty());
    EXPECT_TRUE(p.serviceDbPath("t1", "s1").isEmpty());
}

} // namespace

// Deployment of the web bundle: which page folders are copied, the swap that never leaves a
// mixed folder, failures part-way, and the leftovers of an interrupted run.
#include "webpage/qt/web_resources.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/qt/cv_log_qt.h"
#include "tests/support/test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <string>
#include <vector>

using cv_webpage::WebDeployOps;

namespace {

using cv_test::q;

class WebResourcesTest : public ::testing::Test {
protected:
    WebResourcesTest() {
        EXPECT_TRUE(cv_common::CvLog::instance().init(tmp_.file("logs"), "mivo_system.log", "", 5, 5, 10, 20, 10));
    }
    ~WebResourcesTest() override { cv_common::CvLog::instance().shutdown(); }

    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(tmp_.file("logs/mivo_system.log"));
    }
    bool logHas(const std::string& s) { return log().find(s) != std::string::npos; }
    void put(const std::string& rel, const std::string& content) { ASSERT_TRUE(cv_test::writeFile(tmp_.file(rel), content)); }
    std::string read(const std::string& rel) { return cv_test::readFile(tmp_.file(rel)); }
    bool exists(const std::string& rel) { return cv_test::fileExists(tmp_.file(rel)); }
    bool deploy(const WebDeployOps& ops = WebDeployOps()) {
        return cv_webpage::ensureWebResources(q(tmp_.file("bundle")), q(tmp_.file("static")), ops);
    }
    QStringList hiddenInWebRoot() {
        return QDir(q(tmp_.file("static"))).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
            .filter(QStringLiteral(".web_"));
    }

    cv_test::TempDir tmp_{"cvwebres"};
};

TEST_F(WebResourcesTest, DeploysMissingAndChangedPagesOnly) {
    put("bundle/web_student/version.json", R"({"version":"2"})");
    put("bundle/web_student/index.html", "new");
    put("bundle/web_student/js/app.js", "app");
    put("bundle/web_teacher/version.json", R"({"version":"1"})");
    put("bundle/web_teacher/index.html", "teacher");
    put("bundle/web_family/index.html", "family");   // no version.json
    put("bundle/web_monitor/index.html", "monitor");   // no version.json, nothing deployed yet
    put("bundle/other/file", "x");
    put("static/web_student/version.json", R"({"version":"1"})");
    put("static/web_student/stale.js", "old");
    put("static/web_teacher/version.json", R"({"version":"1"})");
    put("static/web_teacher/index.html", "kept");
    put("static/web_family/index.html", "kept family");

    EXPECT_TRUE(deploy());
    EXPECT_EQ(read("static/web_student/index.html"), "new");
    EXPECT_EQ(read("static/web_student/js/app.js"), "app");
    EXPECT_EQ(read("static/web_student/version.json"), R"({"version":"2"})");
    EXPECT_FALSE(exists("static/web_student/stale.js"));
    EXPECT_EQ(read("static/web_teacher/index.html"), "kept");
    EXPECT_EQ(read("static/web_family/index.html"), "kept family");
    EXPECT_EQ(read("static/web_monitor/index.html"), "monitor");
    EXPECT_FALSE(exists("static/other"));
    EXPECT_TRUE(hiddenInWebRoot().isEmpty()) << hiddenInWebRoot().join(',').toStdString();

    const std::string l = log();
    EXPECT_NE(l.find("ensureWebResources: src= " + tmp_.file("bundle") + "  dst= " + tmp_.file("static")), std::string::npos) << l;
    EXPECT_NE(l.find("ensureWebResources: deploying web_student reason= version differs"), std::string::npos) << l;
    EXPECT_NE(l.find("ensureWebResources: deployed web_student"), std::string::npos) << l;
    EXPECT_NE(l.find("ensureWebResources: skip deploy web_teacher reason=not-needed"), std::string::npos) << l;
    EXPECT_NE(l.find("ensureWebResources: skip deploy web_family reason=not-needed"), std::string::npos) << l;
    EXPECT_NE(l.find("ensureWebResources: deploying web_monitor reason= dst missing"), std::string::npos) << l;
    EXPECT_NE(l.find("result= ok"), std::string::npos) << l;
}

TEST_F(WebResourcesTest, NothingToDeployFromIsNotAFailure) {
    EXPECT_TRUE(cv_webpage::ensureWebResources(q(tmp_.file("missing")), q(tmp_.file("static"))));
    EXPECT_TRUE(logHas("ensureWebResources: src dir not exists, skip: " + tmp_.file("missing")));

    // The test program's folder has no cv_tarn/static beside it or its parent.
    EXPECT_TRUE(cv_webpage::ensureWebResources(QString(), q(tmp_.file("static"))));
    EXPECT_TRUE(logHas("ensureWebResources: no web source dir found (cv_tarn/static), skip  (dev/green environment)"));

    // No web root while the data folders are unknown.
    put("bundle/web_teacher/index.html", "x");
    EXPECT_TRUE(cv_webpage::ensureWebResources(q(tmp_.file("bundle")), QString()));
    EXPECT_TRUE(logHas("ensureWebResources: dst root empty, skip"));
    EXPECT_FALSE(exists("static"));
}

TEST_F(WebResourcesTest, TheSourceFolderIsBesideTheProgramOrItsParent) {
    put("app/bin/program", "");
    EXPECT_EQ(cv_webpage::findWebSourceDir(q(tmp_.file("app/bin"))), QString());
    put("app/cv_tarn/static/web_teacher/index.html", "x");
    EXPECT_EQ(cv_webpage::findWebSourceDir(q(tmp_.file("app/bin"))), q(tmp_.file("app/cv_tarn/static")));
    put("app/bin/cv_tarn/static/web_teacher/index.html", "x");
    EXPECT_EQ(cv_webpage::findWebSourceDir(q(tmp_.file("app/bin"))), q(tmp_.file("app/bin/cv_tarn/static")));
}

TEST_F(WebResourcesTest, VersionCheck) {
    struct Case {
        const char* label;
        std::string src, dst;   // version.json contents; "-" for none
        bool differs;
    } cases[] = {
        {"same", R"({"version":"1.2"})", R"({"version":"1.2"})", false},
        {"other", R"({"version":"1.3"})", R"({"version":"1.2"})", true},
        {"no destination version", R"({"version":"1.3"})", "-", true},
        {"destination not an object", R"({"version":"1.3"})", "[1]", true},
        {"no source version", "-", R"({"version":"1.2"})", false},
        {"source without member", R"({"name":"x"})", "-", false},
        {"numbers as text", R"({"version":2})", R"({"version":"2"})", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string s = "v" + std::to_string(n) + "/src", d = "v" + std::to_string(n++) + "/dst";
        put(s + "/index.html", "");
        put(d + "/index.html", "");
        if (c.src != "-") put(s + "/version.json", c.src);
        if (c.dst != "-") put(d + "/version.json", c.dst);
        EXPECT_EQ(cv_webpage::bundleVersionDiffers(q(tmp_.file(s)), q(tmp_.file(d))), c.differs) << c.label;
    }
}

TEST_F(WebResourcesTest, ACopyFailingPartWayLeavesTheOldPagesAsTheyWere) {
    put("bundle/web_teacher/version.json", R"({"version":"2"})");
    put("bundle/web_teacher/a.html", "new a");
    put("bundle/web_teacher/b.html", "new b");
    put("bundle/web_teacher/c.html", "new c");
    put("static/web_teacher/version.json", R"({"version":"1"})");
    put("static/web_teacher/a.html", "old a");

    std::vector<std::string> copied;
    WebDeployOps ops;
    ops.copyFile = [&](const QString& from, const QString& to) {
        copied.push_back(QFileInfo(from).fileName().toStdString());
        if (copied.size() == 2) return false;   // the second file fails
        return QFile::copy(from, to);
    };
    EXPECT_FALSE(deploy(ops));
    EXPECT_EQ(read("static/web_teacher/version.json"), R"({"version":"1"})");
    EXPECT_EQ(read("static/web_teacher/a.html"), "old a");
    EXPECT_FALSE(exists("static/web_teacher/b.html"));
    EXPECT_TRUE(hiddenInWebRoot().isEmpty());
    EXPECT_TRUE(logHas("ensureWebResources: copyDir failed: " + tmp_.file("bundle/web_teacher") + " -> " +
                       tmp_.file("static/web_teacher")));
    EXPECT_TRUE(logHas("result= partial-failure"));

    // The next start deploys it, version.json last.
    copied.clear();
    ops.copyFile = [&](const QString& from, const QString& to) {
        copied.push_back(QFileInfo(from).fileName().toStdString());
        return QFile::copy(from, to);
    };
    EXPECT_TRUE(deploy(ops));
    ASSERT_EQ(copied.size(), 4u);
    EXPECT_EQ(copied.back(), "version.json");
    EXPECT_EQ(read("static/web_teacher/b.html"), "new b");
    EXPECT_EQ(read("static/web_teacher/a.html"), "new a");
}

TEST_F(WebResourcesTest, TheSwapIsOneRenameOrAMoveAsideWhereThatIsRefused) {
    put("bundle/web_teacher/version.json", R"({"version":"2"})");
    put("bundle/web_teacher/index.html", "new");
    put("static/web_teacher/version.json", R"({"version":"1"})");
    put("static/web_teacher/index.html", "old");

    // A swap that fails outright: nothing changes.
    WebDeployOps ops;
    ops.exchange = [](const QString&, const QString&) { return EIO; };
    EXPECT_FALSE(deploy(ops));
    EXPECT_EQ(read("static/web_teacher/index.html"), "old");
    EXPECT_EQ(read("static/web_teacher/version.json"), R"({"version":"1"})");
    EXPECT_TRUE(hiddenInWebRoot().isEmpty());
    EXPECT_TRUE(logHas("ensureWebResources: swap failed:"));

    // Refused by the file system: the old folder is moved aside, then deleted.
    int asked = 0;
    ops.exchange = [&](const QString&, const QString&) {
        ++asked;
        return EINVAL;
    };
    EXPECT_TRUE(deploy(ops));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read("static/web_teacher/index.html"), "new");
    EXPECT_TRUE(hiddenInWebRoot().isEmpty());

    // The machine's own exchange.
    put("bundle/web_teacher/version.json", R"({"version":"3"})");
    put("bundle/web_teacher/index.html", "newest");
    EXPECT_TRUE(deploy());
    EXPECT_EQ(read("static/web_teacher/index.html"), "newest");
    EXPECT_TRUE(hiddenInWebRoot().isEmpty());
}

TEST_F(WebResourcesTest, AnOldCopyThatCannotBeDeletedIsALeftoverForTheNextStart) {
    put("bundle/web_teacher/version.json", R"({"version":"2"})");
    put("bundle/web_teacher/index.html", "new");
    put("static/web_teacher/version.json", R"({"version":"1"})");
    put("static/web_teacher/index.html", "old");
    put("static/.web_student.new/half.js", "interrupted");   // from an interrupted run

    WebDeployOps ops;
    ops.removeTree = [&](const QString& path) {
        if (path.endsWith(QLatin1String(".web_teacher.new"))) return !QFileInfo::exists(path);   // "in use"
        return cv_common::CvFile::removeAll(path.toStdString());
    };
    EXPECT_TRUE(deploy(ops));
    EXPECT_EQ(read("static/web_teacher/index.html"), "new");
    EXPECT_FALSE(exists("static/.web_student.new"));
    EXPECT_EQ(read("static/.web_teacher.new/index.html"), "old");   // the old copy, left over
    EXPECT_TRUE(logHas("ensureWebResources: failed to clear old dst: " + tmp_.file("static/.web_teacher.new")));

    // The next start removes it, even with nothing to deploy.
    EXPECT_TRUE(deploy());
    EXPECT_TRUE(hiddenInWebRoot().isEmpty());
    EXPECT_TRUE(logHas("ensureWebResources: skip deploy web_teacher reason=not-needed"));
    EXPECT_TRUE(logHas("ensureWebResources: removed leftover " + tmp_.file("static/.web_teacher.new")));
}

} // namespace

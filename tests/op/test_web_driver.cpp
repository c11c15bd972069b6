// The web-question driver: its environment check, the refusals of save and assess, opening a
// site onto the drive letter (with and without a package, again without a close, every failure
// in the order open meets it), closing and the release at destruction, over this machine's
// drive table.
#include "common/cv_file.h"
#include "op/driver/web_driver.h"
#include "op/session/op_fs.h"
#include "op/session/vdisk.h"
#include "tests/op/op_test_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace optest {
namespace {

namespace vdisk = cv_op::vdisk;
namespace fs = cv_op::fs;

// What one completion received, and how often it was called.
struct Outcome {
    int calls = 0;
    cv_op::OpResult result;
};

cv_op::OpCompletion recordInto(Outcome* out) {
    return [out](cv_op::OpResult r) {
        ++out->calls;
        out->result = std::move(r);
    };
}

std::string readAll(const std::string& path) {
    std::string bytes;
    fs::readFile(path, &bytes);
    return bytes;
}

// The entries below a folder, sorted, links marked with "@".
std::vector<std::string> treeOf(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& e : cv_common::CvFile::listFilesRecursive(dir)) {
        struct stat st {};
        ::lstat((dir + "/" + e).c_str(), &st);
        out.push_back(S_ISLNK(st.st_mode) ? e + "@" : e);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string mappedFolder(const std::string& drive) {
    std::string target;
    return vdisk::queryTarget(drive, &target) ? target : std::string();
}

class WebDriverTest : public ::testing::Test {
protected:
    WebDriverTest() : tmpEnv_("TMPDIR", tmp_.path()), runtimeEnv_("XDG_RUNTIME_DIR", runtime_.path()) {}
    void TearDown() override {
        for (const char* d : {"W", "X", "Y", "Z"}) vdisk::unmount(d, nullptr);
    }

    cv_op::WebDriverSettings settings(const std::string& drive = "X") const {
        cv_op::WebDriverSettings s;
        s.vdiskRoot = root();
        s.drive = drive;
        return s;
    }
    std::string root() const { return work_.path() + "/vdisk"; }
    std::string resource() const { return root() + "/web/resource"; }

    // A site folder of the engine's kind: relative path -> content.
    std::string site(const std::string& name, const std::map<std::string, std::string>& files) const {
        const std::string dir = work_.path() + "/session/" + name;
        fs::makeDirs(dir);
        for (const auto& f : files) EXPECT_TRUE(fs::writeFile(dir + "/" + f.first, f.second)) << f.first;
        return dir;
    }
    std::string folder(const std::string& name) const {
        const std::string dir = work_.path() + "/" + name;
        fs::makeDirs(dir);
        return dir;
    }

    static Outcome openWith(cv_op::WebDriver& driver, const std::string& resourceDir, const std::string& sid = "s1") {
        cv_op::OpenRequest request;
        request.sid = sid;
        request.questionType = 51;
        request.resourceDir = resourceDir;
        Outcome out;
        driver.open(request, recordInto(&out));
        return out;
    }
    static Outcome closeOf(cv_op::WebDriver& driver, bool sendEndExam = false, bool reset = false) {
        Outcome out;
        cv_op::CloseRequest request;
        request.sendEndExam = sendEndExam;
        request.resetEnvironment = reset;
        driver.close(request, recordInto(&out));
        return out;
    }

    cv_test::TempDir tmp_{"webtmp"};
    cv_test::TempDir runtime_{"webrun"};
    cv_test::TempDir work_{"webwork"};
    cv_test::ScopedEnv tmpEnv_;
    cv_test::ScopedEnv runtimeEnv_;
};

TEST(WebDriverInfo, DescribeAndTheEnvironmentCheck) {
    cv_op::WebDriverSettings s;
    s.vdiskRoot = "/srv/vdisk";
    s.maxSessions = 3;
    cv_op::WebDriver driver(s);
    const cv_op::DriverInfo info = driver.describe();
    EXPECT_EQ(info.name, "web");
    EXPECT_EQ(info.questionTypes, (std::vector<int32_t>{51, 52, 53, 54, 55, 56, 57, 58, 59}));
    EXPECT_EQ(info.modes, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(info.maxSessions, 3);
    EXPECT_EQ(cv_op::makeWebDriver(cv_op::WebDriverSettings{})->describe().maxSessions, 1);

    struct Case {
        const char* root;
        const char* drive;
        bool ready;
        const char* reason;   // "stale" when the reason is left untouched
    };
    const Case cases[] = {
        {"", "Q", false, "vdiskRoot is empty"},   // the root is checked first
        {"", "X", false, "vdiskRoot is empty"},
        {"/srv/vdisk", "Q", false, "invalid vdisk drive: Q"},
        {"/srv/vdisk", "", false, "invalid vdisk drive: "},
        {"/srv/vdisk", "X:\\", false, "invalid vdisk drive: X:\\"},
        {"/srv/vdisk", "x:", true, "stale"},
        {"/srv/vdisk", "W", true, "stale"},
        {"/srv/vdisk", "z", true, "stale"},
    };
    for (const Case& c : cases) {
        cv_op::WebDriverSettings cs;
        cs.vdiskRoot = c.root;
        cs.drive = c.drive;
        cv_op::WebDriver d(cs);
        std::string reason = "stale";
        EXPECT_EQ(d.checkEnvironment(&reason), c.ready) << c.root << " " << c.drive;
        EXPECT_EQ(reason, c.reason) << c.root << " " << c.drive;
        EXPECT_EQ(d.checkEnvironment(nullptr), c.ready);
    }

    // No host behind it: always alive, document state unknown, no action sent.
    std::string why = "stale";
    bool open = true;
    EXPECT_TRUE(driver.isAlive("s1", &why));
    EXPECT_TRUE(why.empty());
    EXPECT_FALSE(driver.documentState("s1", &open));
    EXPECT_FALSE(open);
    EXPECT_FALSE(driver.emitAction("s1", "ShowMsg", nlohmann::json{{"msg", "hi"}}));
}

TEST_F(WebDriverTest, SaveAndAssessAreRefusedWithoutTouchingAnything) {
    cv_op::WebDriver driver(settings());
    struct Case {
        const char* what;
        std::function<void(cv_op::OpCompletion)> call;
        const char* detail;
    };
    const Case cases[] = {
        {"save", [&](cv_op::OpCompletion c) { driver.save(cv_op::SaveRequest{}, std::move(c)); },
         "web question has no document save"},
        {"assess",
         [&](cv_op::OpCompletion c) { driver.assess(cv_op::AssessRequest{51, nlohmann::json("rule")}, std::move(c)); },
         "web question has no local assess"},
    };
    for (const Case& c : cases) {
        Outcome out;
        c.call(recordInto(&out));
        EXPECT_EQ(out.calls, 1) << c.what;
        EXPECT_FALSE(out.result.ok) << c.what;
        EXPECT_EQ(out.result.msgKey, "apiOpRoleNotAllowed") << c.what;
        EXPECT_EQ(out.result.detail, c.detail) << c.what;
        EXPECT_FALSE(out.result.retryable) << c.what;
        EXPECT_TRUE(out.result.data.is_null()) << c.what;
    }
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_TRUE(mappedFolder("X").empty());
}

TEST_F(WebDriverTest, OpenPublishesTheSiteOnTheDriveWithoutItsLinks) {
    const std::string src = site("pkg", {{"index.html", "<h1>home</h1>"},
                                         {"css/site.css", "h1{}"},
                                         {"img/deep/logo.png", "PNG"}});
    fs::makeDirs(src + "/empty");
    // Links in a package could name anything on the machine: neither followed nor copied.
    const std::string outside = site("outside", {{"secret.txt", "do not publish"}});
    ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (src + "/secret.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (src + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere", (src + "/css/dangling").c_str()), 0);

    cv_op::WebDriver driver(settings());
    CaptureLog log;
    const Outcome out = openWith(driver, src, "S2026001");
    const std::string text = log.take();
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.result.ok) << out.result.msgKey << " " << out.result.detail;
    EXPECT_EQ(out.result.data, (nlohmann::json{{"drive", "X"}, {"resourceDir", resource()}}));
    EXPECT_EQ(treeOf(resource()), (std::vector<std::string>{"css", "css/site.css", "empty", "img", "img/deep",
                                                             "img/deep/logo.png", "index.html"}));
    EXPECT_EQ(mappedFolder("X"), resource());
    std::string page;
    ASSERT_TRUE(vdisk::resolvePath("X:\\index.html", &page));
    EXPECT_EQ(readAll(page), "<h1>home</h1>");
    EXPECT_EQ(cv_test::countOf(text, "[web_driver] mounted X: -> " + resource() +
                                         " (X:\\index.html, session=S2026001)"),
              1)
        << text;
    EXPECT_TRUE(fs::exists(outside + "/secret.txt"));
}

TEST_F(WebDriverTest, OpenWithoutAPackageMapsAnEmptyFolderAndASecondOpenRefreshesIt) {
    // A mapping someone else left on the letter is replaced.
    ASSERT_TRUE(vdisk::mount("X", folder("elsewhere"), nullptr));
    cv_op::WebDriver driver(settings("x:"));
    Outcome out = openWith(driver, std::string());
    ASSERT_TRUE(out.result.ok) << out.result.detail;
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.result.data, (nlohmann::json{{"drive", "x:"}, {"resourceDir", resource()}}));
    EXPECT_TRUE(fs::isDir(resource()));
    EXPECT_TRUE(treeOf(resource()).empty());
    EXPECT_EQ(mappedFolder("X"), resource());

    out = openWith(driver, site("first", {{"index.html", "one"}, {"old/a.js", "a"}}));
    ASSERT_TRUE(out.result.ok) << out.result.detail;
    EXPECT_EQ(treeOf(resource()), (std::vector<std::string>{"index.html", "old", "old/a.js"}));

    // Again without a close: the folder holds the new site only, the letter maps it once more.
    out = openWith(driver, site("second", {{"index.html", "two"}, {"new.css", "c"}}), "s2");
    ASSERT_TRUE(out.result.ok) << out.result.detail;
    EXPECT_EQ(treeOf(resource()), (std::vector<std::string>{"index.html", "new.css"}));
    EXPECT_EQ(mappedFolder("X"), resource());
    std::string page;
    ASSERT_TRUE(vdisk::resolvePath("X:\\index.html", &page));
    EXPECT_EQ(readAll(page), "two");

    // An empty package after a site empties the folder.
    out = openWith(driver, std::string());
    ASSERT_TRUE(out.result.ok);
    EXPECT_TRUE(treeOf(resource()).empty());
}

// Every failure of open, in the order open meets it. Each completes once with its key and detail
// (never retryable), and a mapping this driver held from the earlier session is released.
TEST_F(WebDriverTest, OpenFailuresInStepOrderReleaseTheEarlierMapping) {
    const std::string good = site("good", {{"index.html", "ok"}});
    const std::string aFile = work_.path() + "/not-a-folder.zip";
    ASSERT_TRUE(fs::writeFile(aFile, "PK"));
    // A socket in a package: listed, but not a file that can be read.
    const std::string withSocket = site("socket", {{"index.html", "ok"}});
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = withSocket + "/z.sock";
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    struct Case {
        const char* name;
        std::string resourceDir;
        std::function<void()> arrange;   // after the successful first open
        std::string msgKey;
        std::string detail;
        const char* logged;
    };
    std::string table;
    ASSERT_TRUE(vdisk::tableDir(&table, nullptr));
    const Case cases[] = {
        {"mkdir", good,
         [&] {
             fs::removeAll(root() + "/web");
             ASSERT_TRUE(fs::writeFile(root() + "/web", "a file where the web folder belongs"));
         },
         "apiOpInternal", "mkdir failed: " + resource(), nullptr},
        {"missing package", work_.path() + "/missing", [] {}, "apiOpInternal",
         "copy resource failed: " + work_.path() + "/missing", nullptr},
        {"package is a file", aFile, [] {}, "apiOpInternal", "copy resource failed: " + aFile, nullptr},
        {"copy fails", withSocket, [] {}, "apiOpInternal", "copy resource failed: " + withSocket,
         "[web_driver] copy failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_op::WebDriver driver(settings());
        ASSERT_TRUE(openWith(driver, good).result.ok);
        ASSERT_EQ(mappedFolder("X"), resource());
        c.arrange();
        CaptureLog log;
        const Outcome out = openWith(driver, c.resourceDir);
        const std::string text = log.take();
        EXPECT_EQ(out.calls, 1);
        EXPECT_FALSE(out.result.ok);
        EXPECT_EQ(out.result.msgKey, c.msgKey);
        EXPECT_EQ(out.result.detail, c.detail);
        EXPECT_FALSE(out.result.retryable);
        EXPECT_TRUE(mappedFolder("X").empty());
        if (c.logged) {
            EXPECT_EQ(cv_test::countOf(text, c.logged + withSocket + "/z.sock -> " + resource() + "/z.sock"), 1)
                << text;
        }
        EXPECT_EQ(cv_test::countOf(text, "[web_driver] mounted"), 0) << text;
        // Released once: the close that follows has nothing left to undo.
        CaptureLog closeLog;
        EXPECT_TRUE(closeOf(driver).result.ok);
        EXPECT_EQ(cv_test::countOf(closeLog.take(), "[web_driver]"), 0);
        fs::removeAll(root());
    }
    ::close(sock);

    // The mapping itself fails (no earlier mapping to release here).
    struct MountCase {
        const char* name;
        const char* drive;
        std::function<void()> arrange;
        const char* detail;
    };
    const MountCase mountCases[] = {
        {"letter", "Q", [] {}, "invalid_drive"},
        {"occupied", "X", [&] { ASSERT_TRUE(fs::makeDirs(table + "/X")); }, "drive_occupied"},
        {"no table", "X",
         [&] {
             fs::removeAll(table);
             ASSERT_TRUE(fs::writeFile(table, "not a folder"));
         },
         "define_failed"},
    };
    for (const MountCase& c : mountCases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        cv_op::WebDriver driver(settings(c.drive));
        const Outcome out = openWith(driver, good);
        EXPECT_EQ(out.calls, 1);
        EXPECT_FALSE(out.result.ok);
        EXPECT_EQ(out.result.msgKey, "apiOpVdiskUnavailable");
        EXPECT_EQ(out.result.detail, c.detail);
        EXPECT_FALSE(out.result.retryable);
        // The files were prepared before the mapping was tried.
        EXPECT_EQ(readAll(resource() + "/index.html"), "ok");
        // Something under the letter's name that is no mapping is never removed.
        if (std::string(c.name) == "occupied") EXPECT_TRUE(fs::isDir(table + "/X"));
    }
}

TEST_F(WebDriverTest, CloseReleasesOnlyWhatTheDriverMapped) {
    cv_op::WebDriver driver(settings());
    ASSERT_TRUE(openWith(driver, site("pkg", {{"index.html", "x"}})).result.ok);
    {
        CaptureLog log;
        const Outcome out = closeOf(driver, true, true);   // both flags are ignored
        const std::string text = log.take();
        EXPECT_EQ(out.calls, 1);
        ASSERT_TRUE(out.result.ok);
        EXPECT_EQ(out.result.data, (nlohmann::json{{"released", true}}));
        EXPECT_TRUE(mappedFolder("X").empty());
        EXPECT_EQ(cv_test::countOf(text, "[web_driver] unmounted X"), 1) << text;
        // The site stays in its folder; only the letter is released.
        EXPECT_EQ(readAll(resource() + "/index.html"), "x");
    }

    // A second close, and a close without an open: released, nothing logged, and a mapping
    // someone else made since stays.
    const std::string other = folder("other");
    ASSERT_TRUE(vdisk::mount("X", other, nullptr));
    cv_op::WebDriver fresh(settings());
    for (cv_op::WebDriver* d : {&driver, &fresh}) {
        CaptureLog log;
        const Outcome out = closeOf(*d);
        EXPECT_EQ(out.calls, 1);
        EXPECT_TRUE(out.result.ok);
        EXPECT_EQ(out.result.data, (nlohmann::json{{"released", true}}));
        EXPECT_EQ(cv_test::countOf(log.take(), "[web_driver]"), 0);
        EXPECT_EQ(mappedFolder("X"), other);
    }
}

TEST_F(WebDriverTest, DestructionReleasesTheDriversMappingOnly) {
    {
        auto driver = cv_op::makeWebDriver(settings("Y"));
        Outcome out;
        cv_op::OpenRequest request;
        request.sid = "s1";
        driver->open(request, recordInto(&out));
        ASSERT_TRUE(out.result.ok) << out.result.detail;
        ASSERT_EQ(mappedFolder("Y"), resource());
    }
    EXPECT_TRUE(mappedFolder("Y").empty());

    // Closed before, or never opened: the letter's later mapping by someone else stays.
    const std::string other = folder("other");
    {
        cv_op::WebDriver closed(settings("Y"));
        ASSERT_TRUE(openWith(closed, std::string()).result.ok);
        closeOf(closed);
        ASSERT_TRUE(vdisk::mount("Y", other, nullptr));
        cv_op::WebDriver never(settings("Y"));
    }
    EXPECT_EQ(mappedFolder("Y"), other);
}

TEST_F(WebDriverTest, NotificationsAreLoggedAndIgnored) {
    cv_op::WebDriver driver(settings());
    CaptureLog log;
    driver.onNotification(cv_op::AddinMessage{4, "SaveFinished", nlohmann::json{{"a", 1}}});
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "[web_driver] notification ignored: clientId=4 name=SaveFinished"), 1) << text;
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(WebDriverTest, CopyTreeCreatesTheTargetAndAcceptsAnEmptySource) {
    const std::string empty = folder("empty");
    const std::string target = work_.path() + "/a/b/c";
    EXPECT_TRUE(cv_op::WebDriver::copyTree(empty, target));
    EXPECT_TRUE(fs::isDir(target));
    // A target that cannot be made.
    ASSERT_TRUE(fs::writeFile(work_.path() + "/blocker", "x"));
    EXPECT_FALSE(cv_op::WebDriver::copyTree(empty, work_.path() + "/blocker/t"));
    // A folder in the source whose place in the target is taken by a file.
    const std::string src = site("nested", {{"sub/f.txt", "f"}});
    const std::string taken = folder("taken");
    ASSERT_TRUE(fs::writeFile(taken + "/sub", "a file"));
    EXPECT_FALSE(cv_op::WebDriver::copyTree(src, taken));
}

} // namespace
} // namespace optest

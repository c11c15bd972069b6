#include "common/qt/tray_promote.h"

#include "common/cv_log.h"
#include "common/qt/ini_registry_store.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using cv_common_qt::IniRegistryStore;
using cv_common_qt::IRegistryStore;
using cv_common_qt::TrayPromote;

namespace {

const char* const kExe = "/opt/Corvel/cv_mivo/cv_mivo";
const char* const kRoot = "[Control Panel\\NotifyIconSettings]\n";

const std::string kRootMissing = "NotifyIconSettings 根键不存在";
const std::string kNothingToWrite = "本进程子键已是 IsPromoted=1，无需写入";
const std::string kWriteFailed = "写入 IsPromoted 失败";
const std::string kDone = "托盘图标已设为默认显示";
const std::string kNoMatch = "，无一匹配本进程 exe：";
const std::string kExisting = "[TrayPromote] 现存 ExecutablePath：";
const std::string kGiveUp = "约 70s 内未匹配到本进程的 NotifyIconSettings 子键，放弃";
const std::string kNoPath = "取不到本进程可执行文件路径，跳过";

std::string subkey(const std::string& name, const std::string& exe, const std::string& extra = "") {
    return "[Control Panel\\NotifyIconSettings\\" + name + "]\n\"ExecutablePath\"=\"" + exe + "\"\n" + extra;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Counts the store's calls and can refuse writes.
class CountingStore : public IRegistryStore {
public:
    explicit CountingStore(const QString& path) : inner_(path) {}
    bool subkeyNames(const QString& k, QStringList* n) const override { ++enumerations; return inner_.subkeyNames(k, n); }
    bool readString(const QString& k, const QString& v, QString* o) const override { return inner_.readString(k, v, o); }
    bool readDword(const QString& k, const QString& v, quint32* o) const override { return inner_.readDword(k, v, o); }
    bool writeDword(const QString& k, const QString& v, quint32 x) override {
        ++writes;
        return refuseWrites ? false : inner_.writeDword(k, v, x);
    }
    mutable std::atomic<int> enumerations{0};
    std::atomic<int> writes{0};
    bool refuseWrites = false;

private:
    IniRegistryStore inner_;
};

class TrayPromoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cv_common::CvLog::instance().init(dir_.file("logs"), "promote.log", "", 5, 5, 10, 20, 10));
        store_ = std::make_shared<CountingStore>(QString::fromStdString(hive()));
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }

    std::string hive() const { return dir_.file("hkcu.ini"); }
    void writeHive(const std::string& text) { ASSERT_TRUE(cv_test::writeFile(hive(), text)); }
    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(dir_.file("logs") + "/promote.log");
    }
    quint32 promoted(const std::string& name, bool* present = nullptr) {
        quint32 v = 0;
        const bool ok = IniRegistryStore(QString::fromStdString(hive()))
                            .readDword(QString::fromStdString("Control Panel\\NotifyIconSettings\\" + name),
                                       "IsPromoted", &v);
        if (present) *present = ok;
        return ok ? v : 0;
    }

    // Hooks whose waits are recorded (and act through onSleep) instead of waiting.
    TrayPromote::Hooks hooks() {
        TrayPromote::Hooks h;
        h.registry = store_;
        h.executablePath = [] { return QString::fromLatin1(kExe); };
        auto sleeps = sleeps_;
        auto onSleep = onSleep_;
        h.sleep = [sleeps, onSleep](int ms) {
            sleeps->push_back(ms);
            if (*onSleep) (*onSleep)(static_cast<int>(sleeps->size()));
        };
        auto spawned = spawned_;
        h.spawn = [spawned](std::function<void()> body) { spawned->push_back(std::move(body)); };
        return h;
    }
    int totalSleptMs() const {
        int t = 0;
        for (int ms : *sleeps_) t += ms;
        return t;
    }

    cv_test::TempDir dir_;
    std::shared_ptr<CountingStore> store_;
    std::shared_ptr<std::vector<int>> sleeps_ = std::make_shared<std::vector<int>>();
    std::shared_ptr<std::function<void(int)>> onSleep_ = std::make_shared<std::function<void(int)>>();
    std::shared_ptr<std::vector<std::function<void()>>> spawned_ =
        std::make_shared<std::vector<std::function<void()>>>();
};

TEST_F(TrayPromoteTest, OneAttemptFindsAndPromotesThisProgramsSubkeys) {
    struct Case {
        const char* name;
        std::string hive;   // empty: no file at all
        bool verbose;
        int result;
        std::vector<std::string> promotedKeys;   // IsPromoted is 1 afterwards
        std::vector<std::string> logHas;
        std::vector<std::string> logLacks;
    };
    const std::string lower = "/opt/corvel/CV_MIVO/cv_mivo";
    const Case cases[] = {
        {"no file", "", true, 1, {}, {kRootMissing}, {}},
        {"no root, quiet", "[Software\\Other]\n", false, 1, {}, {}, {kRootMissing}},
        {"root without subkeys", kRoot, true, 1, {}, {"[TrayPromote] 子键数= 0 " + kNoMatch + " " + kExe}, {kExisting}},
        {"missing value", subkey("A", kExe), true, 0, {"A"},
         {"[TrayPromote] 子键  A  IsPromoted:  缺失（从未配置）  → 1", kDone}, {}},
        {"hidden icon", subkey("A", kExe, "\"IsPromoted\"=dword:00000000\n"), false, 0, {"A"},
         {"IsPromoted:  0（曾被隐藏）  → 1", kDone}, {}},
        {"other value", subkey("A", kExe, "\"IsPromoted\"=dword:00000007\n"), false, 0, {"A"}, {"0（曾被隐藏）"}, {}},
        {"wrong type counts as missing", subkey("A", kExe, "\"IsPromoted\"=\"1\"\n"), false, 0, {"A"},
         {"缺失（从未配置）"}, {}},
        {"already promoted", subkey("A", kExe, "\"IsPromoted\"=dword:00000001\n"), true, 0, {"A"}, {kNothingToWrite},
         {kDone}},
        {"letter case differs", subkey("A", lower), false, 0, {"A"}, {kDone}, {}},
        {"no path normalisation", subkey("A", "/opt/Corvel/cv_mivo/./cv_mivo") + subkey("B", "/opt//Corvel/cv_mivo/cv_mivo"),
         true, 1, {}, {"子键数= 2 ", kExisting + " /opt/Corvel/cv_mivo/./cv_mivo; /opt//Corvel/cv_mivo/cv_mivo; "}, {}},
        {"both subkeys of this program", subkey("A", kExe) + subkey("B", "/usr/bin/other") + subkey("C", lower), false, 0,
         {"A", "C"}, {" A ", " C "}, {" B "}},
        {"entries without a path", std::string(kRoot) + "[Control Panel\\NotifyIconSettings\\E]\n\"x\"=\"y\"\n" +
                                       subkey("F", ""),
         true, 1, {}, {kExisting + " <无 ExecutablePath>; <无 ExecutablePath>; "}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(hive().c_str());
        if (!c.hive.empty()) writeHive(c.hive);
        const std::string before = log();
        TrayPromote promote(hooks());
        EXPECT_EQ(promote.tryPromote(kExe, c.verbose), c.result);
        const std::string lines = log().substr(before.size());
        for (const std::string& k : c.promotedKeys) EXPECT_EQ(promoted(k), 1u) << k;
        for (const std::string& t : c.logHas) EXPECT_NE(lines.find(t), std::string::npos) << t << "\n" << lines;
        for (const std::string& t : c.logLacks) EXPECT_EQ(lines.find(t), std::string::npos) << t << "\n" << lines;
    }
}

TEST_F(TrayPromoteTest, TheVerboseListStopsGrowingAtEightHundredBytes) {
    std::string text = kRoot;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back("/usr/lib/some-unrelated-app-" + std::to_string(100 + i) + "/bin");   // 36 bytes
        text += subkey("K" + std::to_string(i), paths.back());
    }
    text += "[Control Panel\\NotifyIconSettings\\NoPath]\n";
    writeHive(text);
    TrayPromote promote(hooks());
    ASSERT_EQ(promote.tryPromote(kExe, true), TrayPromote::NotFound);

    std::string expected;
    for (const std::string& p : paths)
        if (expected.size() < 800) expected += p + "; ";
    expected += "<无 ExecutablePath>; ";   // appended whatever the length
    EXPECT_NE(log().find(kExisting + " " + expected + " \n"), std::string::npos) << log();
}

TEST_F(TrayPromoteTest, AFailedWriteStopsAtOnce) {
    writeHive(subkey("A", kExe) + subkey("B", kExe));
    store_->refuseWrites = true;
    TrayPromote promote(hooks());
    EXPECT_EQ(promote.tryPromote(kExe, false), TrayPromote::WriteFailed);
    EXPECT_EQ(store_->writes.load(), 1);   // B is not visited
    EXPECT_NE(log().find("[warning]"), std::string::npos);
    EXPECT_NE(log().find(kWriteFailed), std::string::npos);
}

TEST_F(TrayPromoteTest, StartMakesOneAttemptAndRetriesOnlyWhenNothingWasFound) {
    struct Case {
        const char* name;
        std::string hive;
        bool withPath;
        int attempts;
        size_t threads;
    };
    const Case cases[] = {
        {"found", subkey("A", kExe), true, 1, 0},
        {"write failed", subkey("A", kExe), true, 1, 0},
        {"not found yet", kRoot, true, 1, 1},
        {"no executable path", kRoot, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeHive(c.hive);
        store_ = std::make_shared<CountingStore>(QString::fromStdString(hive()));
        store_->refuseWrites = std::string(c.name) == "write failed";
        spawned_->clear();
        auto h = hooks();
        if (!c.withPath) h.executablePath = [] { return QString(); };
        const std::string before = log();
        TrayPromote promote(h);
        promote.start();
        promote.start();   // later calls do nothing
        EXPECT_EQ(store_->enumerations.load(), c.attempts);
        EXPECT_EQ(spawned_->size(), c.threads);
        EXPECT_EQ(log().substr(before.size()).find(kNoPath) != std::string::npos, !c.withPath);
    }
}

TEST_F(TrayPromoteTest, WithoutTheRootKeyTheScheduleGivesUpAfterAboutSeventySeconds) {
    size_t missingBeforeLastWait = 0;
    *onSleep_ = [&](int n) {
        if (n == 50) missingBeforeLastWait = occurrences(log(), kRootMissing);
    };
    TrayPromote promote(hooks());
    promote.start();
    ASSERT_EQ(spawned_->size(), 1u);
    (*spawned_)[0]();   // the background body, run here

    std::vector<int> expected(20, 500);
    expected.insert(expected.end(), 30, 2000);
    EXPECT_EQ(*sleeps_, expected);
    EXPECT_EQ(totalSleptMs(), 70000);
    EXPECT_EQ(store_->enumerations.load(), 51);
    const std::string lines = log();
    EXPECT_EQ(occurrences(lines, kRootMissing), 2u);   // the first attempt and the 30th slow one
    EXPECT_EQ(missingBeforeLastWait, 1u);
    EXPECT_EQ(occurrences(lines, kGiveUp), 1u);
    EXPECT_GT(lines.find(kGiveUp), lines.rfind(kRootMissing));
}

TEST_F(TrayPromoteTest, ASubkeyThatAppearsLaterIsPromotedInTheFastPhase) {
    writeHive(kRoot);
    *onSleep_ = [this](int) {
        if (totalSleptMs() == 3000) writeHive(std::string(kRoot) + subkey("Late", kExe));
    };
    TrayPromote promote(hooks());
    promote.threadProc(kExe);
    EXPECT_EQ(sleeps_->size(), 6u);   // found by the attempt after the 3 s wait
    EXPECT_EQ(promoted("Late"), 1u);
    const std::string lines = log();
    EXPECT_NE(lines.find(" Late "), std::string::npos);
    EXPECT_NE(lines.find(kDone), std::string::npos);
    EXPECT_EQ(lines.find(kGiveUp), std::string::npos);
}

TEST_F(TrayPromoteTest, OnceExitHasBegunTheThreadWritesNothing) {
    writeHive(kRoot);
    TrayPromote promote(hooks());
    *onSleep_ = [this, &promote](int n) {
        if (n == 3) {
            writeHive(std::string(kRoot) + subkey("A", kExe));   // would be promoted by the next try
            promote.beginExit();
        }
    };
    const std::string before = log();
    promote.threadProc(kExe);
    EXPECT_TRUE(promote.exitBegun());
    EXPECT_EQ(sleeps_->size(), 3u);
    EXPECT_EQ(store_->enumerations.load(), 2);
    bool present = true;
    promoted("A", &present);
    EXPECT_FALSE(present);
    EXPECT_EQ(log(), before);
}

TEST_F(TrayPromoteTest, TheDetachedThreadPromotesInTheBackground) {
    writeHive(kRoot);
    auto h = hooks();
    h.spawn = nullptr;   // a real detached thread
    const std::string late = std::string(kRoot) + subkey("Bg", kExe);
    const std::string path = hive();
    auto mu = std::make_shared<std::mutex>();
    h.sleep = [late, path, mu](int) {
        std::lock_guard<std::mutex> l(*mu);
        cv_test::writeFile(path, late);
    };
    TrayPromote promote(h);
    promote.start();

    QElapsedTimer t;
    t.start();
    // Done when its last line is written (the logger must outlive it).
    while (log().find(kDone) == std::string::npos && t.elapsed() < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(promoted("Bg"), 1u);
    EXPECT_NE(log().find(kDone), std::string::npos);
}

} // namespace

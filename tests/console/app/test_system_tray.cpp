#include "tests/console/app/app_test_support.h"
#include "console/app/system_tray.h"

#include "common/cv_log.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/mivo_message_texts.h"
#include "console/app/tray_notifier.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using cv_common_qt::ScopedUiPrompter;
using cv_common_qt::ScriptedUiPrompter;
using cv_mivo::MivoConfig;
using cv_mivo::SystemTray;

namespace {

using namespace cv_app_test;

QString text(const char* key) { return cv_common_qt::MsgCatalog::translate(QString::fromLatin1(key)); }


// Records the notices instead of showing them.
class FakeNotifier : public cv_mivo::Notifier {
public:
    struct Notice {
        QString title, body;
        int timeoutMs;
    };
    explicit FakeNotifier(QObject* parent) : Notifier(parent) {}
    bool isAvailable() const override { return available; }
    bool notify(const QString& title, const QString& body, int timeoutMs) override {
        notices.push_back({title, body, timeoutMs});
        return available;
    }
    void click() { emit defaultActionInvoked(); }

    bool available = true;
    std::vector<Notice> notices;
};

// Single-shot timers that fire when the test says so.
struct FakeTimers {
    struct Timer {
        int ms;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    std::vector<Timer> pending;

    std::vector<int> delays() const {
        std::vector<int> out;
        for (const Timer& t : pending) out.push_back(t.ms);
        return out;
    }
    // Fires everything pending, earliest first (as they would fire from the moment of scheduling).
    void fireAll() {
        std::vector<Timer> due;
        due.swap(pending);
        std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.ms < b.ms; });
        for (Timer& t : due)
            if (t.context) t.fn();
    }
};

struct Open {
    std::string url;
    cv_webpage::BrowserConfig config;
};

class SystemTrayTest : public ::testing::Test {
protected:
    SystemTrayTest() : env_("LOCALAPPDATA", tmp_.path()), use_(ui_) {}

    void SetUp() override {
        ensureApp();
        cv_mivo::registerMivoMessageTexts();
        ASSERT_TRUE(cv_common::CvLog::instance().init(tmp_.file("logs"), "tray.log", "", 5, 5, 10, 20, 10));
    }
    void TearDown() override {
        tray_.reset();
        cv_common::CvLog::instance().shutdown();
    }

    void configure(const std::string& ini) {
        ASSERT_TRUE(cv_test::writeFile(tmp_.path() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini", ini));
        config_ = std::make_unique<MivoConfig>();
        config_->setTemplateDir(QString::fromStdString(tmp_.file("no-template")));
        ASSERT_TRUE(config_->initPhase1("cv_mivo", 29292));
    }

    SystemTray& make(bool trayAvailable = true) {
        if (!config_) configure("");
        SystemTray::Hooks h;
        h.config = config_.get();
        h.trayAvailable = [trayAvailable] { return trayAvailable; };
        h.nowMs = [this] { return now_; };
        h.singleShot = [this](int ms, QObject* ctx, std::function<void()> fn) {
            timers_.pending.push_back({ms, ctx, std::move(fn)});
        };
        h.makeNotifier = [this](QSystemTrayIcon*, QObject* parent) {
            notifier_ = new FakeNotifier(parent);
            return notifier_;
        };
        h.openPage = [this](const QString& url, const cv_webpage::BrowserConfig& c) { opens_.push_back({s(url), c}); };
        h.closePages = [this](const cv_webpage::BrowserConfig&, std::string* detail) {
            ++closeCalls_;
            *detail = "closed-detail";
            return 2;
        };
        h.openUrl = [this](const QUrl& url) {
            openedUrls_.push_back(s(url.toString()));
            return true;
        };
        h.promoteIcon = [this] { ++promotions_; };
        tray_ = std::make_unique<SystemTray>(nullptr, h);
        return *tray_;
    }

    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(tmp_.file("logs") + "/tray.log");
    }
    std::vector<std::string> noticeBodies() const {
        std::vector<std::string> out;
        for (const auto& n : notifier_->notices) out.push_back(s(n.title) + "|" + s(n.body));
        return out;
    }
    std::string notice(const char* title, const char* body) const { return s(text(title)) + "|" + s(text(body)); }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv env_;
    ScriptedUiPrompter ui_;
    ScopedUiPrompter use_;
    std::unique_ptr<MivoConfig> config_;
    std::unique_ptr<SystemTray> tray_;
    FakeNotifier* notifier_ = nullptr;
    FakeTimers timers_;
    qint64 now_ = 1'700'000'000'000;
    std::vector<Open> opens_;
    std::vector<std::string> openedUrls_;
    int closeCalls_ = 0;
    int promotions_ = 0;
};

const char* const kWithUrl = "[center]\nweb_teacher_url =  http://teacher.example/page  \n";

TEST_F(SystemTrayTest, WithATrayTheIconIsPromotedAndShownWithItsMenu) {
    SystemTray& tray = make(true);
    EXPECT_EQ(promotions_, 1);
    EXPECT_TRUE(tray.icon()->isVisible());
    EXPECT_EQ(s(tray.icon()->toolTip()), s(text("mivo.tray.tooltip")));
    EXPECT_FALSE(tray.icon()->icon().isNull());
    EXPECT_EQ(tray.icon()->contextMenu(), tray.menu());

    const QList<QAction*> items = tray.menu()->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(s(items[0]->text()), "打开教师页面");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(s(items[2]->text()), "完全退出");
    EXPECT_TRUE(ui_.records().isEmpty());
}

// Without a tray nothing waits for the user: construction shows nothing, and the window saying
// so comes from the event loop in place of the ready notice, without blocking it.
TEST_F(SystemTrayTest, WithoutATrayTheConsoleRunsHeadlessAndSaysSoWithoutWaiting) {
    configure(kWithUrl);
    SystemTray& tray = make(false);
    EXPECT_EQ(promotions_, 0);
    EXPECT_FALSE(tray.icon()->isVisible());
    EXPECT_TRUE(ui_.records().isEmpty());
    EXPECT_NE(log().find("[warning]"), std::string::npos);
    EXPECT_NE(log().find("system tray not available — service running headless"), std::string::npos);
    EXPECT_EQ(tray.menu()->actions().size(), 3);   // built all the same

    tray.showReadyNotice();
    tray.onActivationRequested();
    tray.scheduleAutoOpen();
    EXPECT_EQ(timers_.delays(), (std::vector<int>{800, 1200}));   // the window, the automatic opening
    EXPECT_TRUE(ui_.records().isEmpty());
    timers_.fireAll();
    ASSERT_EQ(ui_.records().size(), 1);
    EXPECT_EQ(ui_.records()[0].kind, ScriptedUiPrompter::Record::NonModalMessage);
    EXPECT_EQ(ui_.records()[0].icon, QMessageBox::Information);
    EXPECT_EQ(s(ui_.records()[0].title), "系统托盘");
    EXPECT_EQ(s(ui_.records()[0].text), s(text("mivo.tray.notAvailableBody")));
    EXPECT_EQ(ui_.unansweredCount(), 0);
    EXPECT_TRUE(notifier_->notices.empty());
    EXPECT_EQ(opens_.size(), 1u);
}

TEST_F(SystemTrayTest, StartUpNoticeAndAutomaticOpeningFollowTheirTimings) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<int> delays;
        const char* readyBody;
        size_t opensAfterStart;
    };
    const Case cases[] = {
        {"with a teacher page URL", kWithUrl, {800, 1200}, "mivo.tray.readyBody", 1},
        {"without one", "[center]\nweb_teacher_url =   \n", {800}, "mivo.tray.readyBodyManual", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opens_.clear();
        configure(c.ini);
        SystemTray& tray = make(true);
        tray.showReadyNotice();
        tray.scheduleAutoOpen();
        EXPECT_EQ(timers_.delays(), c.delays);
        EXPECT_TRUE(notifier_->notices.empty());

        timers_.fireAll();
        EXPECT_EQ(noticeBodies(), std::vector<std::string>{notice("mivo.tray.readyTitle", c.readyBody)});
        EXPECT_EQ(notifier_->notices[0].timeoutMs, 5000);
        EXPECT_EQ(tray.noticeState(), SystemTray::ReadyNotice);
        ASSERT_EQ(opens_.size(), c.opensAfterStart);
        if (!opens_.empty()) EXPECT_EQ(opens_[0].url, "http://teacher.example/page");   // trimmed
    }
    EXPECT_NE(log().find("未配置 [center] web_teacher_url，跳过启动自动打开教师页"), std::string::npos);
}

TEST_F(SystemTrayTest, ClickingTheReadyNoticeOpensThePageOnlyWhenItWasNotOpenedAutomatically) {
    // With a URL: the page opened at start-up, the click is only logged.
    configure(kWithUrl);
    make(true);
    tray_->showReadyNotice();
    tray_->scheduleAutoOpen();
    timers_.fireAll();
    ASSERT_EQ(opens_.size(), 1u);
    now_ += 10000;
    notifier_->click();
    EXPECT_EQ(opens_.size(), 1u);
    EXPECT_NE(log().find("首启气泡点击忽略：教师页已在启动时自动打开"), std::string::npos);

    // Without a URL: the click takes the manual path, which reports the missing setting.
    configure("");
    make(true);
    tray_->showReadyNotice();
    tray_->scheduleAutoOpen();
    timers_.fireAll();
    notifier_->click();
    EXPECT_TRUE(opens_.size() == 1u);
    ASSERT_EQ(ui_.records().size(), 1);
    EXPECT_EQ(ui_.records()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(s(ui_.records()[0].title), s(text("mivo.config.missingTitle")));
    EXPECT_EQ(s(ui_.records()[0].text), s(text("mivo.config.missingWebTeacherUrl")));
}

TEST_F(SystemTrayTest, ASecondStartShowsTheAlreadyRunningNoticeWhoseClickOpensThePage) {
    configure(kWithUrl);
    SystemTray& tray = make(true);
    tray.onActivationRequested();
    EXPECT_EQ(timers_.delays(), std::vector<int>{300});
    EXPECT_EQ(timers_.pending[0].context, tray.icon());
    EXPECT_NE(log().find("收到重复启动激活请求，弹出已在运行提示"), std::string::npos);

    timers_.fireAll();
    EXPECT_EQ(noticeBodies(), std::vector<std::string>{notice("mivo.tray.alreadyRunningTitle", "mivo.tray.alreadyRunningBody")});
    EXPECT_EQ(tray.noticeState(), SystemTray::AlreadyRunningNotice);
    notifier_->click();
    ASSERT_EQ(opens_.size(), 1u);

    // A notifier that cannot show anything: no notice, and the state stays.
    notifier_->available = false;
    tray.onActivationRequested();
    timers_.fireAll();
    EXPECT_EQ(notifier_->notices.size(), 1u);
    EXPECT_EQ(tray.noticeState(), SystemTray::AlreadyRunningNotice);
}

TEST_F(SystemTrayTest, OpenRequestsCloserThanHalfASecondAreDropped) {
    struct Step {
        qint64 at;
        bool opens;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"499 ms after the last accepted", {{10000, true}, {10499, false}, {10500, true}}},
        {"measured from the last accepted one", {{10000, true}, {10300, false}, {10600, true}, {11000, false}}},
        {"clock set back", {{10000, true}, {5000, false}, {10499, false}, {10500, true}}},
    };
    configure(kWithUrl);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(true);
        opens_.clear();
        for (const Step& st : c.steps) {
            SCOPED_TRACE(st.at);
            const size_t before = opens_.size();
            now_ = st.at;
            tray_->onOpenTeacherPage();
            EXPECT_EQ(opens_.size(), before + (st.opens ? 1 : 0));
        }
    }
    EXPECT_NE(log().find("教师页打开请求被 500ms 闸门抑制"), std::string::npos);
    EXPECT_NE(log().find("打开教师页（受控窗口）: http://teacher.example/page"), std::string::npos);
}

TEST_F(SystemTrayTest, IconActivationsOpenThePageOrTheMenu) {
    configure(kWithUrl);
    SystemTray& tray = make(true);
    tray.onTrayActivated(QSystemTrayIcon::Trigger);
    now_ += 200;
    tray.onTrayActivated(QSystemTrayIcon::DoubleClick);   // the second request of a double click
    EXPECT_EQ(opens_.size(), 1u);
    now_ += 1000;
    tray.onTrayActivated(QSystemTrayIcon::MiddleClick);
    tray.onTrayActivated(QSystemTrayIcon::Unknown);
    EXPECT_EQ(opens_.size(), 1u);
    EXPECT_FALSE(tray.menu()->isVisible());
    tray.onTrayActivated(QSystemTrayIcon::Context);
    EXPECT_TRUE(tray.menu()->isVisible());
    tray.menu()->hide();

    tray.openAction()->trigger();   // the menu item
    EXPECT_EQ(opens_.size(), 2u);
}

TEST_F(SystemTrayTest, BrowserSettingsBecomeLauncherSettings) {
    struct Case {
        const char* openMode;
        const char* coldStart;
        int mode;
        const char* policy;
    };
    const Case cases[] = {
        {"  KiOsK ", "relaunch", 2, "relaunch"},
        {"DEFAULT", " ReLaunch ", 0, "relaunch"},
        {"app", "focus", 1, "focus"},
        {"tab", "restart", 1, "focus"},
        {"", "", 1, "focus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openMode);
        configure(std::string(kWithUrl) + "[browser]\nopen_mode=" + c.openMode + "\ncold_start_policy=" + c.coldStart +
                  "\nbrowser_path=/usr/bin/chromium\nuser_data_dir=/tmp/prof\ntitle_match=Teacher\nwidth=1280\n"
                  "height=800\nreuse_window=false\nstart_maximized=true\nenabled=true\n");
        make(true);
        opens_.clear();
        tray_->onOpenTeacherPage();
        ASSERT_EQ(opens_.size(), 1u);
        const cv_webpage::BrowserConfig& b = opens_[0].config;
        EXPECT_EQ(b.openMode, c.mode);
        EXPECT_EQ(b.coldStartPolicy, c.policy);
        EXPECT_TRUE(b.enabled);
        EXPECT_EQ(b.browserPath, s(config_->browserPath()));
        EXPECT_EQ(b.userDataDir, s(config_->browserUserDataDir()));
        EXPECT_EQ(b.titleMatch, s(config_->browserTitleMatch()));
        EXPECT_EQ(b.width, config_->browserWidth());
        EXPECT_EQ(b.height, config_->browserHeight());
        EXPECT_EQ(b.reuseWindow, config_->browserReuseWindow());
        EXPECT_EQ(b.startMaximized, config_->browserStartMaximized());
    }
}

TEST_F(SystemTrayTest, OpenOutcomesAreLoggedAndAFailureIsNoticed) {
    struct Case {
        int outcome;
        bool notifierAvailable;
        const char* line;
        bool notice;
    };
    const Case cases[] = {
        {3, true, "打开教师页失败: no browser ", true},
        {3, false, "打开教师页失败: no browser ", false},
        {2, true, "教师页降级为系统默认打开: no browser ", false},
        {1, true, "教师页打开完成: no browser ", false},
        {0, true, "教师页打开完成: no browser ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        make(true);
        notifier_->available = c.notifierAvailable;
        const size_t before = log().size();
        tray_->onPageOpenFinished(c.outcome, QStringLiteral("no browser"));
        const std::string lines = log().substr(before);
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.outcome >= 2 ? "[warning]" : "[info]"), std::string::npos) << lines;
        if (c.notice) {
            EXPECT_EQ(noticeBodies(), std::vector<std::string>{notice("mivo.tray.browserFailTitle", "mivo.tray.browserFailBody")});
            EXPECT_EQ(tray_->noticeState(), SystemTray::BrowserFailNotice);
            notifier_->click();   // the failure notice's click tries again
            EXPECT_EQ(ui_.records().size(), 1);   // no URL configured: the missing-setting box
        } else {
            EXPECT_TRUE(notifier_->notices.empty());
            EXPECT_EQ(tray_->noticeState(), SystemTray::NoNotice);
        }
    }
}

TEST_F(SystemTrayTest, QuittingNeedsAYes) {
    struct Case {
        const char* name;
        int answer;   // index of the pressed button, -1 closed
        bool quits;
    };
    const Case cases[] = {{"no", 1, false}, {"closed", -1, false}, {"yes", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(true);
        int quits = 0;
        QObject::connect(tray_.get(), &SystemTray::quitRequested, [&quits] { ++quits; });
        ScriptedUiPrompter ui;
        ScopedUiPrompter use(ui);
        ui.answerMessageBox(c.answer);
        closeCalls_ = 0;
        tray_->quitAction()->trigger();

        ASSERT_EQ(ui.records().size(), 1);
        const auto& box = ui.records()[0];
        EXPECT_EQ(box.icon, QMessageBox::Question);
        EXPECT_EQ(s(box.title), "完全退出");
        EXPECT_EQ(s(box.text), s(text("mivo.tray.quitConfirm")));
        EXPECT_EQ(box.buttons, (QStringList{"完全退出", text("mivo.ui.cancel")}));
        EXPECT_EQ(quits, c.quits ? 1 : 0);
        EXPECT_EQ(closeCalls_, c.quits ? 1 : 0);
    }
    EXPECT_NE(log().find("exit: closed pages= 2 closed-detail "), std::string::npos);
}

TEST_F(SystemTrayTest, TheQuitBoxDefaultsToCancel) {
    make(true);
    int quits = 0;
    QObject::connect(tray_.get(), &SystemTray::quitRequested, [&quits] { ++quits; });
    tray_->onQuitRequested();   // nobody answers: the default button is taken
    EXPECT_EQ(ui_.unansweredCount(), 1);
    EXPECT_EQ(quits, 0);
    ASSERT_EQ(ui_.records().size(), 1);
    EXPECT_TRUE(ui_.records()[0].stayOnTop);
    EXPECT_TRUE(ui_.records()[0].fixedSizeDialog);
}

TEST_F(SystemTrayTest, TheFamilyPageGoesToTheSystemHandler) {
    configure("[center]\nweb_family_url=http://family.example/p?a=1\n");
    make(true);
    tray_->onOpenFamilyPage();
    now_ += 100;   // no gate here
    tray_->onOpenFamilyPage();
    EXPECT_EQ(openedUrls_, (std::vector<std::string>{"http://family.example/p?a=1", "http://family.example/p?a=1"}));
    EXPECT_TRUE(opens_.empty());

    configure("");
    make(true);
    tray_->onOpenFamilyPage();
    ASSERT_EQ(ui_.records().size(), 1);
    EXPECT_EQ(s(ui_.records()[0].text), s(text("mivo.config.missingWebFamilyUrl")));
    EXPECT_EQ(openedUrls_.size(), 2u);
}

TEST_F(SystemTrayTest, ServiceInformationListsAddressesPortAndRoutes) {
    make(true);
    tray_->setServiceInfo({"192.168.1.5", "127.0.0.1"}, 29292, {"GET /api/health", "POST /api/mivo/teacher/login"});
    tray_->onShowServiceInfo();
    ASSERT_EQ(ui_.records().size(), 1);
    EXPECT_EQ(ui_.records()[0].icon, QMessageBox::Information);
    EXPECT_EQ(s(ui_.records()[0].title), s(text("mivo.tray.serviceInfoTitle")));
    EXPECT_EQ(s(ui_.records()[0].text),
              "IP:\n  192.168.1.5\n  127.0.0.1\n\n端口: 29292\n\nAPI 接口列表:\n  GET /api/health\n"
              "  POST /api/mivo/teacher/login\n");
    EXPECT_EQ(s(ui_.records()[0].styleSheet), "QMessageBox { font-family: monospace; }");
}

TEST_F(SystemTrayTest, TheTrayNotifierSkipsNoticesWithoutAVisibleTrayIcon) {
    QSystemTrayIcon icon;
    cv_mivo::TrayNotifier notifier(&icon);
    cv_mivo::TrayNotifier noIcon(nullptr);
    EXPECT_FALSE(noIcon.isAvailable());
    EXPECT_FALSE(noIcon.notify("t", "b", 5000));
    EXPECT_FALSE(notifier.isAvailable());   // not visible
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        icon.show();
        EXPECT_FALSE(notifier.isAvailable());
        EXPECT_FALSE(notifier.notify("标题", "b", 5000));
        EXPECT_NE(log().find("[Notify] tray notifier unavailable; skip: 标题 "), std::string::npos);
    } else {
        icon.setIcon(QIcon(":/resource/icon/mivo_teacher.png"));
        icon.show();
        EXPECT_TRUE(notifier.isAvailable());
        EXPECT_TRUE(notifier.notify("标题", "b", 5000));
    }
    int clicked = 0;
    QObject::connect(&notifier, &cv_mivo::Notifier::defaultActionInvoked, [&clicked] { ++clicked; });
    emit icon.messageClicked();
    EXPECT_EQ(clicked, 1);
}

} // namespace

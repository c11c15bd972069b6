// Start-up stage 5 against a fake update stage: the options it is given, the console's hooks
// (dialogs answered through the scripted prompter, the drain actions) and the exit code of
// every outcome.
#include "tests/console/app/app_test_support.h"
#include "console/app/update_step.h"

#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/startup_steps.h"
#include "console/httpsvr/server_filters.h"
#include "common/update/install_tree.h"
#include "console/service/service_lifecycle.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>

#include <string>
#include <vector>

using cv_common_qt::ScopedUiPrompter;
using cv_common_qt::ScriptedUiPrompter;
using cv_mivo::MivoConfig;
using cv_mivo::StartupResult;
using cv_update_qt::Options;
using cv_update_qt::UpdateStageHooks;
using cv_update_qt::UpdateStageOutcome;

namespace {

using namespace cv_app_test;



QProgressDialog* progressWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QProgressDialog*>(w)) return d;
    return nullptr;
}

cv_update::UpdateStatus sample(const std::string& phase, int64_t total = 0, int64_t percent = 0) {
    cv_update::UpdateStatus st;
    st.phase = phase;
    st.hasProgress = total > 0;
    st.progressTotal = total;
    st.progressPercent = percent;
    return st;
}

class UpdateStepTest : public ::testing::Test {
protected:
    UpdateStepTest() : env_("LOCALAPPDATA", tmp_.path()), use_(ui_) {}

    void SetUp() override {
        ensureApp();
        QCoreApplication::setOrganizationName("corvelware");
        QCoreApplication::setApplicationName("cv_mivo");
    }
    void TearDown() override {
        cv_httpsvr::drainFlag()->store(false);
        cv_common::CvLog::instance().shutdown();
    }

    void startWith(const std::string& ini) {
        ASSERT_TRUE(cv_test::writeFile(appRoot() + "/cv_cfg/cv_mivo.ini", ini));
        ASSERT_EQ(cv_mivo::initLogging().code, 0);
        ASSERT_EQ(cv_mivo::configPhase1(config_).code, 0);
    }

    std::string appRoot() const { return tmp_.path() + "/corvelware/cv_mivo"; }
    std::string systemLog() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(appRoot() + "/logs/mivo_system.log");
    }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv env_;
    ScriptedUiPrompter ui_;
    ScopedUiPrompter use_;
    MivoConfig config_;
};

TEST_F(UpdateStepTest, EveryOutcomeKindEndsStartUpWithItsCode) {
    startWith("");
    struct Case {
        int kind;
        int code;
        bool stop;
    };
    const Case cases[] = {{0, 0, false}, {1, 0, true},  {2, 75, true}, {3, 23, false},
                          {4, 14, false}, {5, 24, false}, {6, 25, false}, {7, 1, false}, {-1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const StartupResult r = cv_mivo::updateCheck(config_, [&c](const Options&, const UpdateStageHooks&) {
            return UpdateStageOutcome{c.kind, c.kind == 0 ? std::string() : "outcome text"};
        });
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.stop, c.stop);
        EXPECT_EQ(r.message, c.kind == 0 ? "" : "outcome text");
    }
}

TEST_F(UpdateStepTest, OptionsCarryTheInstallTheSourcesAndTheFixedLimits) {
    startWith("[center]\nserver_addr=http://plat.test\n"
              "[update]\nupdate_base=http://a.test/, http://b.test,http://a.test/\ncenter_fallback=true\n");
    Options seen;
    std::vector<std::string> checked;
    cv_mivo::updateCheck(config_, [&](const Options& o, const UpdateStageHooks& h) {
        seen = o;
        h.checkUpdateBases(o.updateBases);
        checked = o.updateBases;
        return UpdateStageOutcome{};
    });

    std::string exeDir;
    ASSERT_TRUE(cv_update::executableDir(&exeDir));
    const std::string orgRoot = tmp_.path() + "/corvelware";
    EXPECT_FALSE(seen.noUpdate);
    EXPECT_EQ(seen.installRoot, exeDir);
    EXPECT_EQ(seen.dataRoot, orgRoot);
    EXPECT_EQ(seen.app, "cv_mivo");
    EXPECT_EQ(seen.channel, config_.updateChannel());
    // Configured bases replace the built-in cloud ones; the centre comes last.
    const std::vector<std::string> bases = {"http://a.test/", "http://b.test", "http://plat.test"};
    EXPECT_EQ(seen.updateBases, bases);
    EXPECT_EQ(seen.updateBase, "http://a.test/");
    EXPECT_EQ(checked, seen.updateBases);
    EXPECT_EQ(seen.updaterExe, orgRoot + "/bin/cv_mivo/cv_updater");
    EXPECT_EQ(seen.waitPid, QCoreApplication::applicationPid());
    EXPECT_EQ(seen.statusIdleTimeoutMs, 120000);
    EXPECT_EQ(seen.decisionTimeoutMs, 30000);
    EXPECT_EQ(seen.pollIntervalMs, 500);
    EXPECT_EQ(seen.lockAttempts, 3);
    EXPECT_EQ(seen.lockRetryDelayMs, 1000);
    EXPECT_EQ(seen.vanishGraceMs, 5000);
    EXPECT_EQ(seen.decisionPolicy, cv_update_qt::DecisionPolicy::ApplyOnTimeout);

    const std::string log = systemLog();
    EXPECT_NE(log.find("[update] tier 1 ( configured ) http://a.test/"), std::string::npos) << log;
    EXPECT_NE(log.find("[update] tier 2 ( configured ) http://b.test"), std::string::npos) << log;
    EXPECT_NE(log.find("[update] tier 3 ( center ) http://plat.test"), std::string::npos) << log;
}

TEST_F(UpdateStepTest, CenterFallbackWithoutAServerIsOnlyAWarning) {
    startWith("[center]\nserver_addr=\n[update]\nupdate_base=\ncenter_fallback=true\n");
    Options seen;
    EXPECT_EQ(cv_mivo::updateCheck(config_, [&](const Options& o, const UpdateStageHooks&) {
                  seen = o;
                  return UpdateStageOutcome{};
              }).code,
              0);
    for (const std::string& b : seen.updateBases) EXPECT_NE(b, "");
    EXPECT_NE(systemLog().find("[update] center_fallback=on but server_addr is empty; tier3 skipped"),
              std::string::npos);
}

TEST_F(UpdateStepTest, HandOffDrainsInOrderAndClosesTheDrainGate) {
    startWith("");
    const cv_httpsvr::PreRouteHook gate = cv_httpsvr::makeDrainGate(cv_httpsvr::drainFlag());
    cv_httpsvr::HttpRequest post;
    post.method = QStringLiteral("POST");
    cv_httpsvr::HttpRequest get;
    get.method = QStringLiteral("GET");
    cv_httpsvr::HttpResponse before;
    ASSERT_FALSE(gate(post, before));

    bool servicesDrained = true;
    bool uploadsDrained = false;
    const StartupResult r = cv_mivo::updateCheck(config_, [&](const Options&, const UpdateStageHooks& h) {
        h.beginDrain();
        servicesDrained = h.drainServices();   // no exam service is running at this point
        uploadsDrained = h.drainUploads();
        return UpdateStageOutcome{UpdateStageOutcome::HandOff, ""};
    });
    EXPECT_EQ(r.code, 75);
    EXPECT_TRUE(r.stop);
    EXPECT_FALSE(servicesDrained);
    EXPECT_TRUE(uploadsDrained);

    cv_httpsvr::HttpResponse refused;
    EXPECT_TRUE(gate(post, refused));
    EXPECT_EQ(refused.status, 503);
    cv_httpsvr::HttpResponse passed;
    EXPECT_FALSE(gate(get, passed));
}

TEST_F(UpdateStepTest, DrainServicesFinishesARunningService) {
    startWith("");
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(QStringLiteral("svc-update"), cv_mivo::ServiceState::Running));
    const UpdateStageHooks h = cv_mivo::makeUpdateStageHooks(cv_mivo::ProgressDialogHolder(
        std::make_shared<std::unique_ptr<cv_update_qt::UpdateProgressDialog>>()));
    EXPECT_TRUE(h.drainServices());
    EXPECT_EQ(cv_mivo::ServiceLifecycle::state(), cv_mivo::ServiceState::Finished);
    EXPECT_FALSE(h.drainServices());   // nothing leaves Finished
}

TEST_F(UpdateStepTest, ProgressDialogFollowsTheSamplesAndReportsCancel) {
    startWith("");
    std::vector<bool> answers;
    QString shownLabel;
    int shownValue = -2;
    int shownMax = -2;
    cv_mivo::updateCheck(config_, [&](const Options&, const UpdateStageHooks& h) {
        answers.push_back(h.showProgress(sample("checking")));
        QProgressDialog* d = progressWindow();
        EXPECT_NE(d, nullptr);
        if (!d) return UpdateStageOutcome{};
        EXPECT_EQ(s(d->windowTitle()), s(tr("mivo.update.dialogTitle")));
        EXPECT_EQ(s(d->labelText()), "正在检查更新…");
        EXPECT_EQ(d->maximum(), 0);   // busy bar

        answers.push_back(h.showProgress(sample("downloading", 100, 150)));
        shownLabel = d->labelText();
        shownValue = d->value();
        shownMax = d->maximum();

        d->cancel();   // the user presses the cancel button
        answers.push_back(h.showProgress(sample("verifying")));
        EXPECT_EQ(progressWindow(), d);   // one dialog for the whole run
        h.notifyCancelled();
        return UpdateStageOutcome{};
    });
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(s(shownLabel), "正在下载更新包 100%");
    EXPECT_EQ(shownValue, 100);
    EXPECT_EQ(shownMax, 100);
    if (QProgressDialog* d = progressWindow()) EXPECT_FALSE(d->isVisible());   // closed when the stage returned

    ASSERT_EQ(ui_.records().size(), 1);
    EXPECT_EQ(ui_.records().at(0).icon, QMessageBox::Information);
    EXPECT_EQ(s(ui_.records().at(0).title), s(tr("mivo.update.dialogTitle")));
    EXPECT_EQ(s(ui_.records().at(0).text), s(tr("mivo.update.cancelledNotice")));
}

TEST_F(UpdateStepTest, DecisionDialogCountsDownFromThirtyWhenGivenNothing) {
    startWith("");
    ui_.answerDialog([](QDialog& d) {
        d.reject();   // Esc confirms as well
        return d.result();
    });
    cv_mivo::updateCheck(config_, [&](const Options&, const UpdateStageHooks& h) {
        h.showDecision("tx1", "3.1.0", "20270101000000", 0);
        return UpdateStageOutcome{UpdateStageOutcome::HandOff, ""};
    });
    ASSERT_EQ(ui_.records().size(), 1);
    const ScriptedUiPrompter::Record& d = ui_.records().at(0);
    EXPECT_EQ(d.kind, ScriptedUiPrompter::Record::Dialog);
    EXPECT_EQ(s(d.title), s(tr("mivo.update.dialogTitle")));
    EXPECT_NE(s(d.text).find(s(tr("mivo.update.newVersionAvailable").arg("3.1.0", "20270101000000"))),
              std::string::npos);
    EXPECT_NE(s(d.text).find(s(tr("mivo.update.decisionBody"))), std::string::npos);
    EXPECT_EQ(d.buttons, QStringList{tr("mivo.update.confirmCountdown").arg(30)});
    EXPECT_EQ(d.answer, QDialog::Accepted);
}

TEST_F(UpdateStepTest, ReinstallPromptWithAndWithoutInstallerUrl) {
    startWith("");
    ui_.answerMessageBox(1);   // quit
    ui_.answerMessageBox(0);
    const StartupResult r = cv_mivo::updateCheck(config_, [&](const Options&, const UpdateStageHooks& h) {
        h.showReinstall("3.2.0", "42", "https://dl.test/setup.exe");
        h.showReinstall("3.2.0", "42", "");
        return UpdateStageOutcome{UpdateStageOutcome::ExitQuietly, ""};
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.stop);

    ASSERT_EQ(ui_.records().size(), 2);
    const ScriptedUiPrompter::Record& withUrl = ui_.records().at(0);
    EXPECT_EQ(withUrl.icon, QMessageBox::Warning);
    EXPECT_EQ(s(withUrl.title), s(tr("mivo.update.reinstallTitle")));
    EXPECT_EQ(s(withUrl.text), s(tr("mivo.update.reinstallBodyWithUrl").arg("3.2.0", "42", "https://dl.test/setup.exe")));
    EXPECT_EQ(withUrl.buttons, (QStringList{tr("mivo.update.openDownloadPage"), tr("mivo.ui.quit")}));
    const ScriptedUiPrompter::Record& noUrl = ui_.records().at(1);
    EXPECT_EQ(s(noUrl.text), s(tr("mivo.update.reinstallBodyNoUrl").arg("3.2.0", "42")));
    EXPECT_EQ(noUrl.buttons, QStringList{tr("mivo.ui.quit")});
}

} // namespace

// TEMPORARY: see neighbours_placeholder.h.
#include "console/app/neighbours_placeholder.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "common/qt/ui_prompter.h"
#include "common/update/install_tree.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>

// ---------------------------------------------------------------------------------------------
// TEMPORARY (updates)
// ---------------------------------------------------------------------------------------------
namespace cv_update_qt {

UpdateStageOutcome runUpdateStage(const Options& options, const UpdateStageHooks& hooks) {
    if (options.noUpdate) {
        CVLOGQT_INFO << "[update-stage] --no-update — update stage skipped";
        return {};
    }
    if (hooks.checkUpdateBases) hooks.checkUpdateBases(options.updateBases);
    if (options.updateBases.empty() && options.updateBase.empty())
        CVLOGQT_WARN << "[update-stage] update_base missing — skip update (fail-open)";
    else
        CVLOGQT_WARN << "[update-stage] updater unavailable" << "— skip update stage (fail-open)";
    return {};
}

int updateStageExitCode(int kind) {
    switch (kind) {
    case UpdateStageOutcome::Continue:
    case UpdateStageOutcome::ExitQuietly: return 0;
    case UpdateStageOutcome::HandOff: return 75;
    case UpdateStageOutcome::LockBusy: return 23;
    case UpdateStageOutcome::NotWritable: return 14;
    case UpdateStageOutcome::Failed: return 24;
    case UpdateStageOutcome::RepairRequired: return 25;
    default: return 1;
    }
}

ProgressView updateProgressView(const cv_update::UpdateStatus& status) {
    ProgressView v;
    if (status.phase == "downloading" && status.hasProgress && status.progressTotal > 0) {
        v.indeterminate = false;
        v.percent = static_cast<int>(std::min<int64_t>(100, std::max<int64_t>(0, status.progressPercent)));
        v.label = "正在下载更新包 " + std::to_string(v.percent) + "%";
        return v;
    }
    if (status.phase == "downloading") v.label = "正在下载更新包…";
    else if (status.phase == "verifying") v.label = "正在校验更新包…";
    else if (status.phase == "extracting") v.label = "正在解压更新包…";
    else if (status.phase == "validating") v.label = "正在校验更新文件…";
    else v.label = "正在检查更新…";
    return v;
}

UpdateProgressDialog::UpdateProgressDialog(const QString& label, const QString& title, const QString& cancelText) {
    dialog_ = new QProgressDialog(label, cancelText, 0, 0, nullptr);
    dialog_->setWindowTitle(title);
    dialog_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dialog_->setWindowModality(Qt::NonModal);
    dialog_->setMinimumDuration(0);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setValue(0);
    dialog_->show();
}

UpdateProgressDialog::~UpdateProgressDialog() {
    if (!dialog_) return;
    dialog_->close();
    delete dialog_;
}

void UpdateProgressDialog::setProgress(int percent, const QString& label) {
    if (!dialog_) return;
    if (!label.isEmpty()) dialog_->setLabelText(label);
    if (percent < 0) {
        dialog_->setRange(0, 0);
        return;
    }
    dialog_->setRange(0, 100);
    dialog_->setValue(std::min(percent, 100));
}

void UpdateProgressDialog::processEvents() {
    if (dialog_) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool UpdateProgressDialog::wasCanceled() const { return dialog_ && dialog_->wasCanceled(); }

void UpdateProgressDialog::close() {
    if (dialog_) dialog_->close();
}

namespace {

// Every way out of it confirms: the button, Esc, closing the window, the end of the countdown.
class DecisionDialog : public QDialog {
public:
    explicit DecisionDialog(const DecisionDialogTexts& t)
        : countdownFormat_(t.countdownFormat), startingText_(t.startingText), seconds_(std::max(0, t.seconds)) {
        setWindowTitle(t.title);
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        auto* headline = new QLabel(t.headline, this);
        QFont f = headline->font();
        f.setBold(true);
        f.setPointSize(f.pointSize() + 1);
        headline->setFont(f);
        layout->addWidget(headline);
        auto* body = new QLabel(t.body, this);
        body->setWordWrap(true);
        layout->addWidget(body);
        button_ = new QPushButton(this);
        button_->setDefault(true);
        button_->setMinimumHeight(34);
        layout->addWidget(button_);
        updateButtonText();
        connect(button_, &QPushButton::clicked, this, &QDialog::accept);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (seconds_ > 0) --seconds_;
            updateButtonText();
            if (seconds_ <= 0) accept();
        });
        timer_.start(1000);
    }

    void reject() override { accept(); }

protected:
    void closeEvent(QCloseEvent* e) override {
        e->accept();
        accept();
    }

private:
    void updateButtonText() {
        button_->setText(seconds_ >= 1 ? countdownFormat_.arg(seconds_) : startingText_);
    }

    QString countdownFormat_;
    QString startingText_;
    int seconds_;
    QPushButton* button_ = nullptr;
    QTimer timer_;
};

} // namespace

void showDecisionDialog(const DecisionDialogTexts& texts) {
    DecisionDialog dialog(texts);
    cv_common_qt::UiPrompter::current().execDialog(dialog);
}

void showInstallerPrompt(const InstallerPromptTexts& t) {
    const bool withUrl = !t.installerUrl.isEmpty();
    cv_common_qt::MessageBoxRequest r;
    r.icon = QMessageBox::Warning;
    r.title = t.title;
    r.text = withUrl ? t.bodyWithUrl.arg(t.version, t.build, t.installerUrl) : t.bodyNoUrl.arg(t.version, t.build);
    r.stayOnTop = true;
    if (withUrl) r.buttons.append({t.openButton, QMessageBox::ActionRole, QMessageBox::NoButton});
    r.buttons.append({t.quitButton, QMessageBox::RejectRole, QMessageBox::NoButton});
    const int pressed = cv_common_qt::UiPrompter::current().messageBox(r);
    if (!withUrl || pressed != 0) return;
    if (!QDesktopServices::openUrl(QUrl::fromUserInput(t.installerUrl))) {
        CVLOGQT_WARN << "[update] failed to open installer url:" << t.installerUrl;
        cv_common_qt::informationBox(t.failTitle, t.failBody.arg(t.installerUrl));
    }
}

} // namespace cv_update_qt

// =============================================================================================
// TEMPORARY blocks of the late start-up steps and the HTTP set-up (see the header).
// =============================================================================================

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/mivo_message_texts.h"
#include "console/controller/request_guards.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

// --- operation documents ---------------------------------------------------------------------
namespace cv_op_qt {

OpRouteController::OpRouteController(cv_httpsvr::HttpServer* server, std::shared_ptr<cv_op::Capability> capability,
                                     const QString& prefix, bool loopbackOnly, AuthHook authHook, QObject* parent)
    : QObject(parent),
      router_(new cv_httpsvr::Router(this)),
      capability_(capability),
      loopbackOnly_(loopbackOnly),
      authHook_(std::move(authHook)) {
    const char* slot = "handle(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)";
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/open"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/ques/status"), this, slot);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/resource/open"), this, slot);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/resource/upload"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/capabilities"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/relay"), this, slot);
    if (server) server->mount(prefix, router_);
}

void OpRouteController::handle(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    if (loopbackOnly_ && !cv_mivo::isLoopbackPeer(request->peerAddress)) {
        QJsonObject reply;
        reply.insert(QStringLiteral("code"), QStringLiteral("1"));
        reply.insert(QStringLiteral("data"), QJsonObject());
        reply.insert(QStringLiteral("msg"), QStringLiteral("loopback only"));
        reply.insert(QStringLiteral("msgKey"), QString::fromLatin1(cv_op::kApiOpInvalidRequest));
        response->writeJson(reply);
        return;
    }
    if (request->method.compare(QLatin1String("OPTIONS"), Qt::CaseInsensitive) != 0 && authHook_ &&
        !authHook_(request, response)) {
        return;
    }
    response->status = 501;
    response->writeErrorCode(QStringLiteral("1"), QString::fromLatin1(cv_op::kApiOpInternal));
}

} // namespace cv_op_qt

// --- central server and cloud ----------------------------------------------------------------
namespace cv_mivo {

PollingUploadWorker::PollingUploadWorker(const char* name, QObject* parent) : QObject(parent), name_(name) {}

void PollingUploadWorker::start() {
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setInterval(60000);
        connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    }
    timer_->start();
    poll();
}

void PollingUploadWorker::poll() {
    if (stopRequested_.load()) return;
    polls_.fetch_add(1);
}

} // namespace cv_mivo

// --- agent releases --------------------------------------------------------------------------
namespace cv_agent_release {

AgentReleaseService& AgentReleaseService::instance() {
    static AgentReleaseService s;
    return s;
}

void AgentReleaseService::configure(const AgentReleaseConfig& settings) {
    std::lock_guard<std::mutex> g(mu_);
    settings_ = settings;
    if (settings_.appId.isEmpty()) CVLOGQT_WARN << "AgentReleaseService::configure: agent appId is empty";
}

AgentReleaseConfig AgentReleaseService::settings() const {
    std::lock_guard<std::mutex> g(mu_);
    return settings_;
}

RefreshResult AgentReleaseService::refresh() {
    RefreshResult r;
    r.failed = settings().platforms.split(QLatin1Char(','), Qt::SkipEmptyParts).size();
    CVLOGQT_WARN << "AgentReleaseService::refresh: all platforms failed:" << "release download not available yet";
    return r;
}

AgentReleaseAuthHook& agentReleaseAuthHook() {
    static AgentReleaseAuthHook hook;
    return hook;
}

AgentReleaseController::AgentReleaseController(const QString& prefix, int maxConcurrentDownloads, QObject* parent)
    : QObject(parent), prefix_(prefix), maxConcurrentDownloads_(maxConcurrentDownloads),
      router_(new cv_httpsvr::Router(this)) {}

bool AgentReleaseController::handleDownload(const cv_httpsvr::HttpRequest&, cv_httpsvr::RawResponse&) {
    return false;
}

AgentReportController::AgentReportController(int reportRateLimitPerMin, QObject* parent)
    : QObject(parent), reportRateLimitPerMin_(reportRateLimitPerMin), router_(new cv_httpsvr::Router(this)) {}

} // namespace cv_agent_release

// TEMPORARY: see neighbours_placeholder.h.
#include "console/app/neighbours_placeholder.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "common/qt/ui_prompter.h"
#include "console/update/install_tree.h"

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
#include <chrono>

// ---------------------------------------------------------------------------------------------
// TEMPORARY (browser launcher)
// ---------------------------------------------------------------------------------------------
namespace cv_mivo {

namespace {

QString findWebSourceDir() {
    std::string exeDir;
    if (!cv_update::executableDir(&exeDir)) return QString();
    const QString dir = QString::fromStdString(exeDir);
    const QStringList candidates{dir + QStringLiteral("/cv_tarn/static"),
                                 QFileInfo(dir + QStringLiteral("/..")).absoluteFilePath() +
                                     QStringLiteral("/cv_tarn/static")};
    for (const QString& c : candidates)
        if (QFileInfo(c).isDir()) return QDir::cleanPath(c);
    return QString();
}

QString bundleVersion(const QString& dir) {
    QFile f(dir + QStringLiteral("/version.json"));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject()) return QString();
    return doc.object().value(QLatin1String("version")).toVariant().toString();
}

bool bundleVersionDiffers(const QString& src, const QString& dst) {
    const QString srcVersion = bundleVersion(src);
    if (srcVersion.isEmpty()) return false;
    return srcVersion != bundleVersion(dst);
}

} // namespace

bool ensureWebResources(const QString& sourceDir, const QString& destDir) {
    QElapsedTimer timer;
    timer.start();

    const QString src = sourceDir.isEmpty() ? findWebSourceDir() : sourceDir;
    if (src.isEmpty()) {
        CVLOGQT_WARN << "ensureWebResources: no web source dir found (cv_tarn/static), skip " << "(dev/green environment)";
        return true;
    }
    if (!QFileInfo(src).isDir()) {
        CVLOGQT_WARN << "ensureWebResources: src dir not exists, skip:" << src;
        return true;
    }
    QString dst = destDir;
    if (dst.isEmpty()) {
        const QString appRoot = QString::fromStdString(cv_common::PathCfg::instance().appRoot());
        if (!appRoot.isEmpty()) dst = appRoot + QStringLiteral("/static");
    }
    if (dst.isEmpty()) {
        CVLOGQT_WARN << "ensureWebResources: dst root empty, skip";
        return true;
    }

    const QStringList webDirs =
        QDir(src).entryList({QStringLiteral("web_*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    CVLOGQT_INFO << "ensureWebResources: src=" << src << " dst=" << dst << " webDirs=" << webDirs;

    bool ok = true;
    for (const QString& name : webDirs) {
        const QString from = src + QLatin1Char('/') + name;
        const QString to = dst + QLatin1Char('/') + name;
        const bool exists = QFileInfo::exists(to);
        if (exists && !bundleVersionDiffers(from, to)) {
            CVLOGQT_INFO << "ensureWebResources: skip deploy" << name << "reason=not-needed";
            continue;
        }
        CVLOGQT_INFO << "ensureWebResources: deploying" << name << "reason=" << (exists ? "version differs" : "dst missing");
        if (exists && !cv_common_qt::deletePath(to))
            CVLOGQT_WARN << "ensureWebResources: failed to clear old dst:" << to;
        if (cv_common_qt::copyDir(from, to, true)) {
            CVLOGQT_INFO << "ensureWebResources: deployed" << name;
        } else {
            CVLOGQT_WARN << "ensureWebResources: copyDir failed:" << from << "->" << to;
            ok = false;
        }
    }
    CVLOGQT_INFO << "ensureWebResources: done, elapsed=" << static_cast<long long>(timer.elapsed()) << "ms"
                 << "result=" << (ok ? "ok" : "partial-failure");
    return ok;
}

} // namespace cv_mivo

// ---------------------------------------------------------------------------------------------
// TEMPORARY (updates)
// ---------------------------------------------------------------------------------------------
namespace cv_update {

namespace {

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void addSource(std::vector<UpdateSource>& list, const std::string& base, const std::string& name, int tier) {
    const std::string b = trimmed(base);
    if (b.empty()) return;
    for (const UpdateSource& s : list)
        if (s.baseUrl == b) return;
    list.push_back({b, name, tier});
}

} // namespace

bool isKnownChannel(const std::string& channel) {
    return channel == "stable" || channel == "beta" || channel == "alpha";
}

std::vector<UpdateSource> buildUpdateSources(const std::string& updateBase,
                                             const std::vector<std::pair<std::string, std::string>>& cloudPairs,
                                             const std::string& centerServer, const std::string& centerManifestPath) {
    std::vector<UpdateSource> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = updateBase.find(',', start);
        addSource(out, updateBase.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                  "configured", 1);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (const auto& pair : cloudPairs) addSource(out, pair.second, "cloud", 2);
    const std::string center = trimmed(centerServer);
    if (!center.empty()) {
        // The centre resolves its release address under centerManifestPath; the source's base
        // is the server itself.
        (void)centerManifestPath;
        addSource(out, center, "center", 3);
    }
    return out;
}

std::vector<std::string> sourceBaseUrls(const std::vector<UpdateSource>& sources) {
    std::vector<std::string> out;
    for (const UpdateSource& s : sources)
        if (!s.baseUrl.empty()) out.push_back(s.baseUrl);
    return out;
}

} // namespace cv_update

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
#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/mivo_message_texts.h"
#include "console/app/http_setup.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

// --- exam services ---------------------------------------------------------------------------
namespace cv_mivo {

bool UserService::loadUser(const QString& path, UserRecord* out) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
    if (out) {
        const QJsonObject o = doc.object();
        out->userCode = o.value(QStringLiteral("userCode")).toString();
        out->userName = o.value(QStringLiteral("userName")).toString();
    }
    return true;
}

AuthService& AuthService::instance() {
    static AuthService s;
    return s;
}

void AuthService::restoreAllFromDisk() {
    int dirs = 0;
    const QString root = MivoPathCfg::instance().usersRoot();
    if (!root.isEmpty()) {
        dirs = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    }
    CVLOGQT_INFO << "AuthService::restoreAllFromDisk: restored" << 0 << "sessions from" << dirs << "user dirs";
}

QString AuthService::currentTeacher() const { return QString(); }
QString AuthService::currentTeacherWebSessionId() const { return QString(); }
QString AuthService::currentTeacherName() const { return QString(); }

} // namespace cv_mivo

// --- console HTTP API ------------------------------------------------------------------------
namespace cv_mivo {

ApiControllerBase::ApiControllerBase(QObject* parent)
    : QObject(parent), router_(new cv_httpsvr::Router(this)) {}
ApiControllerBase::~ApiControllerBase() = default;

ClientConfigController::ClientConfigController(QObject* parent)
    : QObject(parent), agentRouter_(new cv_httpsvr::Router(this)), teacherRouter_(new cv_httpsvr::Router(this)) {}
ClientConfigController::~ClientConfigController() = default;

bool checkTeacherAuth(const QJsonObject& body, cv_httpsvr::HttpResponse* response, const QJsonObject& extra) {
    const QString userCode = body.value(QStringLiteral("userCode")).toString();
    const QString token = body.value(QStringLiteral("token")).toString();
    const QString key = (userCode.isEmpty() || token.isEmpty()) ? QStringLiteral("mivo.auth.userCodeAndTokenRequired")
                                                                : QStringLiteral("mivo.auth.missingToken");
    if (response) {
        QJsonObject reply;
        reply.insert(QStringLiteral("code"), QStringLiteral("1"));
        reply.insert(QStringLiteral("data"), extra);
        reply.insert(QStringLiteral("msg"), cv_common_qt::MsgCatalog::translate(key));
        reply.insert(QStringLiteral("msgKey"), key);
        response->writeJson(reply);
    }
    return false;
}

} // namespace cv_mivo

// --- operation sessions ----------------------------------------------------------------------
namespace cv_op {

Capability::Capability(const CapabilityConfig& config) : config_(config) {}
Capability::~Capability() = default;

void Capability::registerDriver(const std::shared_ptr<IOpDriver>& driver) {
    if (!driver) return;
    std::lock_guard<std::mutex> g(mu_);
    drivers_.push_back(driver);
    for (int type : driver->questionTypes()) byType_[type] = driver;
}

void Capability::notify(const QString& sessionId, const QString& event, const QJsonObject& payload) {
    std::lock_guard<std::mutex> g(mu_);
    events_.emplace_back(sessionId, event, payload);
}

void Capability::tick() { ticks_.fetch_add(1); }

int Capability::queuedEvents() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(events_.size());
}

int Capability::driverCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(drivers_.size());
}

} // namespace cv_op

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

// --- operation drivers -----------------------------------------------------------------------
namespace cv_op {

void WpsDriver::emitEvent(const QString& sessionId, const QString& event, const QJsonObject& payload) const {
    if (handler_) handler_(sessionId, event, payload);
}

std::shared_ptr<IOpDriver> makeWpsDriver(const WpsDriverSettings& settings) {
    return std::make_shared<WpsDriver>(settings);
}

namespace {
class WebDriver : public IOpDriver {
public:
    explicit WebDriver(const WebDriverSettings& settings) : settings_(settings) {}
    std::vector<int> questionTypes() const override { return {}; }

private:
    WebDriverSettings settings_;
};
} // namespace

std::shared_ptr<IOpDriver> makeWebDriver(const WebDriverSettings& settings) {
    return std::make_shared<WebDriver>(settings);
}

} // namespace cv_op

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

// --- results statistics ----------------------------------------------------------------------
namespace cv_mivo {

StatisticsService& StatisticsService::instance() {
    static StatisticsService s;
    return s;
}

int StatisticsService::pruneEmptyStatsDirs(const QString& root) {
    if (root.isEmpty()) return 0;
    int removed = 0;
    QDir rootDir(root);
    const QDir::Filters dirs = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    for (const QString& user : rootDir.entryList(dirs)) {
        QDir userDir(rootDir.filePath(user));
        for (const QString& service : userDir.entryList(dirs)) {
            if (userDir.rmdir(service)) ++removed;   // rmdir only removes an empty folder
        }
        if (rootDir.rmdir(user)) ++removed;
    }
    return removed;
}

void StatisticsService::backfillPendingStats() {
    int pending = 0;
    const QString root = MivoPathCfg::instance().statsRoot();
    if (!root.isEmpty()) {
        QDirIterator it(root, {QStringLiteral("meta.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++pending;
        }
    }
    CVLOGQT_INFO << "StatisticsService::backfillPendingStats: pending=" << pending << "attempted=" << 0;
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

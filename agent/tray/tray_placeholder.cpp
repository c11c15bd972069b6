// TEMPORARY stand-in for the agent tray and teacher discovery until they are built: a tray that logs (LoggingTray), a discovery that never scans, and the real health check, reachability probe, page-open gate and page-open pin.
#include "agent/tray/tray_placeholder.h"

#include "agent/core/agent_state.h"
#include "agent/tray/health_check.h"
#include "agent/core/config_loader.h"
#include "common/bounded_json.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"
#include "common/version_number.h"

#include <httplib.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <regex>

namespace cv_agent {

void showDesktopNotice(const std::string& title, const std::string& text) {
    CVLOG_INFO << "[tray] notice:" << title << "|" << text;
}

std::unique_ptr<TrayIcon> TrayIcon::create(const std::string& trayName) {
    return std::make_unique<LoggingTray>(trayName);
}

LoggingTray::LoggingTray(std::string name) : name_(std::move(name)) {}

bool LoggingTray::init(const std::string& iconPath, const TrayCallbacks& callbacks) {
    std::lock_guard<std::mutex> lock(mu_);
    callbacks_ = callbacks;
    CVLOG_INFO << "[tray] logging tray up:" << (name_.empty() ? std::string("-") : name_);
    return true;
}

void LoggingTray::showNotification(const std::string& title, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        notices_.push_back(title + "|" + text);
    }
    CVLOG_INFO << "[tray] notification:" << title << "|" << text;
}

void LoggingTray::showMessageDialog(const std::string& title, const std::string& text) {
    CVLOG_INFO << "[tray] dialog:" << title << "|" << text;
}

bool LoggingTray::confirm(const std::string& title, const std::string& text) {
    bool yes = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!confirmAnswers_.empty()) {
            yes = confirmAnswers_.front();
            confirmAnswers_.pop_front();
        }
    }
    CVLOG_INFO << "[tray] confirm:" << title << "|" << text << "->" << yes;
    return yes;
}

bool LoggingTray::showSettingsDialog(TeacherEndpoint& endpoint, const std::vector<TeacherEndpoint>& candidates) {
    std::pair<bool, TeacherEndpoint> answer{false, endpoint};
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!settingsAnswers_.empty()) {
            answer = settingsAnswers_.front();
            settingsAnswers_.pop_front();
        }
    }
    CVLOG_INFO << "[tray] settings dialog: candidates=" << static_cast<int>(candidates.size()) << "->" << answer.first;
    if (answer.first) endpoint = answer.second;
    return answer.first;
}

void LoggingTray::setSettingsEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        settingsEnabled_ = enabled;
    }
    CVLOG_INFO << "[tray] settings item" << (enabled ? "enabled" : "disabled");
}

void LoggingTray::requestSettingsDialog() {
    CVLOG_INFO << "[tray] settings dialog requested";
}

void LoggingTray::injectSettingsCandidates(const std::vector<TeacherEndpoint>& candidates) {
    std::lock_guard<std::mutex> lock(mu_);
    candidates_ = candidates;
}

void LoggingTray::postNotification(const std::string& title, const std::string& text) {
    showNotification(title, text);
}

void LoggingTray::run() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return quit_; });
}

void LoggingTray::quit() {
    postQuit();
}

void LoggingTray::postQuit() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
}

void LoggingTray::queueConfirmAnswer(bool yes) {
    std::lock_guard<std::mutex> lock(mu_);
    confirmAnswers_.push_back(yes);
}

void LoggingTray::queueSettingsAnswer(bool confirmed, const TeacherEndpoint& choice) {
    std::lock_guard<std::mutex> lock(mu_);
    settingsAnswers_.emplace_back(confirmed, choice);
}

std::vector<std::string> LoggingTray::notices() const {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
}

bool LoggingTray::settingsEnabled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return settingsEnabled_;
}

TrayCallbacks LoggingTray::callbacks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return callbacks_;
}

// ---- discovery --------------------------------------------------------------------------------

Discovery::~Discovery() {
    stop();
}

void Discovery::start() {
    CVLOG_DEBUG << "[Discovery] scan not available yet; nothing started";
}

void Discovery::stop() {}

bool Discovery::checkHealth(const std::string& host, int port, TeacherEndpoint* result) {
    HealthInfo info;
    if (!checkTeacherHealth(host, port, &info)) return false;
    if (result) {
        result->host = host;
        result->port = port;
        result->name = info.teacherName;
    }
    return true;
}

bool Discovery::isSuiteHealthReply(int status, const std::string& body, TeacherEndpoint* result) {
    if (status != 200) return false;
    const nlohmann::json doc = cv_common::parseBoundedJson(body);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto code = doc.find("code");
    const auto data = doc.find("data");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "0") return false;
    if (data == doc.end() || !data->is_object()) return false;
    const auto from = data->find("from");
    const auto version = data->find("version");
    if (from == data->end() || !from->is_string() || from->get<std::string>() != "corvelware") return false;
    if (version == data->end() || !version->is_string()) return false;
    if (cv_common::compareVersions(version->get<std::string>(), kMinTeacherVersion) < 0) return false;
    if (result) {
        result->name.clear();
        for (const char* key : {"teacherName", "name"}) {
            const auto it = data->find(key);
            if (it != data->end() && it->is_string()) {
                result->name = it->get<std::string>();
                break;
            }
        }
    }
    return true;
}

void startTeacherDiscovery(DiscoveryContext& context) {
    if (context.discovery && !context.discovery->isRunning()) context.discovery->start();
}

void discoveryRetryLoop(DiscoveryContext& context, int stepMs) {
    constexpr int kPasses = 10;
    constexpr int kStepsPerPass = 60;
    const auto unconfigured = [&] {
        return context.config == nullptr || context.config->teacherHost().empty();
    };
    for (int pass = 1; pass <= kPasses; ++pass) {
        for (int step = 0; step < kStepsPerPass; ++step) {
            if (!agentRunning.load() || !unconfigured()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
        if (!agentRunning.load() || !unconfigured()) return;
        CVLOG_DEBUG << "[Discovery] retry" << pass << "/" << kPasses << "(teacher host still unconfigured)";
        if (context.discovery && !context.discovery->isRunning()) context.discovery->start();
    }
    CVLOG_INFO << "[Discovery] retry window finished; waiting for user input";
}

void onTrayFindTeacher(DiscoveryContext& context, const std::function<void(const std::vector<TeacherEndpoint>&)>& done) {
    (void)context;
    CVLOG_INFO << "[Discovery] search requested; no scan available yet";
    if (done) done(std::vector<TeacherEndpoint>());
}

// ---- teacher reachability ------------------------------------------------------------------------

namespace {

bool splitHttpUrl(const std::string& url, std::string* host, int* port, std::string* fault) {
    static const std::regex pattern(R"(^[hH][tT][tT][pP]://([^/:?#\[\]@]+)(:([0-9]{1,5}))?([/?#].*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, pattern)) {
        *fault = "invalid url";
        return false;
    }
    *host = m[1].str();
    *port = 80;
    if (m[3].matched) {
        const long p = std::stol(m[3].str());
        if (p <= 0 || p > 65535) {
            *fault = "invalid port";
            return false;
        }
        *port = static_cast<int>(p);
    }
    if (!cv_common::net_util::isValidHost(*host)) {
        *fault = "invalid host";
        return false;
    }
    return true;
}

} // namespace

ProbeResult probeEndpoint(const std::string& url, int budgetMs) {
    ProbeResult r;
    const int budget = budgetMs > 0 ? budgetMs : 2000;
    std::string fault;
    if (!splitHttpUrl(url, &r.host, &r.port, &fault)) {
        r.failure = ProbeFailure::Invalid;
        r.message = fault;
        return r;
    }
    if (!cv_common::net_util::isIPv4Literal(r.host)) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(r.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            r.failure = ProbeFailure::Dns;
            r.message = "probe failed";
            return r;
        }
        ::freeaddrinfo(found);
    }
    const int connectMs = std::min(budget, 800);
    const int readMs = std::max(budget - connectMs, 200);
    httplib::Client client(r.host, r.port);
    client.set_connection_timeout(std::chrono::milliseconds(connectMs));
    client.set_read_timeout(std::chrono::milliseconds(readMs));
    client.set_write_timeout(std::chrono::milliseconds(readMs));
    client.set_keep_alive(false);
    const httplib::Result reply = client.Get("/");
    if (reply) {
        r.ok = true;
        return r;
    }
    switch (reply.error()) {
    case httplib::Error::Connection:
        r.failure = ProbeFailure::Refused;
        r.message = "connect failed";
        break;
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::Read:
        r.failure = ProbeFailure::Timeout;
        r.message = "timed out";
        break;
    default:
        r.failure = ProbeFailure::Other;
        r.message = "probe failed";
        break;
    }
    return r;
}

std::string probeFailureWord(ProbeFailure failure) {
    switch (failure) {
    case ProbeFailure::Invalid: return "invalid";
    case ProbeFailure::Refused: return "refused";
    case ProbeFailure::Timeout: return "timeout";
    case ProbeFailure::Dns: return "dns";
    case ProbeFailure::Http: return "http";
    default: return "other";
    }
}

bool classifyProbeOutcome(const std::string& url, cv_webpage::OpenResult& result) {
    const ProbeResult probe = probeEndpoint(url, 2000);
    if (probe.ok) return true;
    result.outcome = cv_webpage::Blocked;
    result.host = probe.host;
    result.port = probe.port;
    result.detail = probe.message;
    result.reason = probeFailureWord(probe.failure);
    return false;
}

void pinTeacherOnPageOpen(TrayIcon* tray, const cv_webpage::OpenResult& result, ConfigLoader* config) {
    if (result.outcome != cv_webpage::Reused && result.outcome != cv_webpage::Launched &&
        result.outcome != cv_webpage::SystemOpener)
        return;
    ConfigLoader& c = config ? *config : ConfigLoader::instance();
    const std::string host = c.teacherHost();
    if (host.empty() || c.isTeacherHostPinned()) return;
    // A host given only on the command line is pinned for this run; the INI's own host is saved.
    const bool persist = c.documentTeacherHost() == host;
    if (!c.pinTeacherHost(host, persist)) {
        CVLOG_WARN << "[Agent] pin on page open failed for" << host;
        return;
    }
    CVLOG_INFO << "[Agent] teacher endpoint pinned:" << host << "(reason=page-open)";
    // An unconfirmed (run-only) pin leaves the settings open, so the pin can still be confirmed.
    if (tray && c.isTeacherPinConfirmed()) tray->setSettingsEnabled(false);
}

} // namespace cv_agent

#include "op/session/capability_impl.h"

#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "op/session/url_check.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace cv_op {

// --- the engine object --------------------------------------------------------------------

Capability::Capability(const CapabilityConfig& config) : impl_(std::make_shared<Impl>()) {
    impl_->config = config;
    Impl* raw = impl_.get();
    impl_->relay.setClock([raw] { return raw->nowMs(); });
    impl_->worker = std::thread(&Impl::workerLoop, raw);
}

Capability::~Capability() {
    {
        std::lock_guard<std::mutex> g(impl_->jobsLock);
        impl_->stopping = true;
    }
    impl_->jobsCv.notify_all();
    if (impl_->worker.joinable()) impl_->worker.join();
    // Jobs still queued are dropped unrun; a driver completion may still hold the state for a
    // moment, and then the state goes with it.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> g(impl_->jobsLock);
        dropped.swap(impl_->jobs);
    }
    dropped.clear();
    impl_.reset();
}

CapabilityConfig Capability::config() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->config;
}

void Capability::registerDriver(const std::shared_ptr<IOpDriver>& driver) {
    if (!driver) return;
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->drivers.push_back(driver);
    const DriverInfo info = driver->describe();
    for (int32_t type : info.questionTypes) impl_->driversByType[type] = driver;
}

std::shared_ptr<IOpDriver> Capability::driverFor(int32_t type, bool* hasDrivers) const {
    return impl_->driverFor(type, hasDrivers);
}

std::vector<int32_t> Capability::registeredTypes() const { return impl_->registeredTypes(); }

std::shared_ptr<Session> Capability::findSession(const std::string& sid) const { return impl_->findSession(sid); }

void Capability::addDownloadHost(const std::string& host) {
    if (host.empty()) return;
    std::lock_guard<std::mutex> g(impl_->lock);
    auto& hosts = impl_->config.downloadHosts;
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
}

void Capability::post(std::function<void()> job) { impl_->post(std::move(job)); }

int64_t Capability::nowMs() const { return impl_->nowMs(); }

OpHttpResponse Capability::dispatch(const OpHttpRequest& request) { return impl_->dispatch(request); }

void Capability::tick() { impl_->tick(); }

void Capability::closeSession(const std::shared_ptr<Session>& session, bool expired, bool keepWorkDir,
                              const std::string& reason, bool assessBeforeClose, bool treatAsOpen,
                              bool skipFinalUpload) {
    impl_->closeSession(session, expired, keepWorkDir, reason, assessBeforeClose, treatAsOpen, skipFinalUpload);
}

void Capability::finishClose(const std::shared_ptr<Session>& session, bool timedOut, bool keepWorkDir) {
    impl_->finishClose(session, timedOut, keepWorkDir);
}

void Capability::resumeClose(const std::shared_ptr<Session>& session, bool keepWorkDir) {
    impl_->resumeClose(session, keepWorkDir);
}

void Capability::expireIfDue(const std::shared_ptr<Session>& session) { impl_->expireIfDue(session); }

bool Capability::checkUrl(const std::string& address, bool isUpload, std::string* error, bool skipHostCheck,
                          const std::string& sameOriginUrl) const {
    return impl_->checkUrl(address, isUpload, error, skipHostCheck, sameOriginUrl);
}

std::string Capability::resolveUploadUrl(const std::shared_ptr<Session>& session) const {
    return impl_->resolveUploadUrl(session);
}

void Capability::logSessionEvent(const std::string& sid, const std::string& msgKey, const std::string& detail,
                                 const std::string& event) const {
    impl_->logSessionEvent(sid, msgKey, detail, event);
}

void Capability::noteEvent(const std::shared_ptr<Session>& session, const std::string& event,
                           const std::string& detail) {
    impl_->noteEvent(session, event, detail);
}

void Capability::failSession(const std::shared_ptr<Session>& session, const std::string& msgKey,
                             const std::string& detail, const std::string& event) {
    impl_->failSession(session, msgKey, detail, event);
}

void Capability::setClockForTest(IClock* clock) { impl_->clock.store(clock); }

// --- the state object ---------------------------------------------------------------------

int64_t Capability::Impl::nowMs() const {
    IClock* c = clock.load();
    return (c ? c : defaultClock())->nowMs();
}

void Capability::Impl::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(jobsLock);
        jobs.push_back(std::move(job));
    }
    jobsCv.notify_one();
}

void Capability::Impl::workerLoop(Impl* self) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> g(self->jobsLock);
            while (self->jobs.empty() && !self->stopping) {
                self->jobsCv.wait_until(g, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
            }
            if (self->stopping) return;
            job = std::move(self->jobs.front());
            self->jobs.pop_front();
        }
        try {
            if (job) job();
        } catch (const std::exception& e) {
            CVLOG_ERROR << std::string("[op_session] worker task exception: ") + e.what();
        } catch (...) {
            CVLOG_ERROR << "[op_session] worker task exception: unknown";
        }
    }
}

std::shared_ptr<IOpDriver> Capability::Impl::driverFor(int32_t type, bool* hasDrivers) const {
    std::lock_guard<std::mutex> g(lock);
    if (hasDrivers) *hasDrivers = !drivers.empty();
    auto it = driversByType.find(type);
    return it == driversByType.end() ? nullptr : it->second;
}

std::vector<int32_t> Capability::Impl::registeredTypes() const {
    std::lock_guard<std::mutex> g(lock);
    std::vector<int32_t> types;
    for (const auto& entry : driversByType) types.push_back(entry.first);
    return types;
}

SessionPtr Capability::Impl::findSession(const std::string& sid) const {
    std::lock_guard<std::mutex> g(lock);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
}

std::vector<std::string> Capability::Impl::downloadHostsSnapshot() const {
    std::lock_guard<std::mutex> g(lock);
    return config.downloadHosts;
}

bool Capability::Impl::checkUrl(const std::string& address, bool isUpload, std::string* error, bool skipHostCheck,
                                const std::string& sameOriginUrl) const {
    CapabilityConfig lists;
    lists.downloadHosts = downloadHostsSnapshot();
    lists.allowedUploadPaths = config.allowedUploadPaths;
    lists.pluginUrl = config.pluginUrl;
    lists.answerUploadUrl = config.answerUploadUrl;
    return cv_op::checkUrl(lists, address, isUpload, error, skipHostCheck, sameOriginUrl);
}

std::string Capability::Impl::resolveUploadUrl(const SessionPtr& session) const {
    int32_t mode;
    std::string sessionPluginUrl;
    {
        std::lock_guard<std::mutex> g(session->lock);
        mode = session->mode;
        sessionPluginUrl = session->pluginUrl;
    }
    if (mode != kModeAnswer) return config.authorUploadUrl;
    const std::string& answer = config.answerUploadUrl;
    const std::string lower = asciiLower(answer);
    if (lower.compare(0, 7, "http://") == 0 || lower.compare(0, 8, "https://") == 0) return answer;
    // The configured add-in page decides where answers (and the auth fields sent with them) go; a
    // page's own address counts only when none is configured. A configured page without a host
    // (a program that did not know its teacher yet) counts as none.
    std::string origin = originOf(config.pluginUrl);
    if (origin.empty()) origin = originOf(sessionPluginUrl);
    if (origin.empty()) return std::string();
    if (answer.empty() || answer == "/") return origin;
    return origin + (answer[0] == '/' ? "" : "/") + answer;
}

void Capability::Impl::logSessionEvent(const std::string& sid, const std::string& msgKey, const std::string& detail,
                                       const std::string& event) const {
    std::string line = "[op_session] " + event + " sid=" + sid;
    if (!msgKey.empty()) line += " msgKey=" + msgKey;
    if (!detail.empty()) line += " detail=" + cv_common::hideUrlSecrets(detail);
    CVLOG_WARN << line;
}

void Capability::Impl::noteEvent(const SessionPtr& session, const std::string& event, const std::string& detail) {
    std::lock_guard<std::mutex> g(session->lock);
    session->lastEvent = event;
    if (!detail.empty()) session->lastErrorDetail = detail;
    session->bumpRev();
}

void Capability::Impl::failSession(const SessionPtr& session, const std::string& msgKey, const std::string& detail,
                                   const std::string& event) {
    std::string sid;
    {
        std::lock_guard<std::mutex> g(session->lock);
        session->state = kStateError;
        session->lastError = msgKey;
        session->lastErrorDetail = detail;
        session->lastEvent = event;
        session->bumpRev();
        sid = session->sid;
    }
    logSessionEvent(sid, msgKey, detail, event);
}

json resultFromDriverData(const json& data) {
    if (!data.is_object()) return json();
    auto it = data.find("result");
    if (it == data.end()) return json();
    json result = *it;
    if (result.is_string()) {
        json parsed;
        if (parseJsonText(result.get<std::string>(), &parsed)) result = std::move(parsed);
    }
    return result;
}

} // namespace cv_op

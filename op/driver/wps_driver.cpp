// The office driver's construction, shared state and small slots (see wps_driver.h).
#include "op/driver/wps_driver.h"

#include "common/cv_log.h"
#include "common/question_kinds.h"
#include "op/api_op_message_keys.h"
#include "op/session/op_types.h"
#include "op/session/vdisk.h"
#include "op/wpssdk/wps_sdk.h"

#include <vector>

namespace cv_op {

std::string resultCode(const nlohmann::json& result) {
    if (!result.is_object()) return "1";
    auto it = result.find("code");
    if (it == result.end()) return "1";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return "1";
}

std::string resultMessage(const nlohmann::json& result) {
    if (!result.is_object()) return std::string();
    auto it = result.find("msg");
    if (it == result.end()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::mutex& refusalLock() {
    static std::mutex m;
    return m;
}

WpsDriver::ActionRefusal& refusalHook() {
    static WpsDriver::ActionRefusal hook;
    return hook;
}

} // namespace

void WpsDriver::setActionRefusalForTest(ActionRefusal refusal) {
    std::lock_guard<std::mutex> g(refusalLock());
    refusalHook() = std::move(refusal);
}

nlohmann::json WpsDriver::sendAction(cv_wpssdk::WpsSdk& sdk, int32_t slot, const nlohmann::json& action) {
    ActionRefusal refusal;
    {
        std::lock_guard<std::mutex> g(refusalLock());
        refusal = refusalHook();
    }
    if (refusal) {
        nlohmann::json refused = refusal(slot, action);
        if (!refused.is_null()) return refused;
    }
    return sdk.sendAction(slot, action);
}

WpsDriver::WpsDriver(const WpsDriverSettings& settings) : impl_(std::make_shared<Impl>()) {
    impl_->vdiskRoot = settings.vdiskRoot;
    impl_->drive = settings.drive;
    impl_->pluginName = settings.pluginName;
    impl_->pluginUrl = settings.pluginUrl;
    impl_->maxSessions = settings.maxSessions;
    impl_->authorRole = settings.authorRole;
    impl_->settingsSdk = settings.sdk;
    impl_->sdk = settings.sdk ? settings.sdk : std::make_shared<cv_wpssdk::WpsSdk>();
    const std::weak_ptr<Impl> weak = impl_;
    impl_->sdk->setOnMessage([weak](int32_t slot, const nlohmann::json& message) {
        if (auto impl = weak.lock()) onAddinMessage(impl, slot, message);
    });
}

WpsDriver::~WpsDriver() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl->sdk;
    if (sdk) sdk->setOnMessage(nullptr);
    std::vector<int32_t> slots;
    bool wasMounted = false;
    {
        std::lock_guard<std::mutex> g(impl->mutex);
        for (const auto& kv : impl->clients) slots.push_back(kv.first);
        impl->clients.clear();
        impl->slotBySid.clear();
        impl->currentSid.clear();
        wasMounted = impl->mounted;
        impl->mounted = false;
    }
    if (wasMounted) {
        std::string err;
        if (!vdisk::unmount(impl->drive, &err))
            CVLOG_WARN << "wps driver dtor: vdisk unmount failed" << " drive=" << impl->drive << " err=" << err;
    }
    if (sdk) {
        for (int32_t slot : slots) {
            const nlohmann::json r = sdk->deleteClient(slot);
            if (resultCode(r) != "0")
                CVLOG_WARN << "wps driver dtor: deleteClient failed" << " index=" << slot << " msg=" << resultMessage(r);
        }
    }
}

DriverInfo WpsDriver::describe() {
    DriverInfo info;
    info.name = "wps";
    info.questionTypes = {cv_kind::OfficeText, cv_kind::OfficeSpreadsheet, cv_kind::OfficePresentation};
    if (impl_->authorRole) info.modes = {kModeEditMaterial, kModeEditStddoc, kModeTest};
    else info.modes = {kModeAnswer};
    info.maxSessions = impl_->maxSessions;
    return info;
}

bool WpsDriver::checkEnvironment(std::string* reason) {
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_ ? impl_->sdk : nullptr;
    if (!sdk) {
        if (reason) *reason = "wps_sdk_unavailable";
        return false;
    }
    const nlohmann::json info = sdk->getWpsInfo();
    if (resultCode(info) == "0") {
        auto data = info.find("data");
        if (data != info.end() && data->is_object() && !data->empty()) {
            for (const char* key : {"version", "path"}) {
                auto v = data->find(key);
                if (v != data->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) return true;
            }
        }
    }
    if (reason) *reason = "wps_not_installed";
    return false;
}

void WpsDriver::save(const SaveRequest&, OpCompletion completion) {
    invokeCompletion(completion, OpResult::fail(kApiOpSaveTimeout, "host_cannot_trigger_save", false));
}

void WpsDriver::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->eventHandler = std::move(handler);
}

bool WpsDriver::hasEventHandler() const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    return static_cast<bool>(impl_->eventHandler);
}

bool WpsDriver::parseClientListing(const nlohmann::json& r, std::set<int32_t>* slots) {
    slots->clear();
    if (!r.is_object()) return false;
    if (r.contains("code") && resultCode(r) != "0") return false;
    auto data = r.find("data");
    if (data != r.end() && !data->is_object()) return false;
    const nlohmann::json& listing = data != r.end() ? *data : r;
    for (auto it = listing.begin(); it != listing.end(); ++it) {
        const std::string& key = it.key();
        if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos) continue;
        slots->insert(static_cast<int32_t>(std::stol(key)));
    }
    return true;
}

bool WpsDriver::liveClients(std::set<int32_t>* slots) {
    slots->clear();
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_ ? impl_->sdk : nullptr;
    if (!sdk) return false;
    return parseClientListing(sdk->getClientsInfo(), slots);
}

bool WpsDriver::isClientLive(const std::string& sid) {
    int32_t slot = 0;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        auto it = impl_->slotBySid.find(sid);
        if (it == impl_->slotBySid.end()) return false;
        slot = it->second;
    }
    std::set<int32_t> live;
    if (!liveClients(&live)) return false;
    return live.count(slot) > 0;
}

void WpsDriver::removeClient(int32_t slot) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    auto it = impl_->clients.find(slot);
    if (it == impl_->clients.end()) return;
    const std::string sid = it->second.sid;
    impl_->slotBySid.erase(sid);
    if (impl_->currentSid == sid) impl_->currentSid.clear();
    impl_->clients.erase(it);
}

bool WpsDriver::findClient(const std::string& sid, int32_t* slot, ClientSession* session) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    int32_t found = 0;
    bool have = false;
    auto bySid = sid.empty() ? impl_->slotBySid.end() : impl_->slotBySid.find(sid);
    if (bySid != impl_->slotBySid.end()) {
        found = bySid->second;
        have = true;
    } else if (!impl_->currentSid.empty()) {
        auto cur = impl_->slotBySid.find(impl_->currentSid);
        if (cur == impl_->slotBySid.end()) return false;
        found = cur->second;
        have = true;
    } else if (impl_->clients.size() == 1) {
        found = impl_->clients.begin()->first;
        have = true;
    }
    if (!have) return false;
    auto it = impl_->clients.find(found);
    if (it == impl_->clients.end()) return false;
    if (slot) *slot = found;
    if (session) *session = it->second;
    return true;
}

std::string WpsDriver::makeAnswerName(const std::string& sid, int32_t questionType, const std::string& questionId,
                                      const std::string& extension) {
    std::string prefix = sid.substr(0, sid.find('_'));
    if (prefix.empty()) prefix = "unknown";
    return prefix + "_" + std::to_string(questionType) + "_" + questionId + extension;
}

void WpsDriver::releaseDrive(Impl& impl, const char* failureLine) {
    bool wasMounted = false;
    {
        std::lock_guard<std::mutex> g(impl.mutex);
        wasMounted = impl.mounted;
        impl.mounted = false;
    }
    if (!wasMounted) return;
    std::string err;
    if (!vdisk::unmount(impl.drive, &err)) CVLOG_WARN << failureLine << " drive=" << impl.drive << " err=" << err;
}

void WpsDriver::rollbackOpen(const std::string& msgKey, const std::string& detail, OpCompletion& completion) {
    releaseDrive(*impl_, "wps driver: rollback unmount failed");
    invokeCompletion(completion, OpResult::fail(msgKey, detail, false));
}

bool WpsDriver::isAlive(const std::string& sid, std::string* reason) {
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_ ? impl_->sdk : nullptr;
    if (!sdk) {
        if (reason) *reason = "wps_sdk_unavailable";
        return false;
    }
    int32_t slot = 0;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        auto it = impl_->slotBySid.find(sid);
        if (it == impl_->slotBySid.end()) {
            if (reason) *reason = "no_session";
            return false;
        }
        slot = it->second;
    }
    std::set<int32_t> live;
    if (!liveClients(&live)) {
        // An SDK that cannot be asked does not make the client dead.
        if (reason) *reason = "probe_failed";
        return true;
    }
    if (!live.count(slot)) {
        if (reason) *reason = "client_gone";
        return false;
    }
    return true;
}

bool WpsDriver::documentState(const std::string& sid, bool* open) {
    if (open) *open = false;
    if (!impl_ || !impl_->sdk) return false;
    ClientSession session;
    if (!findClient(sid, nullptr, &session)) return false;
    if (open) *open = session.documentOpen && !session.documentClosed && isClientLive(sid);
    return true;
}

bool WpsDriver::emitAction(const std::string& sid, const std::string& name, const nlohmann::json& params) {
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_ ? impl_->sdk : nullptr;
    if (!sdk) return false;
    int32_t slot = 0;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        auto it = impl_->slotBySid.find(sid);
        if (it == impl_->slotBySid.end()) return false;
        slot = it->second;
    }
    const nlohmann::json action = {
        {"cmdType", 2}, {"clientId", slot}, {"cmdName", name}, {"action", name}, {"params", params}};
    const nlohmann::json r = sdk->sendAction(slot, action);
    if (resultCode(r) != "0") {
        CVLOG_WARN << "wps driver: emitAction " << name << " failed, key=" << sid << ", clientId=" << slot
                   << ", msg=" << resultMessage(r);
        return false;
    }
    return true;
}

void WpsDriver::open(const OpenRequest& request, OpCompletion completion) {
    // Completes exactly once, also when something throws on the way.
    bool done = false;
    OpCompletion once = [&done, &completion](OpResult r) {
        done = true;
        invokeCompletion(completion, std::move(r));
    };
    try {
        openImpl(request, once);
    } catch (const std::exception& e) {
        CVLOG_ERROR << "wps driver: open failed:" << e.what();
        if (!done) rollbackOpen(kApiOpInternal, e.what(), once);
    }
}

void WpsDriver::close(const CloseRequest& request, OpCompletion completion) {
    bool done = false;
    OpCompletion once = [&done, &completion](OpResult r) {
        done = true;
        invokeCompletion(completion, std::move(r));
    };
    try {
        closeImpl(std::string(), request, once);
    } catch (const std::exception& e) {
        CVLOG_ERROR << "wps driver: close failed:" << e.what();
        if (!done) invokeCompletion(once, OpResult::fail(kApiOpInternal, e.what(), false));
    }
}

std::shared_ptr<IOpDriver> makeWpsDriver(const WpsDriverSettings& settings) {
    return std::make_shared<WpsDriver>(settings);
}

} // namespace cv_op

#include "op/wpssdk/wps_server.h"

#include "common/office_relay_port.h"
#include "op/wpssdk/sdk_log.h"
#include "op/wpssdk/sdk_result.h"
#include "op/wpssdk/sys_utils.h"
#include "op/wpssdk/wps_http_client.h"

#include <chrono>
#include <thread>

namespace cv_wpssdk {

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool acceptedVersion(const std::string& version) {
    return version.find("1.0.3") != std::string::npos || version.find("1.0.2") != std::string::npos;
}

} // namespace

int WpsServer::relayPort() { return cv_common::officeRelayPort(); }

WpsServer::WpsServer(const SdkSettings& settings) : settings_(settings) {
    probe_ = std::make_unique<WpsHttpClient>(settings_.baseUrl, 3);
    clients_ = std::make_unique<WpsClientManager>(settings_);
    queue_ = std::make_unique<WpsMessageQueue>();
    clients_->setOnMessage([this](int index, const nlohmann::json message) { onCallback(index, message); });
    WPSSDK_LOG << "[WpsServer] created";
}

WpsServer::~WpsServer() {
    stop();
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        callback_ = nullptr;
    }
    queue_.reset();
    clients_.reset();
    probe_.reset();
}

bool WpsServer::initCloudService(std::string* err) {
    if (execDetached(kLaunchCommand)) {
        WPSSDK_LOG << "[WpsServer] cloud service launch initiated";
        return true;
    }
    if (err) *err = "failed to launch cloud service";
    WPSSDK_LOG << "[WpsServer] initCloudService: " << "failed to launch cloud service";
    return false;
}

bool WpsServer::killCloudService(std::string* err) {
    if (!killProcess(kRelayProcessName)) {
        if (err) *err = "no cloud service process found to kill";
        WPSSDK_LOG << "[WpsServer] killCloudService: " << "no cloud service process found to kill";
        return false;
    }
    // SIGKILL ends the relay at once, but a loaded machine may take a while to close its socket,
    // and a relay launched before that cannot listen: wait until the port is closed (5 s at most).
    sleepMs(100);
    bool open = true;
    for (int i = 0; i < 50; ++i) {
        open = isPortOpen(kRelayHost, relayPort(), 100);
        if (!open) break;
        sleepMs(100);
    }
    if (open) WPSSDK_LOG << "[WpsServer] cloud service may still be running after kill";
    WPSSDK_LOG << "[WpsServer] cloud service killed";
    return true;
}

bool WpsServer::relayHealthy(std::string* version) {
    if (!isPortOpen(kRelayHost, relayPort(), 200)) return false;
    const std::string text = probe_->getVersion();
    if (version) *version = text;
    return acceptedVersion(text);
}

bool WpsServer::releaseCloudService() {
    const bool owned = ownsCloudService_;
    ownsCloudService_ = false;
    return owned;
}

void WpsServer::adoptCloudService() { ownsCloudService_ = true; }

SdkResult WpsServer::start(StartMode mode) {
    SdkResult result = startRelay(mode);
    if (result.value("code", std::string()) == "0") started_ = true;
    return result;
}

SdkResult WpsServer::startRelay(StartMode mode) {
    std::string version;
    if (relayHealthy(&version)) {
        // Kept as it runs: its clients (this engine's earlier ones, another engine's) go on.
        if (mode == StartMode::Own) ownsCloudService_ = true;
        WPSSDK_LOG << "[WpsServer] cloud service running, kept: version= " << version
                   << (mode == StartMode::Own ? " (owner)" : " (attached)");
        return makeSuccess(nullptr, "WPS server started (cloud service " + version + ")");
    }
    if (mode == StartMode::Attach) {
        WPSSDK_LOG << "[WpsServer] attached: the relay of the owning engine is not ready"
                   << (version.empty() ? std::string() : " (version " + version + ")");
        // The owner's heartbeat brings back a relay that died: wait for it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.attachWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            sleepMs(250);
            if (relayHealthy(&version)) {
                WPSSDK_LOG << "[WpsServer] attached: the relay is back, version= " << version;
                return makeSuccess(nullptr, "WPS server started (cloud service " + version + ")");
            }
        }
        return makeError("WPS cloud service on port " + std::to_string(relayPort()) +
                         " is not ready; it belongs to another engine");
    }
    WPSSDK_LOG << "[WpsServer] starting (restarting cloud service)...";
    std::string err;
    if (!killCloudService(&err)) WPSSDK_LOG << "[WpsServer] killCloudService: " << err;
    err.clear();
    if (!initCloudService(&err)) return makeError("Cloud service init failed: " + err);

    bool listening = false;
    for (int round = 0; round < 50; ++round) {
        if (isPortOpen(kRelayHost, relayPort(), 200)) {
            listening = true;
            break;
        }
        sleepMs(200);
    }
    if (!listening)
        return makeError("WPS cloud service did not become available on port " + std::to_string(relayPort()));

    version.clear();
    for (int round = 0; round < 50; ++round) {
        version = probe_->getVersion();
        if (!version.empty()) break;
        sleepMs(200);
    }
    if (version.empty())
        return makeError("WPS cloud service on port " + std::to_string(relayPort()) + " does not answer /version");

    if (acceptedVersion(version)) {
        ownsCloudService_ = true;
        WPSSDK_LOG << "[WpsServer] started successfully, cloud service version= " << version;
        return makeSuccess(nullptr, "WPS server started (cloud service " + version + ")");
    }
    return makeError("unexpected WPS cloud service version: " + version);
}

SdkResult WpsServer::stop() {
    WPSSDK_LOG << "[WpsServer] stopping...";
    if (clients_) clients_->clear();
    if (queue_) queue_->clear();
    if (ownsCloudService_) {
        std::string err;
        if (!killCloudService(&err)) WPSSDK_LOG << "[WpsServer] Cloud service kill failed: " << err;
    } else {
        WPSSDK_LOG << "[WpsServer] cloud service was reused — not killing";
    }
    WPSSDK_LOG << "[WpsServer] stopped";
    return makeSuccess(nullptr, "WPS server stopped");
}

SdkResult WpsServer::sendAction(int index, const nlohmann::json& json) {
    WpsAction action;
    std::string err;
    if (!validateAction(json, &action, &err)) return makeError("invalid action JSON: " + err);
    return clients_->routeAction(index, action);
}

SdkResult WpsServer::setPluginInfo(const std::string& name, const std::string& url) {
    if (name.empty()) return makeError("setPluginInfo: plugin name cannot be empty");
    if (url.empty()) return makeError("setPluginInfo: plugin url cannot be empty");
    settings_.pluginName = name;
    settings_.pluginUrl = url;
    clients_->updateConfig(settings_);
    WPSSDK_LOG << "[WpsServer] plugin info set: name=" << name << ", url=" << url;
    return makeSuccess(nullptr, "plugin info updated");
}

void WpsServer::setOnMessage(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    callback_ = std::move(callback);
}

void WpsServer::onCallback(int index, const nlohmann::json& message) {
    WpsMessageQueue::Entry entry;
    entry.clientIndex = index;
    entry.clientType = "unknown";
    entry.msgName = "unknown";
    if (message.is_object()) {
        auto t = message.find("clientType");
        if (t != message.end() && t->is_string()) entry.clientType = t->get<std::string>();
        auto n = message.find("msgName");
        if (n != message.end() && n->is_string()) entry.msgName = n->get<std::string>();
        auto d = message.find("msgData");
        if (d != message.end()) entry.msgData = *d;
    }
    queue_->push(index, entry);
    WPSSDK_LOG << "[WpsServer] callback message queued: index=" << index << ", msgName=" << entry.msgName;
    MessageCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        callback = callback_;
    }
    if (callback) callback(index, message);
}

SdkResult WpsServer::createClient(int index, const std::string& clientType) {
    return clients_->createClient(index, clientType);
}

SdkResult WpsServer::deleteClient(int index) { return clients_->deleteClient(index); }

nlohmann::json WpsServer::getClientsInfo() { return clients_->getClientsInfo(); }

bool WpsServer::validateAction(const nlohmann::json& json, WpsAction* action, std::string* err) {
    auto fail = [err](const std::string& text) {
        if (err) *err = text;
        return false;
    };
    if (!json.is_object()) return fail("input is not a JSON object");
    auto type = json.find("cmdType");
    if (type == json.end() || !type->is_number_integer()) return fail("missing or invalid 'cmdType'");
    // Compared before narrowing, so that a number beyond int cannot wrap onto 1 or 2.
    const std::string typeText = type->is_number_unsigned() ? std::to_string(type->get<uint64_t>())
                                                            : std::to_string(type->get<int64_t>());
    const bool known = type->is_number_unsigned() ? (type->get<uint64_t>() == 1 || type->get<uint64_t>() == 2)
                                                  : (type->get<int64_t>() == 1 || type->get<int64_t>() == 2);
    action->cmdType = known ? static_cast<int>(type->get<int64_t>()) : 0;
    if (!known) return fail("invalid 'cmdType': " + typeText + " (expected 1 or 2)");
    auto name = json.find("cmdName");
    if (name == json.end() || !name->is_string()) return fail("missing or invalid 'cmdName'");
    action->cmdName = name->get<std::string>();
    action->clientId = 0;
    auto id = json.find("clientId");
    if (id != json.end() && id->is_number_integer())
        action->clientId = id->is_number_unsigned() ? static_cast<int>(id->get<uint64_t>())
                                                    : static_cast<int>(id->get<int64_t>());
    auto params = json.find("params");
    action->params = (params != json.end() && params->is_object()) ? *params : nlohmann::json();
    if (action->cmdType == 2 && (action->params.is_null() || action->params.empty()))
        return fail("'params' is required when cmdType=2");
    if (err) err->clear();
    return true;
}

} // namespace cv_wpssdk

#include "op/wpssdk/wps_sdk.h"

#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/sdk_log.h"
#include "op/wpssdk/sdk_result.h"
#include "op/wpssdk/sys_utils.h"

#include <atomic>
#include <exception>
#include <utility>

namespace cv_wpssdk {

namespace {

constexpr const char* kServerNotStarted = "Server not started";

// Runs body and turns an exception into a failure envelope.
template <typename Body>
nlohmann::json guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return makeError(std::string("Internal exception: ") + e.what());
    } catch (...) {
        return makeError("Internal: unknown exception");
    }
}

std::string cfgName(const nlohmann::json& cfg) { return cfg.value("pluginName", std::string("DorIvuvuro")); }
std::string cfgUrl(const nlohmann::json& cfg) { return cfg.value("pluginUrl", std::string()); }

// Each facade of this process is an engine of its own in the add-in record.
uint64_t nextEngineNumber() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

} // namespace

WpsSdk::WpsSdk() : settings_(std::make_unique<SdkSettings>()), owner_(AddinOwner::thisProcess(nextEngineNumber())) {}

WpsSdk::~WpsSdk() {
    try {
        stop();
    } catch (...) {
    }
    try {
        if (published_) PluginXmlUtils::releasePublishXml(owner_);
    } catch (...) {
    }
    onMessage_ = nullptr;
    server_.reset();
    settings_.reset();
}

SdkSettings WpsSdk::settings() {
    std::lock_guard<std::mutex> lock(stateLock_);
    return *settings_;
}

SdkResult WpsSdk::init(const nlohmann::json& cfg) {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    return guarded([&]() -> nlohmann::json {
        WpsServer* server = nullptr;
        bool attach = false;
        {
            std::lock_guard<std::mutex> lock(stateLock_);
            if (cfg.is_object() && cfg.contains("attach")) attach = cfg["attach"].get<bool>();
            if (cfg.is_object()) {
                SdkSettings& s = *settings_;
                bool gaveBaseUrl = false;
                if (cfg.contains("pluginName")) s.pluginName = cfg["pluginName"].get<std::string>();
                if (cfg.contains("pluginUrl")) s.pluginUrl = cfg["pluginUrl"].get<std::string>();
                // A number (a fraction cut) or a boolean; anything else throws.
                if (cfg.contains("maxClients")) s.maxClients = cfg["maxClients"].get<int>();
                if (cfg.contains("baseUrl")) {
                    s.baseUrl = cfg["baseUrl"].get<std::string>();
                    gaveBaseUrl = true;
                }
                if (cfg.contains("netType")) {
                    s.netType = cfg["netType"].get<std::string>();
                    if (s.netType == "https" && !gaveBaseUrl) s.baseUrl = "https://127.0.0.1:58891";
                }
                if (cfg.contains("pluginOnline")) s.pluginOnline = cfg["pluginOnline"].get<std::string>();
                if (cfg.contains("readTimeoutSec") && cfg["readTimeoutSec"].is_number_integer())
                    s.readTimeoutSec = cfg["readTimeoutSec"].get<int>();
                if (cfg.contains("attachWaitMs") && cfg["attachWaitMs"].is_number_integer())
                    s.attachWaitMs = cfg["attachWaitMs"].get<int>();
            }
            // The old server (if any) stops in its destructor and its clients end; the relay it owns
            // is handed to the new server instead of being killed, so that a healthy relay runs on.
            bool inherited = false;
            if (server_) inherited = server_->releaseCloudService();
            server_.reset();
            server_ = std::make_unique<WpsServer>(*settings_);
            if (inherited) server_->adoptCloudService();
            if (onMessage_) {
                server_->setOnMessage(onMessage_);
                WPSSDK_LOG << "[WpsSdk] onMessage callback re-installed on new WpsServer";
            }
            server = server_.get();
        }
        // Only init and stop replace or remove the server, and both hold lifecycleLock.
        return server->start(attach ? WpsServer::StartMode::Attach : WpsServer::StartMode::Own);
    });
}

SdkResult WpsSdk::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    return guarded([&]() -> nlohmann::json {
        std::unique_ptr<WpsServer> server;
        {
            std::lock_guard<std::mutex> lock(stateLock_);
            if (!server_) return makeSuccess(nlohmann::json::object(), "success");
            server = std::move(server_);
        }
        nlohmann::json result = server->stop();
        server.reset();
        return result;
    });
}

SdkResult WpsSdk::keepRelay() {
    std::unique_lock<std::mutex> lifecycle(lifecycleLock_, std::try_to_lock);
    if (!lifecycle.owns_lock()) return makeSuccess(nlohmann::json::object(), "relay busy");
    return guarded([&]() -> nlohmann::json {
        WpsServer* server = nullptr;
        {
            std::lock_guard<std::mutex> lock(stateLock_);
            server = server_.get();
        }
        // Only init and stop replace or remove the server, and both hold lifecycleLock.
        if (!server || !server->started()) return makeSuccess(nlohmann::json::object(), "no relay started");
        // Only a relay that has gone: one that still listens may just be slow to answer, and
        // other engines' sessions run on it.
        if (isPortOpen(WpsServer::kRelayHost, WpsServer::relayPort(), 500))
            return makeSuccess(nlohmann::json::object(), "relay running");
        WPSSDK_LOG << "[WpsSdk] the relay no longer answers; starting it again";
        return server->start(WpsServer::StartMode::Own);
    });
}

void WpsSdk::setOnMessage(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(stateLock_);
    onMessage_ = callback;
    if (server_) server_->setOnMessage(callback);
}

SdkResult WpsSdk::setPluginInfo(const std::string& name, const std::string& url) {
    return guarded([&]() -> nlohmann::json {
        if (name.empty()) return makeError("setPluginInfo: plugin name cannot be empty");
        if (url.empty()) return makeError("setPluginInfo: plugin url cannot be empty");
        std::lock_guard<std::mutex> lock(stateLock_);
        settings_->pluginName = name;
        settings_->pluginUrl = url;
        if (server_) return server_->setPluginInfo(name, url);
        return makeSuccess(nlohmann::json::object(), "success");
    });
}

SdkResult WpsSdk::createClient(int index, const std::string& clientType) {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!server_) return makeError(kServerNotStarted);
        return server_->createClient(index, clientType);
    });
}

SdkResult WpsSdk::deleteClient(int index) {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!server_) return makeError(kServerNotStarted);
        return server_->deleteClient(index);
    });
}

nlohmann::json WpsSdk::getClientsInfo() {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!server_) return makeError(kServerNotStarted);
        return server_->getClientsInfo();
    });
}

SdkResult WpsSdk::sendAction(int index, const nlohmann::json& action) {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!server_) return makeError(kServerNotStarted);
        return server_->sendAction(index, action);
    });
}

SdkResult WpsSdk::getWpsInfo() {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        return detectWpsInstall();
    });
}

SdkResult WpsSdk::createPublishXml(const nlohmann::json& cfg) {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        const std::string name = cfgName(cfg), url = cfgUrl(cfg);
        published_ = true;   // released at the end even when this write failed half way
        if (PluginXmlUtils::createPublishXml(name, url, owner_))
            return makeSuccess(nlohmann::json::object(), "publish.xml written");
        return makeError("createPublishXml failed");
    });
}

SdkResult WpsSdk::createAuthwebsiteXml(const nlohmann::json& cfg) {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        const std::string name = cfgName(cfg);
        if (PluginXmlUtils::createAuthwebsiteXml(name))
            return makeSuccess(nlohmann::json::object(), "authwebsite.xml written");
        return makeError("createAuthwebsiteXml failed");
    });
}

SdkResult WpsSdk::checkAuthaddinJson(const nlohmann::json& cfg) {
    return guarded([&]() -> nlohmann::json {
        std::lock_guard<std::mutex> lock(stateLock_);
        const std::string name = cfgName(cfg), url = cfgUrl(cfg);
        if (PluginXmlUtils::checkAuthaddinJson(name, url))
            return makeSuccess(nlohmann::json::object(),
                               "authaddin.json checked (WPS writes it after you confirm the add-in prompt)");
        return makeError("checkAuthaddinJson failed");
    });
}

} // namespace cv_wpssdk

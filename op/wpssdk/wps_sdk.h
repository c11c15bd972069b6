// WpsSdk: the one entry of the office add-in SDK. It keeps the SDK's settings, replaces and
// starts the relay server object on each init, forwards client calls to it and answers every
// call with the result envelope {"code", "data", "msg"}; nothing here throws to the caller.
// Each facade is one engine's user of the office suite: the add-in it publishes stays in
// publish.xml beside other engines' until the facade ends.
//
// All calls are serialised under stateLock; init and stop also hold lifecycleLock for their whole
// run (lifecycleLock first). The message callback runs on the clients' notify threads without any
// of these locks and must not call back into the facade.
#pragma once

#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/sdk_settings.h"
#include "op/wpssdk/wps_server.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace cv_wpssdk {

class WpsSdk {
public:
    WpsSdk();
    ~WpsSdk();
    WpsSdk(const WpsSdk&) = delete;
    WpsSdk& operator=(const WpsSdk&) = delete;

    SdkResult init(const nlohmann::json& cfg);
    SdkResult stop();
    void setOnMessage(MessageCallback callback);
    SdkResult setPluginInfo(const std::string& name, const std::string& url);
    SdkResult createClient(int index, const std::string& clientType);
    SdkResult deleteClient(int index);
    // The bare client object on success (not an envelope); an envelope on failure.
    nlohmann::json getClientsInfo();
    SdkResult sendAction(int index, const nlohmann::json& action);
    SdkResult getWpsInfo();
    SdkResult createPublishXml(const nlohmann::json& cfg);
    SdkResult createAuthwebsiteXml(const nlohmann::json& cfg);
    SdkResult checkAuthaddinJson(const nlohmann::json& cfg);
    // The owning engine's heartbeat: when the relay that this facade's server started (or kept)
    // has gone (nothing listens on its port), it is started again; its clients go on polling and
    // reach the new one. Skipped while an init or stop runs. Success also when there was nothing
    // to do.
    SdkResult keepRelay();

    // A copy of the current settings.
    SdkSettings settings();

private:
    std::mutex stateLock_;
    std::mutex lifecycleLock_;
    std::unique_ptr<SdkSettings> settings_;
    std::unique_ptr<WpsServer> server_;
    MessageCallback onMessage_;
    const AddinOwner owner_;
    bool published_ = false;
};

} // namespace cv_wpssdk

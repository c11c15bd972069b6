// WpsServer: the SDK's side of the office suite's relay process on 127.0.0.1 at the relay port
// (cv_common::officeRelayPort: 58890 unless the setting names another; the probes use it whatever
// the base URL says). `start` keeps a running relay that answers an accepted version (other
// engines may hold sessions on it); otherwise, for the engine that owns the relay, it ends
// whatever runs, launches a fresh relay through the suite's launch protocol and waits until it
// listens and answers its version. An attached engine's start never ends or launches a relay: it
// waits (attachWaitMs) for the owner to bring back one that is not ready.
// `stop` clears the clients and kills the relay only when this object owns it (it started it,
// kept it as the owner, or took it over from the facade's previous server). It owns the client
// table and the message store and hands every client message to its callback.
#pragma once

#include "op/wpssdk/sdk_settings.h"
#include "op/wpssdk/wps_action.h"
#include "op/wpssdk/wps_client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace cv_wpssdk {

class WpsHttpClient;

// (client index, message {"clientId", "clientType", "msgData", "msgName"}).
using MessageCallback = std::function<void(int32_t, const nlohmann::json&)>;
// The SDK's result envelope {"code", "data", "msg"} (sdk_result.h).
using SdkResult = nlohmann::json;

class WpsServer {
public:
    static constexpr const char* kRelayHost = "127.0.0.1";
    // The relay port of the probes (cv_common::officeRelayPort).
    static int relayPort();

    enum class StartMode {
        Own,      // the owning engine: restarts an absent or unhealthy relay
        Attach,   // attached to another engine's relay: uses it as it runs, never ends or starts it
    };
    static constexpr const char* kLaunchCommand = "cmd.exe /c start ksoWPSCloudSvr://start=RelayHttpServer";
    static constexpr const char* kRelayProcessName = "wpscloudsvr";

    explicit WpsServer(const SdkSettings& settings);
    ~WpsServer();
    WpsServer(const WpsServer&) = delete;
    WpsServer& operator=(const WpsServer&) = delete;

    SdkResult start(StartMode mode = StartMode::Own);
    SdkResult stop();
    // Hands the relay this object owns to another server: false when it owned none; afterwards
    // this object's stop leaves the relay running.
    bool releaseCloudService();
    // Takes over the relay released by the previous server: this object's stop kills it.
    void adoptCloudService();
    // The relay listens and answers an accepted version (given back in *version).
    bool relayHealthy(std::string* version);
    bool initCloudService(std::string* err);
    bool killCloudService(std::string* err);

    SdkResult sendAction(int index, const nlohmann::json& action);
    SdkResult setPluginInfo(const std::string& name, const std::string& url);
    void setOnMessage(MessageCallback callback);
    void onCallback(int index, const nlohmann::json& message);
    SdkResult createClient(int index, const std::string& clientType);
    SdkResult deleteClient(int index);
    nlohmann::json getClientsInfo();

    static bool validateAction(const nlohmann::json& json, WpsAction* action, std::string* err);

    bool ownsCloudService() const { return ownsCloudService_; }
    // A start of this object succeeded (the engine has used the relay).
    bool started() const { return started_; }
    const WpsMessageQueue& messageQueue() const { return *queue_; }

private:
    SdkResult startRelay(StartMode mode);

    SdkSettings settings_;
    std::unique_ptr<WpsHttpClient> probe_;
    std::unique_ptr<WpsClientManager> clients_;
    std::unique_ptr<WpsMessageQueue> queue_;
    MessageCallback callback_;
    std::mutex callbackLock_;
    bool ownsCloudService_ = false;
    bool started_ = false;
};

} // namespace cv_wpssdk

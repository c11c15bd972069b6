// Add-in clients and the client table.
//
// A WpsClient is the SDK's end of one conversation with an add-in through the office suite's
// relay: its action thread sends queued actions one after another ("/transfer/runParams"), its
// notify thread long-polls the add-in's messages ("/askwebnotify"), acknowledges each by its
// msgId in the next poll and hands it to the message callback.
//
// WpsClientManager keeps the clients by index (1..maxClients). WpsMessageQueue stores the
// messages received per index until it is cleared.
//
// Lock order: the manager's lock, then a client's action lock or callback lock. A client never
// takes the manager's lock. The message callback runs on the notify thread of its client and
// must not call back into the SDK.
#pragma once

#include "op/wpssdk/client_cfg_data.h"
#include "op/wpssdk/sdk_settings.h"
#include "op/wpssdk/wps_action.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cv_wpssdk {

class WpsHttpClient;
class WpsClientManager;

// (client index, message {"clientId", "clientType", "msgData", "msgName"}).
using ClientMessageFn = std::function<void(int, const nlohmann::json)>;

// What one long-poll reply of the relay says: whether it failed (code "1"), the message id
// (lastMsgId when it names none), the message name (empty: no message) and its payload.
struct NotifyReading {
    bool failed = false;
    int msgId = -1;
    std::string name;
    nlohmann::json payload = nlohmann::json::object();
};
NotifyReading readNotifyReply(const nlohmann::json& reply, int lastMsgId);

class WpsClient {
public:
    static constexpr int kActionReadTimeoutSec = 10;
    static constexpr int kNotifyReadTimeoutSec = 1;
    static constexpr int kFinalAckWaitMs = 100;

    // Copies the record, makes both transports for the manager's base URL (which may throw on a
    // malformed URL) and starts the action thread. The notify thread starts with startNotify.
    WpsClient(const ClientCfgData& record, const WpsClientManager& manager);
    // Stops the notify thread, drops the queued actions, ends the action thread after the action
    // being sent (if any).
    ~WpsClient();
    WpsClient(const WpsClient&) = delete;
    WpsClient& operator=(const WpsClient&) = delete;

    int clientId() const { return clientId_; }
    nlohmann::json queueAction(const WpsAction& action);
    void setOnMessage(ClientMessageFn fn);
    // Takes and acknowledges, before the notify thread starts, what the add-in's channel still
    // holds from earlier clients, until a poll brings nothing: the relay outlives its clients (it
    // is kept running across opens), and a message of an earlier document must not reach this one.
    void dropStaleMessages();
    void startNotify();
    // Ends the notify thread. A message received after the last poll is acknowledged with one
    // more short poll: the relay runs on after this client, and the next client of the add-in
    // must not get that message again.
    void stopNotify();
    void updateConfig(const SdkSettings& settings);
    ClientCfgData record() const;

private:
    void actionLoop();
    void notifyLoop();

    const int clientId_;
    mutable std::mutex recordLock_;
    ClientCfgData record_;

    std::unique_ptr<WpsHttpClient> actionTransport_;
    std::thread actionThread_;
    std::mutex actionLock_;
    std::condition_variable actionWake_;
    std::deque<WpsAction> actionQueue_;
    bool running_ = true;

    std::unique_ptr<WpsHttpClient> notifyTransport_;
    std::atomic<bool> notifyRunning_{false};
    std::atomic<int> lastMsgId_{-1};
    std::atomic<int> sentAck_{-1};   // the message id the last poll acknowledged
    int statMessages_ = -1, statOdd_ = -1, statLastMsgId_ = -1;
    std::thread notifyThread_;
    ClientMessageFn onMessage_;
    std::mutex callbackLock_;
};

class WpsClientManager {
public:
    explicit WpsClientManager(const SdkSettings& settings);
    ~WpsClientManager();
    WpsClientManager(const WpsClientManager&) = delete;
    WpsClientManager& operator=(const WpsClientManager&) = delete;

    nlohmann::json createClient(int index, const std::string& clientType);
    nlohmann::json deleteClient(int index);
    nlohmann::json routeAction(int index, const WpsAction& action);
    // Not an envelope: {"<index>": {"baseUrl", "clientId", "pluginName", "type"}, ...}.
    nlohmann::json getClientsInfo();
    void setOnMessage(ClientMessageFn fn);
    void updateConfig(const SdkSettings& settings);
    void clear();

private:
    friend class WpsClient;
    // Read by a client's constructor, which runs under lock_.
    const SdkSettings& settingsLocked() const { return settings_; }

    SdkSettings settings_;
    std::map<int, std::unique_ptr<WpsClient>> clients_;
    std::mutex lock_;
    ClientMessageFn onMessage_;
};

class WpsMessageQueue {
public:
    struct Entry {
        int clientIndex = 0;
        std::string clientType;
        std::string msgName;
        nlohmann::json msgData;
    };

    void push(int clientIndex, const Entry& entry);
    void clear();
    // How many entries the index holds.
    size_t size(int clientIndex) const;

private:
    mutable std::mutex lock_;
    std::map<int, std::deque<Entry>> queues_;
};

} // namespace cv_wpssdk

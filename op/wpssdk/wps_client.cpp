#include "op/wpssdk/wps_client.h"

#include "common/office_relay_port.h"
#include "op/wpssdk/json_utils.h"
#include "op/wpssdk/sdk_log.h"
#include "op/wpssdk/sdk_result.h"
#include "op/wpssdk/sys_utils.h"
#include "op/wpssdk/wps_http_client.h"

#include <chrono>
#include <vector>

namespace cv_wpssdk {

namespace {

constexpr const char* kRelayHost = "127.0.0.1";

std::string head(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

} // namespace

NotifyReading readNotifyReply(const nlohmann::json& reply, int lastMsgId) {
    NotifyReading r;
    r.failed = json_utils::getString(reply, "code", std::string()) == "1";
    r.msgId = lastMsgId;
    if (r.failed || !reply.is_object()) return r;
    r.msgId = json_utils::getInt(reply, "msgId", lastMsgId);
    auto data = reply.find("data");
    if (data == reply.end()) return r;
    if (!data->is_object()) {
        r.payload = nlohmann::json::object();
        return r;
    }
    r.name = json_utils::getString(*data, "action", std::string());
    if (r.name.empty()) r.name = json_utils::getString(*data, "msgName", std::string());
    auto msgData = data->find("msgData");
    r.payload = msgData != data->end() ? *msgData : *data;
    return r;
}

// ---- WpsClient ---------------------------------------------------------------------------

WpsClient::WpsClient(const ClientCfgData& record, const WpsClientManager& manager)
    : clientId_(record.clientId), record_(record) {
    const std::string baseUrl = manager.settingsLocked().baseUrl;
    actionTransport_ = std::make_unique<WpsHttpClient>(baseUrl, kActionReadTimeoutSec);
    notifyTransport_ = std::make_unique<WpsHttpClient>(baseUrl, kNotifyReadTimeoutSec);
    running_ = true;
    actionThread_ = std::thread([this] { actionLoop(); });
    WPSSDK_LOG << "[WpsClient] created: clientId=" << clientId_ << ", type=" << record.clientType
               << ", action timeout=" << kActionReadTimeoutSec << "s" << ", notify timeout=" << kNotifyReadTimeoutSec
               << "s";
}

WpsClient::~WpsClient() {
    stopNotify();
    {
        std::lock_guard<std::mutex> lock(actionLock_);
        running_ = false;
        actionQueue_.clear();
    }
    actionWake_.notify_all();
    if (actionThread_.joinable()) actionThread_.join();
}

ClientCfgData WpsClient::record() const {
    std::lock_guard<std::mutex> lock(recordLock_);
    return record_;
}

nlohmann::json WpsClient::queueAction(const WpsAction& action) {
    size_t pending = 0;
    {
        std::lock_guard<std::mutex> lock(actionLock_);
        if (!running_) return makeError("client is not running: " + std::to_string(clientId_));
        actionQueue_.push_back(action);
        pending = actionQueue_.size();
    }
    actionWake_.notify_one();
    WPSSDK_LOG << "[WpsClient] action queued: clientId=" << clientId_ << " cmdName=" << action.cmdName
               << " pending=" << static_cast<unsigned long long>(pending);
    return makeSuccess(nullptr, "action queued");
}

void WpsClient::setOnMessage(ClientMessageFn fn) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    onMessage_ = std::move(fn);
}

void WpsClient::startNotify() {
    std::lock_guard<std::mutex> lock(callbackLock_);
    if (notifyRunning_.load()) return;
    notifyRunning_.store(true);
    notifyThread_ = std::thread([this] { notifyLoop(); });
    WPSSDK_LOG << "[WpsClient] notify started for clientId=" << clientId_;
}

void WpsClient::stopNotify() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        if (!notifyRunning_.load()) return;
        notifyRunning_.store(false);
        thread = std::move(notifyThread_);
    }
    if (thread.joinable()) thread.join();
    const int last = lastMsgId_.load();
    if (last >= 0 && last > sentAck_.load()) {
        // The relay takes the acknowledgement as the poll arrives; its answer is not awaited.
        notifyTransport_->setReadTimeoutMs(kFinalAckWaitMs);
        notifyTransport_->askWebNotify(record(), last);
        sentAck_.store(last);
        WPSSDK_LOG << "[WpsClient] notify acknowledged msgId=" << last << " on stop for clientId=" << clientId_;
    }
    WPSSDK_LOG << "[WpsClient] notify stopped for clientId=" << clientId_;
}

void WpsClient::updateConfig(const SdkSettings& settings) {
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(recordLock_);
        previous = record_.baseUrl;
        record_.pluginName = settings.pluginName;
        record_.baseUrl = settings.baseUrl;
    }
    if (settings.baseUrl != previous)
        WPSSDK_LOG << "[WpsClient] baseUrl changed to " << settings.baseUrl << " for clientId=" << clientId_
                   << " — the HTTP transport still targets the old host; recreate the client for this to take effect";
}

void WpsClient::actionLoop() {
    WPSSDK_LOG << "[WpsClient] actionLoop started for clientId=" << clientId_;
    for (;;) {
        WpsAction action;
        {
            std::unique_lock<std::mutex> lock(actionLock_);
            actionWake_.wait(lock, [this] { return !actionQueue_.empty() || !running_; });
            if (!running_) break;
            action = std::move(actionQueue_.front());
            actionQueue_.pop_front();
        }
        const nlohmann::json result = actionTransport_->runParams(action, record());
        const std::string code = json_utils::getString(result, "code", "0");
        const std::string msg = json_utils::getString(result, "msg", std::string());
        WPSSDK_LOG << "[WpsClient] action finished: clientId=" << clientId_ << " cmdName=" << action.cmdName
                   << " code=" << code << " msg=" << msg;
    }
    WPSSDK_LOG << "[WpsClient] actionLoop stopped for clientId=" << clientId_;
}

void WpsClient::dropStaleMessages() {
    for (int round = 0; round < 100 && !notifyRunning_.load(); ++round) {
        const int last = lastMsgId_.load();
        sentAck_.store(last);
        const nlohmann::json reply = notifyTransport_->askWebNotify(record(), last);
        const NotifyReading reading = readNotifyReply(reply, last);
        if (reading.failed || reading.msgId < 0 || reading.msgId == last) return;
        WPSSDK_LOG << "[WpsClient] stale message dropped: clientId=" << clientId_ << " msgName=" << reading.name
                   << " msgId=" << reading.msgId;
        lastMsgId_.store(reading.msgId);
    }
}

void WpsClient::notifyLoop() {
    long long polls = 0, messages = 0, idle = 0, odd = 0;
    bool idleLogged = false;
    std::string lastRaw;
    int lastAckLogged = -1;
    bool relayGone = false;   // a poll found nothing listening on the relay's port
    WPSSDK_LOG << "[WpsClient] notifyLoop started for clientId=" << clientId_;
    while (notifyRunning_.load()) {
        if (relayGone && isPortOpen(kRelayHost, cv_common::officeRelayPort(), 200)) {
            // The relay that went took its messages with it, and the one listening now numbers
            // its messages afresh: an acknowledgement meant for the old one would drop new ones.
            relayGone = false;
            lastMsgId_.store(-1);
            WPSSDK_LOG << "[WpsClient] relay listening again after it had gone; acknowledgements start over: clientId="
                       << clientId_;
        }
        ClientMessageFn callback;
        {
            std::lock_guard<std::mutex> lock(callbackLock_);
            callback = onMessage_;
        }
        const ClientCfgData rec = record();
        sentAck_.store(lastMsgId_.load());
        const nlohmann::json reply = notifyTransport_->askWebNotify(rec, sentAck_.load());

        NotifyReading reading = readNotifyReply(reply, lastMsgId_.load());
        const int msgId = reading.msgId;
        const std::string name = reading.name;
        const nlohmann::json payload = std::move(reading.payload);

        if (name.empty()) {
            ++idle;
            if (!relayGone && json_utils::getString(reply, "msg", std::string()).rfind("HTTP request failed", 0) == 0 &&
                !isPortOpen(kRelayHost, cv_common::officeRelayPort(), 200))
                relayGone = true;
            const std::string body = notifyTransport_->lastResponseBody();
            if (!body.empty() && body.find("请求超时") == std::string::npos &&
                body.find("HTTP request failed") == std::string::npos) {
                const std::string snippet = head(body, 300);
                if (snippet == lastRaw) {
                    ++odd;
                } else {
                    WPSSDK_LOG << "[WpsClient] notify raw without msgName: clientId=" << clientId_
                               << " parsed=" << head(json_utils::dumpCompact(reply), 200) << " body=" << snippet;
                    lastRaw = snippet;
                    odd = 0;
                }
                const int ack = json_utils::getInt(reply, "msgId", -1);
                if (reply.is_object() && ack >= 0) {
                    if (ack != lastAckLogged) {
                        WPSSDK_LOG << "[WpsClient] notify ack unparsable message: clientId=" << clientId_
                                   << " msgId=" << ack << " (no action field; acked to stop redelivery)";
                        lastAckLogged = ack;
                    }
                    lastMsgId_.store(ack);
                }
            }
            if (!idleLogged) {
                idleLogged = true;
                const std::string result = reply.is_object() && reply.contains("msg") && reply["msg"].is_string()
                                               ? reply["msg"].get<std::string>()
                                               : head(json_utils::dumpCompact(reply), 120);
                WPSSDK_LOG << "[WpsClient] notify poll idle (further failures suppressed): clientId=" << clientId_
                           << " result=" << result;
            }
        } else {
            if (idleLogged) {
                idleLogged = false;
                WPSSDK_LOG << "[WpsClient] notify poll answered again: clientId=" << clientId_;
            }
            ++messages;
            WPSSDK_LOG << "[WpsClient] received message: clientId=" << clientId_ << ", msgName=" << name
                       << ", msgId=" << msgId;
            if (msgId >= 0) lastMsgId_.store(msgId);
            if (callback) {
                nlohmann::json message = nlohmann::json::object();
                message["clientId"] = clientId_;
                message["clientType"] = rec.clientType;
                message["msgData"] = payload;
                message["msgName"] = name;
                callback(clientId_, message);
            }
        }

        ++polls;
        const int last = lastMsgId_.load();
        if (polls % 60 == 0 &&
            (messages != statMessages_ || odd != statOdd_ || last != statLastMsgId_ || polls % 1800 == 0)) {
            statMessages_ = static_cast<int>(messages);
            statOdd_ = static_cast<int>(odd);
            statLastMsgId_ = last;
            WPSSDK_LOG << "[WpsClient] notify stats: clientId=" << clientId_ << " polls=" << polls
                       << " messages=" << messages << " idle=" << idle << " odd=" << odd << " lastMsgId=" << last;
        }
        if (notifyRunning_.load()) {
            // Short naps so that a stop does not wait the whole pause.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (notifyRunning_.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// ---- WpsClientManager ----------------------------------------------------------------------

WpsClientManager::WpsClientManager(const SdkSettings& settings) : settings_(settings) {
    WPSSDK_LOG << "[WpsClientManager] created, maxClients=" << settings_.maxClients;
}

WpsClientManager::~WpsClientManager() { clear(); }

nlohmann::json WpsClientManager::createClient(int index, const std::string& clientType) {
    std::lock_guard<std::mutex> lock(lock_);
    if (index < 1 || index > settings_.maxClients)
        return makeError("client index out of range: " + std::to_string(index) + " (1.." +
                         std::to_string(settings_.maxClients) + ")");
    // Only the three office applications have add-in clients; a record for any other type would
    // carry no identifiers.
    if (clientType != "wps" && clientType != "et" && clientType != "wpp")
        return makeError("invalid clientType: " + clientType);
    auto it = clients_.find(index);
    if (it != clients_.end()) {
        WPSSDK_LOG << "[WpsClientManager] replacing existing client at index " << index;
        std::unique_ptr<WpsClient> old = std::move(it->second);
        clients_.erase(it);
        old.reset();
    }
    ClientCfgData record;
    record.init(index, clientType, settings_.baseUrl, settings_.pluginName);
    auto client = std::make_unique<WpsClient>(record, *this);
    if (onMessage_) client->setOnMessage(onMessage_);
    client->dropStaleMessages();
    client->startNotify();
    clients_[index] = std::move(client);
    WPSSDK_LOG << "[WpsClientManager] created client index=" << index << ", type=" << clientType;
    nlohmann::json data = nlohmann::json::object();
    data["clientId"] = index;
    data["clientType"] = clientType;
    return makeSuccess(data, "success");
}

nlohmann::json WpsClientManager::deleteClient(int index) {
    std::unique_ptr<WpsClient> client;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = clients_.find(index);
        if (it == clients_.end()) return makeError("client not found at index: " + std::to_string(index));
        client = std::move(it->second);
        clients_.erase(it);
    }
    client.reset();
    WPSSDK_LOG << "[WpsClientManager] deleted client at index " << index;
    return makeSuccess(nullptr, "deleted");
}

nlohmann::json WpsClientManager::routeAction(int index, const WpsAction& action) {
    if (action.clientId != 0 && action.clientId != index)
        return makeError("clientId mismatch: action=" + std::to_string(action.clientId) +
                         ", route=" + std::to_string(index));
    std::lock_guard<std::mutex> lock(lock_);
    auto it = clients_.find(index);
    if (it == clients_.end()) return makeError("client not found at index: " + std::to_string(index));
    return it->second->queueAction(action);
}

nlohmann::json WpsClientManager::getClientsInfo() {
    std::lock_guard<std::mutex> lock(lock_);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [index, client] : clients_) {
        const ClientCfgData rec = client->record();
        nlohmann::json info = nlohmann::json::object();
        info["baseUrl"] = rec.baseUrl;
        info["clientId"] = index;
        info["pluginName"] = rec.pluginName;
        info["type"] = rec.clientType;
        out[std::to_string(index)] = info;
    }
    return out;
}

void WpsClientManager::setOnMessage(ClientMessageFn fn) {
    std::lock_guard<std::mutex> lock(lock_);
    onMessage_ = fn;
    if (onMessage_)
        for (auto& entry : clients_) entry.second->setOnMessage(onMessage_);
}

void WpsClientManager::updateConfig(const SdkSettings& settings) {
    std::lock_guard<std::mutex> lock(lock_);
    settings_ = settings;
    for (auto& entry : clients_) entry.second->updateConfig(settings_);
    WPSSDK_LOG << "[WpsClientManager] config updated: pluginName=" << settings_.pluginName
               << " clients=" << static_cast<unsigned long long>(clients_.size());
}

void WpsClientManager::clear() {
    std::map<int, std::unique_ptr<WpsClient>> taken;
    {
        std::lock_guard<std::mutex> lock(lock_);
        taken.swap(clients_);
    }
    for (auto& entry : taken) entry.second.reset();
    taken.clear();
    WPSSDK_LOG << "[WpsClientManager] cleared all clients";
}

// ---- WpsMessageQueue -------------------------------------------------------------------------

void WpsMessageQueue::push(int clientIndex, const Entry& entry) {
    std::lock_guard<std::mutex> lock(lock_);
    auto& fifo = queues_[clientIndex];
    fifo.push_back(entry);
    WPSSDK_LOG << "[WpsMessageQueue] push clientIndex=" << clientIndex
               << ", queue size=" << static_cast<unsigned long long>(fifo.size());
}

void WpsMessageQueue::clear() {
    std::lock_guard<std::mutex> lock(lock_);
    queues_.clear();
    WPSSDK_LOG << "[WpsMessageQueue] cleared all queues";
}

size_t WpsMessageQueue::size(int clientIndex) const {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = queues_.find(clientIndex);
    return it == queues_.end() ? 0 : it->second.size();
}

} // namespace cv_wpssdk

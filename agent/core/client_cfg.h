// ClientCfg: the console's client configuration as the agent keeps it.
//
// The teacher console serves one client configuration for the whole lab at GET
// "/api/agent/config". The agent keeps exactly two values of it, both overrides of its own INI:
//   webpage.open_mode                       "app" or "kiosk": the student page's window mode
//   service.shortcutKeyBlacklist.enabled    false switches the shortcut lock off (never on)
// Everything else in the reply is dropped. The values in force are kept in memory and in the
// snapshot "agent_client_config.json" of the configuration folder, so the last known values apply
// from the next start on, before the console answers:
//   {"config":{...},"fetchedAt":<seconds>,"source":"<teacher host>:<port>"}   (compact, sorted)
//
//   ClientCfg& cfg = ClientCfg::instance();
//   cfg.loadSnapshot();              // start-up, once, after the INI
//   cfg.startRefresh(2000);          // background fetch, one at a time
//   cfg.fetch(500);                  // synchronous, before a page open
//   cfg.openMode(); cfg.serviceEnabled("shortcutKeyBlacklist", true);
//
// Locks: `mu_` guards the values in force (every reader takes only it, for one copy); `snapshotMu_`
// serialises each apply with its snapshot write, so that after any mix of refreshes and
// synchronous fetches the file holds the values in force. The network request runs without a lock.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cv_agent {

class ConfigLoader;

// The snapshot reader's limit.
constexpr int64_t kClientCfgSnapshotMaxBytes = 16384;

// The kept part of a configuration document; a note is appended to `warnings` for each rejected
// part (" webpage.open_mode invalid;" ...).
nlohmann::json validateClientConfig(const nlohmann::json& document, std::string* warnings);

// The snapshot's bytes for the document (an object, else {}), the time and the source text.
std::string renderClientCfgSnapshot(const nlohmann::json& document, int64_t fetchedAt, const std::string& source);
// Writes the snapshot to `path` unless the file already holds exactly these bytes; false for an
// empty path or a failed write. The file is replaced atomically.
bool writeClientCfgSnapshot(const std::string& path, const nlohmann::json& document, int64_t fetchedAt,
                            const std::string& source);
// The snapshot's fetchedAt: an integer as it is, a float truncated, anything else 0.
int64_t readSnapshotFetchedAt(const nlohmann::json& snapshot);
// <configuration folder>/agent_client_config.json; empty when the folder is unknown.
std::string clientCfgSnapshotPath();

// True when a reply body reports an error: a JSON object whose "code" is present and is not the
// text "0" (a non-text code counts as an error). Not JSON, not an object or no "code": false.
bool isErrorReply(const std::string& body);

// The console's reply to GET /api/agent/config, judged: a JSON object with "code" the text "0" and
// an object "data"; data.readError true refuses; data.exists true needs an object data.config,
// which is validated; exists false gives {} (the INI values apply again).
struct ClientCfgReply {
    enum Verdict { Ok, Malformed, ReadError, ConfigMissing };
    Verdict verdict = Malformed;
    bool exists = false;
    nlohmann::json document = nlohmann::json::object();
    std::string warnings;
};
ClientCfgReply parseClientCfgReply(const std::string& body);

// A snapshot file's bytes, judged: too large (over 16384 bytes), not a JSON object, or the
// validated "config" ({} when not an object) with its fetchedAt.
struct ClientCfgSnapshotRead {
    enum Verdict { Ok, TooLarge, NotJson };
    Verdict verdict = NotJson;
    nlohmann::json document = nlohmann::json::object();
    int64_t fetchedAt = 0;
    std::string warnings;
};
ClientCfgSnapshotRead parseClientCfgSnapshot(const std::string& bytes);

class ClientCfg {
public:
    static ClientCfg& instance();

    // `config` null: ConfigLoader::instance. The snapshot path defaults to clientCfgSnapshotPath.
    explicit ClientCfg(ConfigLoader* config = nullptr);
    ~ClientCfg();
    ClientCfg(const ClientCfg&) = delete;
    ClientCfg& operator=(const ClientCfg&) = delete;

    void loadSnapshot();
    // Fetches, validates, applies and stores the console's configuration on the calling thread.
    // True when a valid reply was applied (also when the snapshot could not be written).
    bool fetch(int budgetMs);
    // One fetch on a thread of its own unless one runs; returns at once. False when dropped.
    bool startRefresh(int budgetMs);
    // Waits for the running refresh (tests, and the destructor).
    void joinRefresh();
    bool refreshBusy() const { return busy_.load(); }

    // config's service.<name>.enabled when it is a boolean, else the fallback.
    bool serviceEnabled(const std::string& name, bool fallback) const;
    std::string openMode() const;
    int64_t fetchedAt() const;
    std::string source() const;
    std::string lastError() const;
    nlohmann::json config() const;

    // Puts the values in force ({} for a non-object) and clears lastError.
    void apply(const nlohmann::json& document, int64_t fetchedAt, const std::string& source);
    void setLastError(const std::string& text);

    // ---- seams ----
    void setSnapshotPath(const std::string& path);
    std::string snapshotPath() const;
    void setClock(std::function<int64_t()> nowSeconds) { nowSeconds_ = std::move(nowSeconds); }
    // The request path (default "/api/agent/config").
    static constexpr const char* kConfigPath = "/api/agent/config";

private:
    ConfigLoader& loader() const;

    ConfigLoader* config_ = nullptr;
    mutable std::mutex mu_;
    nlohmann::json config_doc_ = nlohmann::json::object();
    std::string openMode_;
    int64_t fetchedAt_ = 0;
    std::string source_ = "ini";
    std::string lastError_;
    std::mutex snapshotMu_;
    std::atomic<bool> busy_{false};
    std::mutex threadMu_;
    std::thread refresh_;
    mutable std::mutex pathMu_;
    bool pathSet_ = false;
    std::string path_;
    std::function<int64_t()> nowSeconds_;
};

} // namespace cv_agent

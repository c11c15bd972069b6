// ConfigLoader: the agent's whole configuration in one process-wide object.
//
// It holds the built-in defaults, the effective document (the defaults overlaid by
// cv_agent_mivo.ini in the configuration folder), the typed values the rest of the agent reads
// (agent id, teacher host and name, local port, bind address, allowed origins) and whether the
// teacher host is pinned for the rest of the run. Readers get copies; one non-recursive mutex
// guards everything, and is held across the rare file writes.
//
// The document is a JSON object with camelCase top-level keys (agentId, teacherHost), snake_case
// keys inside sections (check_interval, open_mode) and camelCase service names
// (processBlacklist); objects keep their keys sorted, which the writer relies on.
//
// The INI dialect: "[section]" headers, "key=value" lines, "#" or ";" comment lines; no quoting,
// no escapes; values are typed (true/false, comma lists, 32-bit digit strings, text). A file that
// exists but cannot be read is never replaced: the run goes on with the built-in defaults and
// every save of that run is refused. Files are replaced atomically.
#pragma once

#include "agent/core/agent_profile.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cv_agent {

class ConfigLoader {
public:
    // Called by applyConfig with the hardware-metrics interval in seconds (30 unless the
    // configuration says otherwise), while the configuration's mutex is held: it must not call
    // back into the configuration.
    using MetricsIntervalHook = std::function<void(int seconds)>;

    static ConfigLoader& instance();

    explicit ConfigLoader(const AgentProfile& profile = defaultAgentProfile());
    ConfigLoader(const ConfigLoader&) = delete;
    ConfigLoader& operator=(const ConfigLoader&) = delete;

    // Replaces the configuration's copy of the profile.
    void setProfile(const AgentProfile& profile);
    void setMetricsIntervalHook(MetricsIntervalHook hook);

    // Reads the INI file over the defaults, or creates the default file when there is none.
    // True when the file was read, or created and saved. Called once at start-up.
    bool load();

    // <configuration folder>/<the profile's INI file name>.
    std::string iniPath() const;

    // The INI text as a document (an object; empty for an empty text). Never throws.
    static nlohmann::json parseIni(const std::string& text);

    // "debug", "info", "warn" or "error" ("info" when none is set); empty for an unknown level.
    std::string logLevel() const;
    // "http://<teacher host>:<the profile's teacher port>"; empty without a teacher host.
    std::string teacherBaseUrl() const;
    // The profile's teacher port: the console's port on the teacher host.
    int teacherPort() const;

    // The command-line overrides: typed values only, never the document or the file. A teacher
    // host that does not normalise is logged and ignored; a port of 0 or the profile's default
    // counts as not given; an empty bind address or origin list changes nothing.
    void applyCommandLine(const std::string& teacherHost, int port, const std::string& bindAddress,
                          const std::vector<std::string>& allowedOrigins);

    // Pins the teacher host for the rest of the run (false for an unusable host, or a different
    // host once one is pinned). With `persist` the host goes into the document and the file is
    // written (a failed write is only warned about) and the pin counts as confirmed. Without it
    // only the run's typed value changes: document and file stay as they are and the pin stays
    // unconfirmed until setTeacherHost of the same host saves it.
    bool pinTeacherHost(const std::string& host, bool persist);
    // The host and name from the settings dialog or discovery; a blank host clears the teacher.
    // Refused for an invalid host, and for another host once one is pinned. The result of the save;
    // a successful save of the pinned host confirms the pin.
    bool setTeacherHost(const std::string& host, const std::string& name);

    // services.<name>.enabled when it is a boolean, else false.
    bool isServiceEnabled(const std::string& name) const;
    // A copy of services.<name>, or an empty object when there is no such object.
    nlohmann::json serviceConfig(const std::string& name) const;

    std::string agentId() const;
    std::string teacherHost() const;
    std::string teacherName() const;
    bool isTeacherHostPinned() const;
    // Pinned and saved (a persisted pin, or the pinned host saved by setTeacherHost).
    bool isTeacherPinConfirmed() const;
    // The document's teacher host (the INI's, or the last one saved); never the command line's.
    std::string documentTeacherHost() const;
    int localPort() const;
    std::string bindAddress() const;
    // [agent] keep_alive_timeout_sec: seconds an idle keep-alive connection of the local server
    // stays open (30 when absent or not a whole number from 1 to 3600).
    int keepAliveTimeoutSec() const;
    std::vector<std::string> allowedOrigins() const;
    // A copy of the effective document, and of the defaults snapshot.
    nlohmann::json document() const;
    nlohmann::json defaults() const;

    // The INI text the next save would write.
    std::string renderIni() const;

private:
    // All of these run with mu_ held.
    std::string iniPathLocked() const;
    void buildDefaults();
    void applyConfig();
    void ensureAgentId(bool persist);
    bool save();
    std::string render() const;

    mutable std::mutex mu_;
    AgentProfile profile_;
    nlohmann::json config_;
    std::string agentId_;
    std::string teacherHost_;
    std::string teacherName_;
    bool pinned_ = false;
    bool pinConfirmed_ = false;
    int localPort_ = 0;
    std::string bindAddress_ = "127.0.0.1";
    std::vector<std::string> allowedOrigins_;
    nlohmann::json defaults_;
    bool unreadable_ = false;   // the file existed but could not be read: never overwrite it
    MetricsIntervalHook metricsHook_;
};

// One INI value: exactly "true"/"false" a boolean; a value with a comma a list of its trimmed,
// non-empty pieces; 1 to 10 digits that fit a signed 32-bit integer an integer; anything else
// (the empty value, signs, decimals, quotes) text. The value is trimmed first.
nlohmann::json parseIniValue(const std::string& text);

// The [agent] aliases: id -> agentId, teacher_host -> teacherHost, teacher_name -> teacherName,
// teacher_port -> teacherPort, local_port -> localPort, bind_address -> bindAddress,
// keep_alive_timeout_sec -> keepAliveTimeoutSec,
// allowed_origins -> allowedOrigins; any other key unchanged. configKeyToIniKey is the reverse.
std::string iniKeyToConfigKey(const std::string& key);
std::string configKeyToIniKey(const std::string& key);

// Overlays `parsed` onto `target` in place: objects recursively (a non-object target becomes an
// object), non-empty texts, non-zero integers, non-empty lists and booleans replace; empty texts,
// 0, empty lists and other values leave the target alone.
void mergeConfig(nlohmann::json& target, const nlohmann::json& parsed);

// Moves the monitor service's flat legacy keys (screenshot_enabled, video_cq_level, ...) into
// their groups. Does nothing unless services and services.monitor are objects.
void migrateLegacyMonitorKeys(nlohmann::json& document);
// One row: monitor[legacyKey] moves to monitor[group][key] (the group made an object first).
void moveLegacyKey(nlohmann::json& monitor, const char* legacyKey, const char* group, const char* key);

// Trimmed, a leading "http://" or else "https://" removed, trailing '/', blanks and carriage
// returns removed; the result when it is a valid host (no port, no path), else empty.
std::string normalizeTeacherHost(const std::string& text);

// The ten-key browser section of the defaults.
nlohmann::json defaultBrowserSection(const AgentProfile& profile);

} // namespace cv_agent

// The exam monitor's policy: whether it runs, how often and in which format it takes screenshots,
// whether they are uploaded, how large the outbox may grow, when a silent exam page counts as gone
// and which shortcuts are locked during an exam.
//
//   readMonitorPolicy           the agent's own services.monitor entry, read leniently (old flat keys,
//                               booleans and numbers from text, numbers pulled into range and noted in
//                               `clamped`)
//   parseExternalMonitorPolicy  the console's policy (camelCase keys, strict types) laid over a policy
//   policyToJson                the policy as the status report shows it (without `clamped`)
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace cv_agent {

struct AgentMonitorPolicy {
    bool enabled = false;
    struct Screenshot {
        bool enabled = false;
        int32_t interval_secs = 60;   // 10..3600
        std::string format = "jpeg";  // "jpeg", "png" or "webp"
        int32_t quality = 85;         // 1..100
        bool lossless = false;
    } screenshot;
    // Recording is not built: these fields only show in logs and reports.
    struct Record {
        bool enabled = false;
        int32_t fps = 1;
        int32_t scale_width = 1280;
        int32_t bitrate_kbps = 250;
        int32_t cq_level = 44;
        int32_t keyframe_sec = 60;
        int32_t max_minutes = 15;
        int32_t budget_mb = 30;
    } record;
    struct Upload {
        bool enabled = true;
    } upload;
    int64_t quota_bytes = 314572800;   // outbox and failed together; 50 MiB..2 GiB
    bool recover_orphan = true;
    bool shortcut_block_enabled = false;
    std::vector<std::string> shortcuts;   // empty: the blocker's configured blacklist
    std::string shortcut_mode = "hook";
    int32_t heartbeat_stale_secs = 45;    // 15..300
    std::string outbox_root;
    std::vector<std::string> clamped;     // fields readMonitorPolicy corrected, sorted, unique
};

AgentMonitorPolicy readMonitorPolicy(const nlohmann::json& monitorEntry);

// Lays `console` over `policy`; `warnings` (cleared first) gets one line per refused or corrected
// field. Returns the field paths it set, in table order.
std::vector<std::string> parseExternalMonitorPolicy(AgentMonitorPolicy& policy, const nlohmann::json& console,
                                                    std::vector<std::string>* warnings = nullptr);

nlohmann::json policyToJson(const AgentMonitorPolicy& policy);

} // namespace cv_agent

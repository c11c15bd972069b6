// Fuzz target: the agent's INI reader over the built-in defaults, as a start-up reads a hand-edited
// cv_agent_mivo.ini, then the writer and the typed values taken from the result.
#include "agent/core/config_loader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json doc = cv_agent::ConfigLoader::parseIni(text);
    nlohmann::json target = {{"log", {{"level", "info"}}},
                             {"services", {{"monitor", {{"record", {{"fps", 1}}}}}}},
                             {"browser", {{"enabled", true}}}};
    cv_agent::mergeConfig(target, doc);
    cv_agent::migrateLegacyMonitorKeys(target);
    for (const char* key : {"teacherHost", "teacherName", "agentId"}) {
        auto it = target.find(key);
        if (it != target.end() && it->is_string()) cv_agent::normalizeTeacherHost(it->get<std::string>());
    }
    return 0;
}

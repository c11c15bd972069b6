// Relay replies as the add-in SDK reads them: the strict, depth-bounded parse, the typed field
// reads and the compact dump that goes into log lines.
#include "op/wpssdk/json_utils.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ju = cv_wpssdk::json_utils;
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json reply;
    std::string error;
    if (!ju::parseStrict(text, &reply, &error)) return 0;
    (void)ju::getString(reply, "code", "");
    (void)ju::getInt(reply, "msgId", -1);
    if (reply.is_object() && reply.contains("data")) {
        const nlohmann::json& d = reply["data"];
        (void)ju::getString(d, "action", "");
        (void)ju::getString(d, "msgName", "");
    }
    (void)ju::dumpCompact(reply);
    return 0;
}

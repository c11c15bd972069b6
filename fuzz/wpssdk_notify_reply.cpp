// The relay's long-poll replies as an add-in client reads them (message id, name and payload),
// and actions as the relay server object validates them.
#include "op/wpssdk/json_utils.h"
#include "op/wpssdk/wps_client.h"
#include "op/wpssdk/wps_server.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ju = cv_wpssdk::json_utils;
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json reply;
    std::string error;
    if (!ju::parseStrict(text, &reply, &error)) return 0;
    const cv_wpssdk::NotifyReading r = cv_wpssdk::readNotifyReply(reply, -1);
    (void)ju::dumpCompact(r.payload);
    cv_wpssdk::WpsAction action;
    (void)cv_wpssdk::WpsServer::validateAction(reply, &action, &error);
    return 0;
}

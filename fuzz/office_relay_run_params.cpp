// What the simulated office relay reads from its callers: "/transfer/runParams" bodies and the
// add-in folder's publish.xml and authaddin.json.
#include "tools/office-host-sim/relay_codec.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_office_host_sim::RunParamsCall call;
    std::string error;
    if (cv_office_host_sim::decodeRunParams(text, &call, &error)) (void)cv_office_host_sim::runParamsToJson(call).dump();
    (void)cv_office_host_sim::readPublishXml(text);
    (void)cv_office_host_sim::switchedOff(text, "DorIvuvuro", "wps");
    return 0;
}

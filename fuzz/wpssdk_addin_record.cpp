// The add-in record of the office suite's add-in folder (which engines use which add-in), as the
// add-in SDK reads it: whatever it reads writes back as a record that reads the same.
#include "op/wpssdk/plugin_xml_utils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<cv_wpssdk::AddinRecord> record = cv_wpssdk::PluginXmlUtils::parseAddinRecord(text);
    const std::string written = cv_wpssdk::PluginXmlUtils::addinRecordText(record);
    if (cv_wpssdk::PluginXmlUtils::addinRecordText(cv_wpssdk::PluginXmlUtils::parseAddinRecord(written)) != written)
        std::abort();
    return 0;
}

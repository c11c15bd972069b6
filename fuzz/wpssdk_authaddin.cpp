// The office suite's authaddin.json as the add-in SDK reads and rewrites it. Entries of the wrong
// type throw nlohmann::json::type_error for the caller; nothing else may escape.
#include "op/wpssdk/json_utils.h"
#include "op/wpssdk/plugin_xml_utils.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json doc;
    std::string error;
    if (!cv_wpssdk::json_utils::parseStrict(text, &doc, &error)) return 0;
    std::string target, md5;
    bool changed = false;
    try {
        cv_wpssdk::PluginXmlUtils::enableEntries(doc, "DorIvuvuro", "http://127.0.0.1:29295/addin",
                                                 {{"ZozEdedazu", "http://127.0.0.1:29292/web_wps"}},
                                                 {{"Old", "http://127.0.0.1:29292/web_wps"}}, &target, &md5, &changed);
    } catch (const nlohmann::json::type_error&) {
        return 0;
    }
    (void)cv_wpssdk::json_utils::dumpCompact(doc);
    return 0;
}

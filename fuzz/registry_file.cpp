// Hive files of the simulated registry: the plain reader and the lookups over what it read.
#include "common/platform/registry_file.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pf = cv_common::platform;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto lines = pf::parseRegistryText(text);
    for (const auto& line : lines) {
        if (line.kind == pf::RegistryLine::Section) (void)pf::registryKeyExists(lines, line.key);
        if (line.kind == pf::RegistryLine::Value) (void)pf::findRegistryValue(lines, line.key, line.name);
    }
    (void)pf::findRegistryValue(lines, "SOFTWARE\\Kingsoft\\Office\\6.0\\Common", "InstallRoot");
    return 0;
}

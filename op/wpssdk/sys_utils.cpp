// The SDK's registry reads and the installation query (see sys_utils.h).
#include "op/wpssdk/sys_utils.h"

#include "common/platform/registry_file.h"
#include "op/wpssdk/sdk_log.h"
#include "op/wpssdk/sdk_result.h"

#include <cerrno>

namespace cv_wpssdk {

namespace {

const char* const kInstallKey = "SOFTWARE\\Kingsoft\\Office\\6.0\\Common";

} // namespace

std::string readRegistryValue(const std::string& keyPath, const std::string& valueName) {
    namespace pf = cv_common::platform;
    static const char* const kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                                         "HKEY_CURRENT_CONFIG"};
    std::string hive;
    for (const char* h : kHives) {
        if (keyPath.compare(0, std::char_traits<char>::length(h), h) == 0) {
            hive = h;
            break;
        }
    }
    if (hive.empty()) {
        WPSSDK_LOG << "[readRegistryValue] unknown registry hive in path: " << keyPath;
        return std::string();
    }
    std::string subkey = keyPath.substr(hive.size());
    if (!subkey.empty() && subkey[0] == '\\') subkey.erase(0, 1);

    std::vector<pf::RegistryLine> lines;
    int error = 0;
    const std::string key = pf::normaliseRegistryKey(subkey);
    if (!pf::loadRegistryFile(pf::registryHiveFilePath(hive), &lines, &error) || !pf::registryKeyExists(lines, key)) {
        WPSSDK_LOG << "[readRegistryValue] RegOpenKeyExA failed for " << subkey << "(" << (error ? error : ENOENT)
                   << ")";
        return std::string();
    }
    const pf::RegistryLine* line = pf::findRegistryValue(lines, key, valueName);
    if (!line) return std::string();
    std::string bytes;
    if (line->type == pf::RegistryValueType::String) {
        bytes = line->text;
    } else if (line->type == pf::RegistryValueType::Dword) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((line->dword >> (8 * i)) & 0xFF));
    }
    const size_t zero = bytes.find('\0');
    return zero == std::string::npos ? bytes : bytes.substr(0, zero);
}

nlohmann::json detectWpsInstall() {
    const std::string machine = std::string("HKEY_LOCAL_MACHINE\\") + kInstallKey;
    const std::string user = std::string("HKEY_CURRENT_USER\\") + kInstallKey;
    std::string root = readRegistryValue(machine, "InstallRoot");
    if (root.empty()) root = readRegistryValue(user, "InstallRoot");
    if (root.empty()) return makeError("未检测到WPS安装信息");

    std::string version = readRegistryValue(machine, "Version");
    if (version.empty()) version = readRegistryValue(user, "Version");
    if (version.empty()) {
        // The program file's own version record.
        std::string base = root;
        while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
        version = programFileVersion(base + "/office6/wps.exe");
        if (version.empty()) version = "unknown";
    }
    nlohmann::json data = nlohmann::json::object();
    data["path"] = root;
    data["version"] = version;
    return makeSuccess(data, "success");
}

} // namespace cv_wpssdk

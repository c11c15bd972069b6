// Installs the simulated office suite: the placeholder programs below the install root, the
// installation record and the relay's launch protocol in the simulated registry
// (common/platform/registry_file.h).
//
//   <InstallRoot>/office6/wps.exe, et.exe, wpp.exe    copies of cv_office_host
//   <InstallRoot>/office6/wps.exe.version             the program's version record
//   <InstallRoot>/office6/wpscloudsvr.exe             a copy of the relay program
//   <hive>\SOFTWARE\Kingsoft\Office\6.0\Common        "InstallRoot", "Version"
//   HKEY_CLASSES_ROOT\ksoWPSCloudSvr\shell\open\command
//       @ = "<InstallRoot>/office6/wpscloudsvr.exe" [--port N] "%1"
#pragma once

#include <string>

namespace cv_office_host_sim {

struct InstallOptions {
    std::string installRoot;
    std::string hive = "HKEY_CURRENT_USER";  // of the installation record, or HKEY_LOCAL_MACHINE
    std::string version = "12.1.0.17900";
    bool recordVersion = true;               // false: "Version" is left out of the record
    int relayPort = 0;                       // 0: the relay's own (the port setting, else 58890); else --port N
    std::string hostProgram;                 // the cv_office_host to copy
    std::string relayProgram;                // the wpscloudsvr.exe to copy
};

bool installOfficeHost(const InstallOptions& options, std::string* error);

// Sets a string value in a hive file of the simulated registry (created when missing); the
// value name "" is the key's default value.
bool setRegistryString(const std::string& hive, const std::string& key, const std::string& name,
                       const std::string& value, std::string* error);

} // namespace cv_office_host_sim

// The record of one add-in client: which office application it serves, where the relay is, the
// identifiers the relay knows the conversation by, and the add-in's name.
#pragma once

#include <string>

namespace cv_wpssdk {

struct ClientCfgData {
    int clientId = 0;          // the client's index in the client table
    std::string clientType;    // "wps", "et" or "wpp" (wps.exe, et.exe, wpp.exe)
    std::string baseUrl;       // the relay base URL
    std::string guid;          // a random version-4 UUID
    std::string id;            // a stamp identifier
    std::string businessId;    // a base-36 identifier
    bool mode = false;
    bool showToFront = true;
    std::string pluginName;    // the add-in's name
};

} // namespace cv_wpssdk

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

    // Fills the record for a new client. False (after a log line) when clientType is not "wps",
    // "et" or "wpp": then only clientId and clientType are set.
    bool init(int index, const std::string& clientType, const std::string& baseUrl, const std::string& pluginName);
};

// A base-36 identifier made of a random number and the clock in milliseconds. Not thread-safe:
// its caller serialises it (the client table's lock).
std::string makeGuid();
// A random version-4 UUID, lowercase 8-4-4-4-12.
std::string makeUuid();
// "<milliseconds since the epoch>_<random signed 32-bit number>".
std::string makeStampId();

} // namespace cv_wpssdk

// The settings of the office add-in SDK. The relay server object and the client table hold
// copies; the facade fills them from a settings JSON with the same member names.
#pragma once

#include "common/office_relay_port.h"

#include <string>

namespace cv_wpssdk {

struct SdkSettings {
    int maxClients = 15;                          // highest client index
    std::string netType = "http";                 // relay transport kind
    // Relay address of every transport: 127.0.0.1 at the relay port (58890 unless set otherwise).
    std::string baseUrl = cv_common::officeRelayBaseUrl();
    std::string pluginName = "DorIvuvuro";        // the add-in's name in polls and actions
    std::string pluginUrl;                        // the add-in's address
    std::string pluginOnline = "true";            // carried as text
    int readTimeoutSec = 10;                      // carried with the settings; no transport reads it
    // How long an attached engine's start waits for the owner to bring a relay back that is not
    // ready (the owner's heartbeat restarts one that died).
    int attachWaitMs = 15000;
};

} // namespace cv_wpssdk

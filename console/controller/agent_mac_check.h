// The check of the student agent's MAC on the operation routes (common/agent_mac.h): whether a
// request comes from the agent's own transports, for the student token the route accepted.
//
// A request counts as the agent's only when its MAC matches the key store's agent MAC key over
// the request as it arrived and its counter is above the last one accepted for that token; an
// accepted counter becomes the token's last one. The counters are kept in memory, by the token's
// digest. A MAC that is present and does not match is logged with the hint that the agent's and
// the console's keys (agent_mac_key of key_store.json) may differ.
//
//   if (checkAgentMac(*request, token, "handleOpQuesOpen") != AgentMac::Valid) refuse(...);
#pragma once

#include "console/httpsvr/http_request.h"

#include <QString>

namespace cv_mivo {

enum class AgentMac {
    Absent,    // no MAC headers
    Valid,     // signed by the agent, a counter not seen before
    Invalid,   // a MAC that does not match, a bad counter, or one not above the last one
};

AgentMac checkAgentMac(const cv_httpsvr::HttpRequest& request, const QString& token, const char* route);

// Forgets every counter (tests).
void clearAgentMacCounters();

} // namespace cv_mivo

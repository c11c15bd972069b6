// The check of the student agent's MAC on the operation routes (common/agent_mac.h): whether a
// request comes from the agent's own transports, for the student token the route accepted.
//
// A request counts as the agent's only when its MAC matches the key store's agent MAC key over
// the request as it arrived and its counter was not taken before for that token. The agent's calls
// may arrive out of the order it signed them in (several threads and connections), so the last 64
// counters taken are kept: a counter among them, or below all of them, is refused. The counters
// are kept in memory, by the token's digest. A MAC that is present and does not match is logged with the hint that the agent's and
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
    Invalid,   // a MAC that does not match, a bad counter, or one taken before or too old
};

AgentMac checkAgentMac(const cv_httpsvr::HttpRequest& request, const QString& token, const char* route);

// Forgets every counter (tests).
void clearAgentMacCounters();

} // namespace cv_mivo

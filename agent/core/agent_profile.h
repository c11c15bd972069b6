// AgentProfile: everything that differs between the student products built from the agent's
// code, in one plain record. The entry builds this product's profile once, fills in version and
// build, and hands it (or copies of it) to every part of the agent; nothing changes it later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_agent {

// A reverse-proxy route of the local server: a local path prefix forwarded to the console host
// on the given port.
struct ProxyRoute {
    std::string prefix;
    int32_t port = 0;
};

struct AgentProfile {
    std::string appId;                       // per-user folder names, identity, banner
    std::string displayName;                 // title of notices and balloons
    int32_t localPort = 0;                   // the local HTTP server's default port
    int32_t teacherPort = 0;                 // the teacher console's port
    std::vector<ProxyRoute> proxies;
    std::vector<int32_t> knownTeacherPorts;  // console ports of the product family
    std::string releaseManifestRoute;
    std::string reportRoute;
    std::string opUploadRoute;
    std::string opInfoRoute;                 // empty: the engine's built-in route
    std::string opEngineUploadRoute;         // empty: the engine's built-in route
    std::string localRelayPrefix;
    std::string teacherRelayPrefix;
    std::vector<std::string> relayTailWhitelist;   // empty: the relay's built-in list
    std::vector<std::string> relayExtraTailsA;
    std::vector<std::string> relayExtraTailsB;
    bool relayAllowGet = false;
    std::string defaultTeacherHost;          // empty: not configured, discovery runs
    std::string productTitle;
    std::string iniFileName;
    std::string logFileName;
    std::string windowClassBase;
    std::string singleInstanceKey;
    bool enableHttpServer = false;
    // The product's console answers whether an exam is in progress, and the update installer asks
    // it before applying an update (off: the installer treats the exam state as unknown).
    bool askConsoleForExamActivity = false;
    std::string version;                     // set by the entry
    std::string build;                       // set by the entry

    // Empties the proxy list and sets the family's console ports 29291 to 29294.
    void setKnownTeacherPorts();

    // appId with every '_' replaced by '-'.
    std::string appIdHyphenated() const;
};

// This product's profile (version and build left empty).
AgentProfile defaultAgentProfile();

} // namespace cv_agent

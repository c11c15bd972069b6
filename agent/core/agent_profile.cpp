#include "agent/core/agent_profile.h"

namespace cv_agent {

void AgentProfile::setKnownTeacherPorts() {
    proxies.clear();
    knownTeacherPorts.clear();
    knownTeacherPorts = {29291, 29292, 29293, 29294};
}

std::string AgentProfile::appIdHyphenated() const {
    std::string out = appId;
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

AgentProfile defaultAgentProfile() {
    AgentProfile p;
    p.appId = "cv_agent_mivo";
    p.displayName = "Quorin学生端";
    p.localPort = 29295;
    p.teacherPort = 29292;
    p.proxies.clear();
    p.knownTeacherPorts = {29291, 29292, 29293, 29294};
    p.releaseManifestRoute = "/api/mivo/agent/release/manifest";
    p.reportRoute = "/api/mivo/agent/report";
    p.opUploadRoute = "/api/mivo/student/op/ques/upload";
    p.opInfoRoute = "/api/mivo/student/op/ques/info";
    p.opEngineUploadRoute = "/api/mivo/student/op/ques/upload";
    p.localRelayPrefix = "/local/mivo/student/";
    p.teacherRelayPrefix = "/api/mivo/student/";
    p.relayTailWhitelist.clear();
    p.relayExtraTailsA.clear();
    p.relayExtraTailsB.clear();
    p.relayAllowGet = false;
    p.defaultTeacherHost.clear();
    p.productTitle = "Quorin学生端";
    p.iniFileName = "cv_agent_mivo.ini";
    p.logFileName = "agent_mivo.log";
    p.windowClassBase = "mivo_student";
    p.singleInstanceKey = "agent.active";
    p.enableHttpServer = true;
    p.askConsoleForExamActivity = false;
    p.setKnownTeacherPorts();
    return p;
}

} // namespace cv_agent

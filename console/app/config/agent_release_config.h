// AgentReleaseConfig: the [agent_release] settings as the console configuration reads them.
// The HTTP set-up copies it into the agent-release service; the refresh and tray steps read it.
// The defaults here are the ones that apply before the configuration is read.
#pragma once

#include <QString>
#include <QStringList>

namespace cv_agent_release {

struct AgentReleaseConfig {
    bool releaseEnabled = false;       // release routes exist only when true
    bool reportEnabled = false;        // report routes exist only when true
    bool autoRefreshOnStart = true;    // one refresh at start-up
    int cacheTtlMin = 1440;
    int maxConcurrentDownloads = 12;   // 8..16 once read from the configuration
    int reportRateLimitPerMin = 12;
    QString platforms;                 // comma-separated platform tokens, trimmed
    QString appId;                     // the agent's application id ("cv_agent_mivo")
    QString channel;                   // the console's update channel
    QStringList updateBases;           // release bucket base URLs, in order
};

} // namespace cv_agent_release

// AgentReleaseConfig: the [agent_release] settings as the console configuration reads them.
// The HTTP set-up copies it into the agent-release service; the refresh and tray steps read it.
// The defaults here are the ones that apply before the configuration is read.
#pragma once

#include <QString>
#include <QStringList>

namespace cv_agent_release {

// The five platform tokens an agent release can be built for, compared case-sensitively:
// "win-x86", "uos-amd64", "uos-arm64", "kylin-amd64", "kylin-arm64".
const QStringList& agentPlatformTokens();
bool isAgentPlatformToken(const QString& token);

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

    // The platforms to mirror: the valid tokens of `platforms` (split at ',', each part trimmed,
    // empty parts skipped), first occurrence wins, in setting order. Every other part is skipped
    // with a warning. None left: only the console's own platform (cv_update::currentPlatform),
    // with a warning first when the setting was not empty.
    QStringList platformList() const;
};

} // namespace cv_agent_release

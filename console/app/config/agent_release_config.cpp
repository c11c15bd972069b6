#include "console/app/config/agent_release_config.h"

#include "common/platform/platform_id.h"
#include "common/qt/cv_log_qt.h"

namespace cv_agent_release {

const QStringList& agentPlatformTokens() {
    static const QStringList tokens{QStringLiteral("win-x86"), QStringLiteral("uos-amd64"),
                                    QStringLiteral("uos-arm64"), QStringLiteral("kylin-amd64"),
                                    QStringLiteral("kylin-arm64")};
    return tokens;
}

bool isAgentPlatformToken(const QString& token) {
    return agentPlatformTokens().contains(token, Qt::CaseSensitive);
}

QStringList AgentReleaseConfig::platformList() const {
    QStringList result;
    const QStringList parts = platforms.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& raw : parts) {
        const QString part = raw.trimmed();
        if (part.isEmpty()) continue;
        if (!isAgentPlatformToken(part)) {
            CVLOGQT_WARN << "AgentReleaseConfig::platformList: ignoring invalid platform token:" << part;
            continue;
        }
        if (!result.contains(part)) result.append(part);
    }
    if (result.isEmpty()) {
        const QString setting = platforms.trimmed();
        if (!setting.isEmpty())
            CVLOGQT_WARN << "AgentReleaseConfig::platformList: no valid platform in" << setting
                         << "- falling back to local platform";
        result.append(QString::fromStdString(cv_update::currentPlatform()));
    }
    return result;
}

} // namespace cv_agent_release

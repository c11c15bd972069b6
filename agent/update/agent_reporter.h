// The agent's status report to the teacher console: its id, application, version, build and
// operating system in one small JSON body, posted at start and then every report interval. The
// outcome is only logged.
//
//   AgentReporter reporter;
//   reporter.setConfig(reportConfig);
//   reporter.setTeacherBaseProvider([&config] { return config.teacherBaseUrl(); });
//   reporter.report();
#pragma once

#include "agent/core/run_records.h"

#include <functional>
#include <string>

namespace cv_agent {

class AgentReporter {
public:
    struct PostReply {
        bool ok = false;
        int status = 0;
        std::string error;
        std::string body;
    };
    using PostHook = std::function<PostReply(const std::string& url, const std::string& body)>;

    AgentReporter();

    void setConfig(const ReportConfig& config) { config_ = config; }
    void setTeacherBaseProvider(std::function<std::string()> provider) { baseProvider_ = std::move(provider); }
    void setPostHook(PostHook hook) { post_ = std::move(hook); }
    const ReportConfig& config() const { return config_; }

    // The compact body: agentId, app, build, os, version.
    std::string reportBody() const;
    // One report; true when the console answered 2xx.
    bool report();

    static PostReply defaultPost(const std::string& url, const std::string& body);

private:
    ReportConfig config_;
    std::function<std::string()> baseProvider_;
    PostHook post_;
};

} // namespace cv_agent

// TEMPORARY stand-in for the agent tray's one-shot desktop notice until the tray itself is built: the notice becomes a log line.
#include "agent/tray/tray_placeholder.h"

#include "common/cv_log.h"

namespace cv_agent {

void showDesktopNotice(const std::string& title, const std::string& text) {
    CVLOG_INFO << "[tray] notice:" << title << "|" << text;
}

} // namespace cv_agent

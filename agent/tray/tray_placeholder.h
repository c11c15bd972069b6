// TEMPORARY stand-in for the agent tray's one-shot desktop notice until the tray itself is built: the notice becomes a log line.
#pragma once

#include <string>

namespace cv_agent {

// Shows a one-shot notice with the title and text, usable before the tray exists or without one.
// For now it only logs "[tray] notice: <title> | <text>".
void showDesktopNotice(const std::string& title, const std::string& text);

} // namespace cv_agent

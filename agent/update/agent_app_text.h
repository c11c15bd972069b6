// The process-wide application-id text that the agent's status route reports as "app".
#pragma once

#include <string>

namespace cv_agent {

// Stores the text (the run function passes the profile's application id once at start-up).
void setAgentAppText(const std::string& text);

// The stored text; empty until set.
std::string agentAppText();

} // namespace cv_agent

#include "agent/update/agent_app_text.h"

#include <mutex>

namespace cv_agent {

namespace {

std::mutex& textMutex() {
    static std::mutex mu;
    return mu;
}

std::string& storedText() {
    static std::string text;
    return text;
}

} // namespace

void setAgentAppText(const std::string& text) {
    std::lock_guard<std::mutex> lock(textMutex());
    storedText() = text;
}

std::string agentAppText() {
    std::lock_guard<std::mutex> lock(textMutex());
    return storedText();
}

} // namespace cv_agent

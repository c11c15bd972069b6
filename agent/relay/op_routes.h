// The local operation routes after the open: the session's status (long-polled through the
// engine), the question's data as the console knows it, the reset of the answer document, the
// virtual drive shown in the desktop's file manager; and the registration of all seven
// /local/op/ques/* routes on the agent's server.
#pragma once

#include "agent/relay/op_request.h"

#include <functional>
#include <memory>
#include <string>

namespace httplib {
struct Request;
struct Response;
}

namespace cv_op {
class Capability;
}

namespace cv_agent {

class AgentServer;

void handleOpStatus(const httplib::Request& request, httplib::Response& response);
void handleOpInfoGet(const httplib::Request& request, httplib::Response& response);
void handleOpInfoPost(const httplib::Request& request, httplib::Response& response);
void handleOpReset(const httplib::Request& request, httplib::Response& response);
void handleOpResourceOpen(const httplib::Request& request, httplib::Response& response);
void replyOpInfo(httplib::Response& response, const std::string& serviceId, const std::string& studentCode,
                 const std::string& token, const std::string& questionId, const std::string& subId);

// A work folder a reset may delete: below the work root, right after a separator.
bool isResetRemovable(const std::string& dir, const std::string& workRoot);

// How the drive ("X:") is shown to the student: resolved through the drive table and handed to
// the desktop's shell open. Tests: a recording opener; empty restores the platform's.
using FolderOpener = std::function<bool(const std::string& target)>;
void setFolderOpenerForTest(FolderOpener opener);

// Stores the settings with a weak reference to the engine and registers the seven routes.
void registerOpRoutes(AgentServer& server, std::shared_ptr<cv_op::Capability> capability,
                      const OpRouteSettings& settings);

} // namespace cv_agent

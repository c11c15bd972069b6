// The platform's portal as far as the console needs it: teachers open the console's teacher
// page from the platform, which hands over the platform session. /portal lists the fixture's
// users; /portal/open issues a session for one of them and redirects to the console's teacher
// page with userCode, userType, sessionId and userName in the query.

#include "tools/central-sim/sim_server_impl.h"

namespace cv_central_sim {

namespace {

const char kDefaultTeacherPage[] = "http://127.0.0.1:29292/web_teacher/";

std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// An absolute http(s) URL of printable ASCII without quotes, angle brackets or blanks.
bool isPlainHttpUrl(const std::string& url) {
    const std::string lower = toLower(url);
    if (!(startsWith(lower, "http://") || startsWith(lower, "https://")) || url.size() > 2048) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') return false;
    return true;
}

void htmlReply(Reply& reply, int status, const std::string& title, const std::string& bodyHtml) {
    reply.raw = true;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title)
                 + "</title></head>\n<body>\n" + bodyHtml + "</body></html>\n";
}

} // namespace

bool CentralSim::Impl::handlePortal(Call& call, Reply& reply) {
    if (call.path != "/portal" && call.path != "/portal/" && call.path != "/portal/open") return false;
    if (call.method != "GET") {
        reply.status = 405;
        reply.fail(codes::kMethod, "method not allowed: " + call.method + " " + call.path);
        return true;
    }
    const std::string* consoleParam = call.queryValue("console");
    const std::string teacherPage = consoleParam && !consoleParam->empty() ? *consoleParam : kDefaultTeacherPage;
    if (!isPlainHttpUrl(teacherPage)) {
        htmlReply(reply, 400, "Bad request", "<p>The console parameter must be an http or https URL.</p>\n");
        return true;
    }

    if (call.path == "/portal/open") {
        const std::string* code = call.queryValue("userCode");
        const SimUser* user = nullptr;
        for (const auto& u : fixture.users)
            if (code && u.userCode == *code) user = &u;
        if (!user) {
            htmlReply(reply, 404, "Unknown user", "<p>No such user in the fixture.</p>\n");
            return true;
        }
        const SimSession s = issueSession(user->userCode, user->userType, user->userName, std::string());
        const std::string target = teacherPage + (teacherPage.find('?') == std::string::npos ? "?" : "&")
                                   + "userCode=" + formEncode(s.userCode) + "&userType=" + formEncode(s.userType)
                                   + "&sessionId=" + formEncode(s.id) + "&userName=" + formEncode(s.userName);
        call.decoded["sessionId"] = s.id;
        call.decoded["location"] = target;
        htmlReply(reply, 302, "Opening the teacher page",
                  "<p><a href=\"" + htmlEscape(target) + "\">Open the teacher page</a></p>\n");
        reply.location = target;
        return true;
    }

    std::string items;
    for (const auto& u : fixture.users) {
        const std::string href = "/portal/open?userCode=" + formEncode(u.userCode) + "&console=" + formEncode(teacherPage);
        items += "<li><a href=\"" + htmlEscape(href) + "\">" + htmlEscape(u.userName) + " (" + htmlEscape(u.userCode)
                 + ", " + htmlEscape(u.userType) + ")</a></li>\n";
    }
    htmlReply(reply, 200, "Simulated central platform",
              "<h1>Simulated central platform</h1>\n<p>Console teacher page: <code>" + htmlEscape(teacherPage)
                  + "</code></p>\n<p>Log in as:</p>\n<ul>\n" + items + "</ul>\n"
                  + "<form method=\"get\" action=\"/portal\"><label>Console teacher page "
                    "<input name=\"console\" size=\"60\" value=\""
                  + htmlEscape(teacherPage) + "\"></label> <button>Use</button></form>\n");
    return true;
}

} // namespace cv_central_sim

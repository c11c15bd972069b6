// ClientConfigController: the agents' client configuration, read by every agent without login
// (the agent-side table, mounted under "/api/agent") and read and saved by the teacher (the
// administration table, mounted under "/api/mivo/teacher"). Each handler slot writes exactly one
// reply.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QObject>

#include <memory>

namespace cv_httpsvr {
class Router;
}

namespace cv_mivo {

class ClientConfigController : public QObject {
    Q_OBJECT
public:
    explicit ClientConfigController(QObject* parent = nullptr);
    ~ClientConfigController() override;

    cv_httpsvr::Router* agentRouter() const { return agentRouter_.get(); }       // under /api/agent
    cv_httpsvr::Router* teacherRouter() const { return teacherRouter_.get(); }   // under /api/mivo/teacher

public slots:
    void handleAgentGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleAdminGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleAdminSave(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    // Destroyed in reverse: the administration table first.
    std::unique_ptr<cv_httpsvr::Router> agentRouter_;
    std::unique_ptr<cv_httpsvr::Router> teacherRouter_;
};

} // namespace cv_mivo

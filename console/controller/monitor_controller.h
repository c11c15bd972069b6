// MonitorController: the monitoring policy of an exam service, read and saved by the teacher.
// Its route table is mounted under "/api/mivo/teacher"; each handler slot writes exactly one reply.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QObject>

#include <memory>

namespace cv_httpsvr {
class Router;
}

namespace cv_mivo {

class MonitorController : public QObject {
    Q_OBJECT
public:
    explicit MonitorController(QObject* parent = nullptr);
    ~MonitorController() override;

    cv_httpsvr::Router* router() const { return router_.get(); }

public slots:
    void handlePolicyGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handlePolicySave(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    std::unique_ptr<cv_httpsvr::Router> router_;
};

} // namespace cv_mivo

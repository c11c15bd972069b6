// FamilyController: the family users' routes.
// Its route table is mounted under "/api/mivo/family"; each handler slot writes exactly one reply.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QObject>

#include <memory>

namespace cv_httpsvr {
class Router;
}

namespace cv_mivo {

class FamilyController : public QObject {
    Q_OBJECT
public:
    explicit FamilyController(QObject* parent = nullptr);
    ~FamilyController() override;

    cv_httpsvr::Router* router() const { return router_.get(); }

public slots:
    void handlePapers(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleStart(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleSubmit(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    std::unique_ptr<cv_httpsvr::Router> router_;
};

} // namespace cv_mivo

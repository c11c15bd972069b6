// CommonController: login and logout of teachers and family users.
// Its route table is mounted under "/api/mivo/common"; each handler slot writes exactly one reply.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QObject>
#include <QString>

#include <memory>

namespace cv_httpsvr {
class Router;
}

namespace cv_mivo {

// At most maxBytes bytes of the text's UTF-8, cut before the character that would not fit whole.
QString truncateUtf8(const QString& text, int maxBytes);

class CommonController : public QObject {
    Q_OBJECT
public:
    explicit CommonController(QObject* parent = nullptr);
    ~CommonController() override;

    cv_httpsvr::Router* router() const { return router_.get(); }

public slots:
    void handleLogin(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleLogout(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    std::unique_ptr<cv_httpsvr::Router> router_;
};

} // namespace cv_mivo

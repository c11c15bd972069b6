// OpRouteController: the operation engine's routes on the console's HTTP server.
//
// Six routes under a prefix ("/api/mivo/setques" in the console), all to handle():
// POST /ques/open, GET /ques/status, POST /ques/resource/open, POST /ques/resource/upload,
// GET /capabilities, GET /relay. handle() answers 503 once the engine is gone, 403 to a peer that
// is not loopback (when loopback-only), lets the gate answer a refused request, and otherwise
// hands the request to the engine's dispatch and writes its reply. The controller holds the engine
// weakly; it has no operation logic of its own.
//
//   OpRouteController::create(server, engine, "/api/mivo/setques", true, gate);
#pragma once

#include "op/session/op_http.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace cv_httpsvr {
class HttpRequest;
class HttpResponse;
class HttpServer;
class Router;
}

namespace cv_op {
class Capability;
}

namespace cv_op_qt {

// The peer rules of the routes: an optional "::ffff:" prefix (any case) and a zone suffix ("%1")
// dropped, then 127.0.0.1, ::1, localhost, 0:0:0:0:0:0:0:1, any 127.x address and 7f00:1 count.
bool isLoopbackPeer(const QString& address);

class OpRouteController : public QObject {
    Q_OBJECT
public:
    // Returns whether handling goes on; when false the gate has written the reply.
    using Gate = std::function<bool(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse*)>;

    // Builds the route table and mounts it on `server` (when given) under the prefix.
    OpRouteController(cv_httpsvr::HttpServer* server, const std::shared_ptr<cv_op::Capability>& capability,
                      const QString& prefix, bool loopbackOnly, Gate gate, QObject* parent = nullptr);

    // The console's form: a controller owned by the application object.
    static OpRouteController* create(cv_httpsvr::HttpServer* server,
                                     const std::shared_ptr<cv_op::Capability>& capability, const QString& prefix,
                                     bool loopbackOnly, Gate gate);

    cv_httpsvr::Router* router() const { return router_; }

    // The engine request of a server request (prefix cut, the two query names, the six headers).
    cv_op::OpHttpRequest toOpRequest(const cv_httpsvr::HttpRequest& request) const;
    // Copies an engine reply into the server reply (headers, content type, body, status).
    static void writeReply(cv_httpsvr::HttpResponse* response, const cv_op::OpHttpResponse& reply);

public slots:
    void handle(cv_httpsvr::HttpRequest* req, cv_httpsvr::HttpResponse* resp);

private:
    std::weak_ptr<cv_op::Capability> capability_;
    QString prefix_;
    bool loopbackOnly_;
    Gate gate_;
    cv_httpsvr::Router* router_;
};

} // namespace cv_op_qt

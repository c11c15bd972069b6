// Router: maps a method and a path to a handler method of a Qt object.
//
// A handler is a slot or Q_INVOKABLE method taking (cv_httpsvr::HttpRequest*,
// cv_httpsvr::HttpResponse*); it runs at once on the connection thread that received the request
// (direct call), whatever thread owns its object. Routers can be mounted into other routers under
// a path prefix; the server's root router holds the controllers' routers.
//
//   router->addRoute("POST", "/login", controller,
//                    "handleLogin(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)");
//   root->mount("/api/mivo/teacher", router);
//
// Routes and mounts are added during start-up, before the server listens; dispatch only reads
// them.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

namespace cv_httpsvr {

class Router : public QObject {
    Q_OBJECT
public:
    struct Route {
        QString method;            // compared exactly
        QString path;              // compared exactly
        QObject* target = nullptr; // not owned
        QByteArray slotSignature;  // normalised
        int methodIndex = -1;      // the handler in the target's meta-object, -1 when none
    };
    struct Mount {
        QString prefix;
        Router* router = nullptr;  // not owned
    };

    explicit Router(QObject* parent = nullptr);

    // A second route with the same method and path is logged and ignored.
    void addRoute(const QString& method, const QString& path, QObject* target,
                  const char* slotSignature);
    void mount(const QString& prefix, Router* router);

    // True when this router or a mounted one handled the request (a handler ran, or a 405 or
    // OPTIONS reply was written); false when nothing here knows the path.
    bool dispatch(const QString& method, const QString& path, HttpRequest* request,
                  HttpResponse* response);

    const QList<Route>& routes() const { return routes_; }
    const QList<Mount>& mounts() const { return mounts_; }

private:
    QList<Route> routes_;
    QList<Mount> mounts_;
};

} // namespace cv_httpsvr

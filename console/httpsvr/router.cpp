#include "console/httpsvr/router.h"

#include "common/qt/cv_log_qt.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QStringList>

namespace cv_httpsvr {

namespace {

// The handlers' parameter types, registered before any route can be called.
const int kRequestPtrType = qRegisterMetaType<cv_httpsvr::HttpRequest*>("cv_httpsvr::HttpRequest*");
const int kResponsePtrType =
    qRegisterMetaType<cv_httpsvr::HttpResponse*>("cv_httpsvr::HttpResponse*");

// The handler called for a registered signature: its name with the two wrapper pointers.
int handlerIndex(const QObject* target, const QByteArray& signature) {
    if (!target) return -1;
    const int paren = signature.indexOf('(');
    const QByteArray name = paren > 0 ? signature.left(paren) : signature;
    const QByteArray callable =
        name + QByteArrayLiteral("(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)");
    return target->metaObject()->indexOfMethod(callable.constData());
}

} // namespace

Router::Router(QObject* parent) : QObject(parent) {
    (void)kRequestPtrType;
    (void)kResponsePtrType;
}

void Router::addRoute(const QString& method, const QString& path, QObject* target,
                      const char* slotSignature) {
    for (const Route& route : routes_) {
        if (route.method == method && route.path == path) {
            CVLOGQT_DATA("httpserver") << "Router: duplicate route '" << method << " " << path
                                       << "'";
            return;
        }
    }
    Route route;
    route.method = method;
    route.path = path;
    route.target = target;
    route.slotSignature = QMetaObject::normalizedSignature(slotSignature ? slotSignature : "");
    route.methodIndex = handlerIndex(target, route.slotSignature);
    routes_.append(route);
}

void Router::mount(const QString& prefix, Router* router) {
    mounts_.append(Mount{prefix, router});
}

bool Router::dispatch(const QString& method, const QString& path, HttpRequest* request,
                      HttpResponse* response) {
    for (const Route& route : routes_) {
        if (route.method != method || route.path != path) continue;
        bool invoked = false;
        if (route.target && route.methodIndex >= 0) {
            const QMetaMethod handler = route.target->metaObject()->method(route.methodIndex);
            invoked = handler.invoke(route.target, Qt::DirectConnection,
                                     Q_ARG(cv_httpsvr::HttpRequest*, request),
                                     Q_ARG(cv_httpsvr::HttpResponse*, response));
        }
        if (!invoked) {
            CVLOGQT_DATA("httpserver") << "[Router] invokeMethod failed for" << route.method
                                       << route.path;
            // A route that cannot run is a server fault, not an empty success.
            response->status = 500;
            response->writeErrorCode(QStringLiteral("1"), QStringLiteral("common.http.internalError"));
        }
        return true;
    }

    for (const Mount& m : mounts_) {
        if (!m.router || !path.startsWith(m.prefix)) continue;
        QString rest = path.mid(m.prefix.size());
        if (rest.isEmpty()) rest = QStringLiteral("/");
        if (m.router->dispatch(method, rest, request, response)) return true;
    }

    QStringList allowed;
    for (const Route& route : routes_) {
        if (route.path == path && !allowed.contains(route.method)) allowed.append(route.method);
    }
    if (allowed.isEmpty()) return false;
    if (!allowed.contains(QStringLiteral("OPTIONS"))) allowed.append(QStringLiteral("OPTIONS"));
    response->setHeader(QStringLiteral("Allow"), allowed.join(QStringLiteral(", ")));
    if (method == QLatin1String("OPTIONS")) {
        response->status = 200;
        return true;
    }
    response->status = 405;
    response->writeErrorCode(QStringLiteral("1"), QStringLiteral("common.http.methodNotAllowed"));
    return true;
}

} // namespace cv_httpsvr

#include "op/qt/op_route_controller.h"

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"
#include "op/api_op_message_keys.h"
#include "op/session/capability.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

namespace cv_op_qt {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

void writeFixed(cv_httpsvr::HttpResponse* response, int status, const char* msg, const char* msgKey) {
    const nlohmann::json body{{"code", "1"}, {"msg", msg}, {"msgKey", msgKey}, {"data", nlohmann::json::object()}};
    response->setBody(QByteArray::fromStdString(body.dump()), QString::fromLatin1(kJsonType));
    response->status = status;
}

// The header of that name: the exact key first, else the first whose name matches ignoring case.
QString headerOf(const cv_httpsvr::HttpRequest& request, const QString& name) {
    auto exact = request.headers.constFind(name);
    if (exact != request.headers.constEnd()) return exact.value();
    for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    }
    return QString();
}

} // namespace

bool isLoopbackPeer(const QString& address) {
    if (address.isEmpty()) return false;
    QString a = address;
    if (a.startsWith(QLatin1String("::ffff:"), Qt::CaseInsensitive)) a = a.mid(7);
    const int zone = a.indexOf(QLatin1Char('%'));
    if (zone >= 0) a = a.left(zone);
    return a == QLatin1String("127.0.0.1") || a == QLatin1String("::1") || a == QLatin1String("localhost") ||
           a == QLatin1String("0:0:0:0:0:0:0:1") || a.startsWith(QLatin1String("127.")) ||
           a == QLatin1String("::ffff:7f00:1") || a == QLatin1String("7f00:1");
}

OpRouteController::OpRouteController(cv_httpsvr::HttpServer* server,
                                     const std::shared_ptr<cv_op::Capability>& capability, const QString& prefix,
                                     bool loopbackOnly, Gate gate, QObject* parent)
    : QObject(parent),
      capability_(capability),
      prefix_(prefix),
      loopbackOnly_(loopbackOnly),
      gate_(std::move(gate)),
      router_(new cv_httpsvr::Router(this)) {
    const char* slot = "handle(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)";
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/open"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/ques/status"), this, slot);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/resource/open"), this, slot);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/resource/upload"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/capabilities"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/relay"), this, slot);
    if (server) server->mount(prefix, router_);
}

OpRouteController* OpRouteController::create(cv_httpsvr::HttpServer* server,
                                             const std::shared_ptr<cv_op::Capability>& capability,
                                             const QString& prefix, bool loopbackOnly, Gate gate) {
    return new OpRouteController(server, capability, prefix, loopbackOnly, std::move(gate),
                                 QCoreApplication::instance());
}

cv_op::OpHttpRequest OpRouteController::toOpRequest(const cv_httpsvr::HttpRequest& request) const {
    cv_op::OpHttpRequest r;
    r.method = request.method.toUpper().toStdString();
    QString path = request.path;
    if (!prefix_.isEmpty() && path.startsWith(prefix_)) {
        path = path.mid(prefix_.size());
        if (path.isEmpty()) path = QStringLiteral("/");
        else if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    }
    r.path = path.toStdString();
    // Every query parameter the engine reads (a browser sends a GET without a body).
    for (const char* name : {"sid", "name", "since", "waitMs", "alive"}) {
        const QString key = QString::fromLatin1(name);
        QString value = request.params.value(key);
        if (value.isEmpty()) value = request.param(key);
        if (!value.isEmpty()) r.query[name] = value.toStdString();
    }
    for (const char* name : {"origin", "referer", "content-type", "x-op-token", "authorization", "user-agent"}) {
        const QString value = headerOf(request, QString::fromLatin1(name));
        if (!value.isEmpty()) r.headers[name] = value.toStdString();
    }
    r.body = request.body.toStdString();
    r.remoteAddress = request.peerAddress.toStdString();
    if (r.headers.count("origin")) r.origin = r.headers["origin"];
    else if (r.headers.count("referer")) r.origin = r.headers["referer"];
    return r;
}

void OpRouteController::writeReply(cv_httpsvr::HttpResponse* response, const cv_op::OpHttpResponse& reply) {
    if (!response) return;
    for (const auto& h : reply.headers) {
        response->setHeader(QString::fromStdString(h.first), QString::fromStdString(h.second));
    }
    QString type = QString::fromStdString(reply.contentType);
    if (type.isEmpty()) type = reply.rawBytes ? QStringLiteral("application/octet-stream") : QString::fromLatin1(kJsonType);
    response->setBody(QByteArray::fromStdString(reply.body), type);
    response->status = reply.status;
}

void OpRouteController::handle(cv_httpsvr::HttpRequest* req, cv_httpsvr::HttpResponse* resp) {
    const std::shared_ptr<cv_op::Capability> engine = capability_.lock();
    if (!engine) {
        if (resp) writeFixed(resp, 503, "capability released", cv_op::kApiOpInternal);
        return;
    }
    if (!req || !resp) return;
    if (loopbackOnly_ && !isLoopbackPeer(req->peerAddress)) {
        writeFixed(resp, 403, "loopback only", cv_op::kApiOpInvalidRequest);
        return;
    }
    if (gate_ && req->method != QLatin1String("OPTIONS") && !gate_(req, resp)) return;
    writeReply(resp, engine->dispatch(toOpRequest(*req)));
}

} // namespace cv_op_qt

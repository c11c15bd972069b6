// TEMPORARY: see neighbours_placeholder.h.
#include "console/app/neighbours_placeholder.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "common/qt/ui_prompter.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>

// =============================================================================================
// TEMPORARY blocks of the late start-up steps and the HTTP set-up (see the header).
// =============================================================================================

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/mivo_message_texts.h"
#include "console/controller/request_guards.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

// --- operation documents ---------------------------------------------------------------------
namespace cv_op_qt {

OpRouteController::OpRouteController(cv_httpsvr::HttpServer* server, std::shared_ptr<cv_op::Capability> capability,
                                     const QString& prefix, bool loopbackOnly, AuthHook authHook, QObject* parent)
    : QObject(parent),
      router_(new cv_httpsvr::Router(this)),
      capability_(capability),
      loopbackOnly_(loopbackOnly),
      authHook_(std::move(authHook)) {
    const char* slot = "handle(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)";
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/open"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/ques/status"), this, slot);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/resource/open"), this, slot);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/ques/resource/upload"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/capabilities"), this, slot);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/relay"), this, slot);
    if (server) server->mount(prefix, router_);
}

void OpRouteController::handle(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    if (loopbackOnly_ && !cv_mivo::isLoopbackPeer(request->peerAddress)) {
        QJsonObject reply;
        reply.insert(QStringLiteral("code"), QStringLiteral("1"));
        reply.insert(QStringLiteral("data"), QJsonObject());
        reply.insert(QStringLiteral("msg"), QStringLiteral("loopback only"));
        reply.insert(QStringLiteral("msgKey"), QString::fromLatin1(cv_op::kApiOpInvalidRequest));
        response->writeJson(reply);
        return;
    }
    if (request->method.compare(QLatin1String("OPTIONS"), Qt::CaseInsensitive) != 0 && authHook_ &&
        !authHook_(request, response)) {
        return;
    }
    response->status = 501;
    response->writeErrorCode(QStringLiteral("1"), QString::fromLatin1(cv_op::kApiOpInternal));
}

} // namespace cv_op_qt

// --- central server and cloud ----------------------------------------------------------------
namespace cv_mivo {

PollingUploadWorker::PollingUploadWorker(const char* name, QObject* parent) : QObject(parent), name_(name) {}

void PollingUploadWorker::start() {
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setInterval(60000);
        connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    }
    timer_->start();
    poll();
}

void PollingUploadWorker::poll() {
    if (stopRequested_.load()) return;
    polls_.fetch_add(1);
}

} // namespace cv_mivo

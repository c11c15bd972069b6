#include "console/cloud/keepalive_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/keepalive_ticker.h"
#include "console/cloud/server_api_client.h"

#include <QStringList>

namespace cv_mivo {

KeepaliveService::KeepaliveService(SessionIdProvider provider, QObject* parent)
    : QObject(parent), ticker_(new cv_common_qt::KeepaliveTicker(this)) {
    ticker_->setTargetsProvider([provider = std::move(provider)] {
        const QString id = provider ? provider() : QString();
        return id.isEmpty() ? QStringList() : QStringList{id};
    });
    // The probe checks the id stored in the platform client; while a teacher is logged in it is
    // the same id as the target.
    ticker_->setProbe([](const QString& target) {
        if (target.isEmpty()) return false;
        return ServerApiClient::instance().isSessionValid(kProbeTimeoutMs);
    });
    connect(ticker_, &cv_common_qt::KeepaliveTicker::probed, this, &KeepaliveService::onProbed);
}

KeepaliveService::~KeepaliveService() { ticker_->stop(2000); }

void KeepaliveService::configure(int intervalSec, int jitterSec) { ticker_->setInterval(intervalSec, jitterSec); }

void KeepaliveService::start() { ticker_->start(); }

void KeepaliveService::stop(int waitMs) { ticker_->stop(waitMs); }

void KeepaliveService::onProbed(int count, int failed) {
    if (failed > 0) {
        CVLOGQT_WARN << "[keepalive] 与服务器会话超时，需重新登录" << "probed=" << count << "failed=" << failed;
    }
    emit probed(count, failed);
}

} // namespace cv_mivo

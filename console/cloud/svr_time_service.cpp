#include "console/cloud/svr_time_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/cloud/server_api_client.h"

#include <QDateTime>

namespace cv_mivo {

SvrTimeService& SvrTimeService::instance() {
    static SvrTimeService s;
    return s;
}

int64_t SvrTimeService::localNow() const {
    // Called under mu_.
    return clock_ ? clock_() : static_cast<int64_t>(QDateTime::currentSecsSinceEpoch());
}

bool SvrTimeService::sync(int timeoutMs) {
    const int64_t t = ServerApiClient::instance().getServerTime(timeoutMs);
    if (t < 0) {
        bool wasSynced = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            wasSynced = synced_;
        }
        if (wasSynced) {
            CVLOGQT_DATA("server_api") << "SvrTimeService::sync: getServerTime failed, keep old baseline";
        } else {
            CVLOGQT_DATA("server_api")
                << "SvrTimeService::sync: server time sync failed, falling back to local clock (never synced). "
                   "This may affect cloud key time directories and upyun policy expiry; a large local-vs-server "
                   "offset may cause uploads to be rejected.";
        }
        return false;
    }
    int64_t local = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        local = localNow();
        serverSecs_ = t;
        baseLocalSecs_ = local;
        synced_ = true;
    }
    CVLOGQT_DATA("server_api") << "SvrTimeService::sync: serverSecs=" << static_cast<long long>(t)
                               << "baseLocalSecs=" << static_cast<long long>(local)
                               << "offset=" << static_cast<long long>(t - local);
    return true;
}

int64_t SvrTimeService::nowSecs() const {
    std::lock_guard<std::mutex> g(mu_);
    const int64_t local = localNow();
    return synced_ ? serverSecs_ + (local - baseLocalSecs_) : local;
}

int64_t SvrTimeService::baseLocalSecs() const {
    std::lock_guard<std::mutex> g(mu_);
    return baseLocalSecs_;
}

bool SvrTimeService::isSynced() const {
    std::lock_guard<std::mutex> g(mu_);
    return synced_;
}

void SvrTimeService::setLocalClock(LocalClock clock) {
    std::lock_guard<std::mutex> g(mu_);
    clock_ = std::move(clock);
}

void SvrTimeService::reset() {
    std::lock_guard<std::mutex> g(mu_);
    serverSecs_ = 0;
    baseLocalSecs_ = 0;
    synced_ = false;
}

} // namespace cv_mivo

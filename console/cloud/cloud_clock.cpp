#include "console/cloud/cloud_clock.h"

#include "console/cloud/svr_time_service.h"

#include <mutex>

namespace cv_cloud {

namespace {

std::mutex g_mutex;
CloudClock::Source g_source;

// The platform-synchronised clock; the machine's clock until the first sync.
int64_t platformSecs() { return cv_mivo::SvrTimeService::instance().nowSecs(); }

} // namespace

int64_t CloudClock::serverSecs() {
    Source source;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        source = g_source;
    }
    return source ? source() : platformSecs();
}

CloudClock::Source CloudClock::setSource(Source source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Source previous = g_source;
    g_source = std::move(source);
    return previous;
}

} // namespace cv_cloud

#include "console/cloud/cloud_clock.h"

#include <ctime>
#include <mutex>

namespace cv_cloud {

namespace {

std::mutex g_mutex;
CloudClock::Source g_source;

int64_t machineSecs() { return static_cast<int64_t>(std::time(nullptr)); }

} // namespace

int64_t CloudClock::serverSecs() {
    Source source;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        source = g_source;
    }
    return source ? source() : machineSecs();
}

CloudClock::Source CloudClock::setSource(Source source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Source previous = g_source;
    g_source = std::move(source);
    return previous;
}

} // namespace cv_cloud

#include "op/session/clock.h"

#include <time.h>

namespace cv_op {

int64_t SystemClock::nowMs() {
    // CLOCK_MONOTONIC gives whole seconds and nanoseconds apart, so nothing overflows.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

IClock* defaultClock() {
    static SystemClock clock;
    return &clock;
}

} // namespace cv_op

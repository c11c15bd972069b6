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
    // Never destroyed: engines and relays held in statics still read the time while the
    // program's statics are being torn down at exit.
    static SystemClock* const clock = new SystemClock();
    return clock;
}

} // namespace cv_op

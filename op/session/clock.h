// The time source of the operation engine's session timers: monotonic milliseconds.
#pragma once

#include <cstdint>

namespace cv_op {

class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic milliseconds, unrelated to the calendar.
    virtual int64_t nowMs() = 0;
};

// The system's steady clock.
class SystemClock : public IClock {
public:
    int64_t nowMs() override;
};

// One process-wide SystemClock, made on first use and kept until exit.
IClock* defaultClock();

} // namespace cv_op

// A steady-clock stand-in the tests move by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace cv_tray_test {

struct FakeClock {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<Clock::time_point> t = std::make_shared<Clock::time_point>(Clock::time_point() + std::chrono::hours(1));
    std::function<Clock::time_point()> fn() const {
        auto p = t;
        return [p] { return *p; };
    }
    void advance(int ms) { *t += std::chrono::milliseconds(ms); }
    Clock::time_point now() const { return *t; }
};

} // namespace cv_tray_test

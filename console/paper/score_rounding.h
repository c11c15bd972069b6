// The rounding of the scores the paper service writes into final papers and analysis replies:
// two decimals, halves upward (value times 100, rounded to the nearest integer with a half going
// towards positive infinity, divided by 100). 2.675 gives 2.68, 0.125 gives 0.13, -0.125 gives
// -0.12. Not roundTo2 of question selection, which rounds the decimal text of the value (2.675
// gives 2.67 there).
#pragma once

#include <cmath>

namespace cv_paper {

inline double roundScore2(double value) {
    if (!std::isfinite(value))
        return value;
    return std::floor(value * 100.0 + 0.5) / 100.0;
}

} // namespace cv_paper

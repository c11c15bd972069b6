// Whole-number settings read from the environment (the settings tests give programs: ports,
// shortened pauses).
#pragma once

namespace cv_common {

// True when `text` is made of decimal digits only (at least one) and its value is at most `max`;
// the value goes to *value. False for a null or empty text, signs, blanks or any other character.
bool wholeNumberSetting(const char* text, long max, long* value);

} // namespace cv_common

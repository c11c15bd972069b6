#include "common/env_setting.h"

namespace cv_common {

bool wholeNumberSetting(const char* text, long max, long* value) {
    if (!text || !*text) return false;
    long n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > max) return false;
    }
    *value = n;
    return true;
}

} // namespace cv_common

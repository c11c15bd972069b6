#include "common/platform/platform_id.h"

namespace cv_update {

std::string currentPlatform() {
#if defined(__aarch64__)
    return "uos-arm64";
#else
    return "uos-amd64";
#endif
}

} // namespace cv_update

// TEMPORARY: see self_check_placeholder.h.
#include "console/app/self_check_placeholder.h"

namespace cv_mivo {

SelfCheckResult runSelfCheck(const SelfCheckOptions&) {
    SelfCheckResult r;
    r.code = 1;
    r.message = "self-check mode is not available in this build";
    return r;
}

} // namespace cv_mivo

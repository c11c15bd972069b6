// TEMPORARY: see prescan_placeholder.h.
#include "console/app/prescan_placeholder.h"

namespace cv_update {

PreScanResult runPreScan(const PreScanOptions&) {
    return PreScanResult{};   // nothing to do: normal start-up goes on
}

} // namespace cv_update

// TEMPORARY: sending the report queue, which needs the central-platform client and the upload
// worker; until they exist a flush keeps every entry queued. Delete this file when the upload
// work posts the queue.
#include "console/cloud/report_service.h"

#include "common/qt/cv_log_qt.h"

namespace cv_mivo {

void ReportService::flush() {
    CVLOGQT_DEBUG << "ReportService: flush not available yet, entries kept=" << pending().size();
}

} // namespace cv_mivo

#include "console/service/data_purge_service.h"

namespace cv_mivo {

DataPurgeService& DataPurgeService::instance() {
    static DataPurgeService s;
    return s;
}

} // namespace cv_mivo

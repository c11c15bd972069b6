// TEMPORARY: the start-up purge, a no-op until the data purge exists; delete this file when it
// lands.
#include "console/service/data_purge_service.h"

namespace cv_mivo {

// No service folder is judged or purged yet, whatever [maintenance] auto_purge_on_schema_change
// says.
int DataPurgeService::autoPurgeAtStartup(QString* /*errorText*/) { return 0; }

} // namespace cv_mivo

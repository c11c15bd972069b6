// TEMPORARY: start-up reconciliation of running services, a no-op until the lifecycle operations
// (create, activate, close, finish, reconcile) exist; delete this file when they land.
#include "console/service/exam_service.h"

namespace cv_mivo {

// The running-service snapshot already re-arms the lifecycle for a service that session.json
// says is running; the rest of reconciliation comes with the lifecycle operations.
void ExamService::reconcileRunningServices(const QString& /*userCode*/) {}

} // namespace cv_mivo

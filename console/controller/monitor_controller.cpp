#include "console/controller/monitor_controller.h"

#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"

namespace cv_mivo {

MonitorController::MonitorController(QObject* parent)
    : QObject(parent), router_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(router_.get(), this, {
        {"GET",  "/monitor/policy", "handlePolicyGet"},
        {"POST", "/monitor/policy", "handlePolicySave"},
    });
}

MonitorController::~MonitorController() = default;

} // namespace cv_mivo

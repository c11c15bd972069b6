#include "console/controller/common_controller.h"

#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"

namespace cv_mivo {

CommonController::CommonController(QObject* parent)
    : QObject(parent), router_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(router_.get(), this, {
        {"GET, POST", "/login",  "handleLogin"},
        {"GET, POST", "/logout", "handleLogout"},
    });
}

CommonController::~CommonController() = default;

} // namespace cv_mivo

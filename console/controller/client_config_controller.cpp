#include "console/controller/client_config_controller.h"

#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"

namespace cv_mivo {

ClientConfigController::ClientConfigController(QObject* parent)
    : QObject(parent),
      agentRouter_(std::make_unique<cv_httpsvr::Router>()),
      teacherRouter_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(agentRouter_.get(), this, {
        {"GET", "/config", "handleAgentGet"},
    });
    addRoutes(teacherRouter_.get(), this, {
        {"GET",  "/client/config", "handleAdminGet"},
        {"POST", "/client/config", "handleAdminSave"},
    });
}

ClientConfigController::~ClientConfigController() = default;

} // namespace cv_mivo

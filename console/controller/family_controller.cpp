#include "console/controller/family_controller.h"

#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"

namespace cv_mivo {

FamilyController::FamilyController(QObject* parent)
    : QObject(parent), router_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(router_.get(), this, {
        {"GET, POST", "/papers", "handlePapers"},
        {"GET, POST", "/start",  "handleStart"},
        {"GET, POST", "/submit", "handleSubmit"},
    });
}

FamilyController::~FamilyController() = default;

} // namespace cv_mivo

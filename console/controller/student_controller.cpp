#include "console/controller/student_controller.h"

#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"

namespace cv_mivo {

StudentController::StudentController(QObject* parent)
    : QObject(parent), router_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(router_.get(), this, {
        {"GET, POST", "/login",            "handleLogin"},
        {"GET, POST", "/info/manual",      "handleInfoManual"},
        {"GET, POST", "/start",            "handleStart"},
        {"GET, POST", "/info/paper",       "handleInfoPaper"},
        {"GET, POST", "/submit/answer",    "handleSubmitAnswer"},
        {"POST",      "/paper/selectques", "handlePaperSelectQues"},
        {"GET, POST", "/heartbeat",        "handleHeartbeat"},
        {"GET, POST", "/countdown/get",    "handleCountdownGet"},
        {"GET, POST", "/submit/paper",     "handleSubmitPaper"},
        {"GET, POST", "/info/analysis",    "handleInfoAnalysis"},
        {"GET, POST", "/upload/video",     "handleUploadVideo"},
        {"GET, POST", "/upload/trace",     "handleUploadTrace"},
        {"GET, POST", "/upload/screen",    "handleUploadScreen"},
        {"POST",      "/op/ques/info",     "handleOpQuesOpen"},
        {"POST",      "/op/ques/upload",   "handleOpQuesUpload"},
        {"POST",      "/op/ques/answer",   "handleSubmitAnswer"},
        {"POST",      "/op/ques/reset",    "handleOpQuesReset"},
    });
}

StudentController::~StudentController() = default;

} // namespace cv_mivo

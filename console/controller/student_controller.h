// StudentController: the exam page's routes: login and session, paper and information, answers and
// submission, media uploads and the operation engine's documents.
// Its route table is mounted under "/api/mivo/student"; each handler slot writes exactly one reply.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QObject>

#include <memory>

namespace cv_httpsvr {
class Router;
}

namespace cv_mivo {

class StudentController : public QObject {
    Q_OBJECT
public:
    explicit StudentController(QObject* parent = nullptr);
    ~StudentController() override;

    cv_httpsvr::Router* router() const { return router_.get(); }

public slots:
    void handleLogin(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleInfoManual(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleStart(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleInfoPaper(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleSubmitAnswer(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handlePaperSelectQues(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleHeartbeat(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleCountdownGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleSubmitPaper(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleInfoAnalysis(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleUploadVideo(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleUploadTrace(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleUploadScreen(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleOpQuesOpen(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleOpQuesUpload(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleOpQuesReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    std::unique_ptr<cv_httpsvr::Router> router_;
};

} // namespace cv_mivo

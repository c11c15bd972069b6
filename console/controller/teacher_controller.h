// TeacherController: the teacher page's routes: exam services, exam control, views, retests, statistics,
// result files and the maintenance reset.
// Its route table is mounted under "/api/mivo/teacher"; each handler slot writes exactly one reply.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QObject>
#include <QString>

#include <memory>

namespace cv_httpsvr {
class Router;
}

namespace cv_mivo {

class TeacherController : public QObject {
    Q_OBJECT
public:
    explicit TeacherController(QObject* parent = nullptr);
    ~TeacherController() override;

    cv_httpsvr::Router* router() const { return router_.get(); }

public slots:
    void handleServiceCreate(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleServiceList(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleChangePc(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleOverview(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleForceEnd(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleAddTime(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleCommandList(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleServiceClose(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleServiceActivate(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleServiceFinish(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleServiceClass(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleServiceStudents(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleServiceExamining(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleRetestReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleRetestApply(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleRetestQuery(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleMachineInfo(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleStatsArchive(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleStatsGetLocal(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleParseFile(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleMaintenanceReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    std::unique_ptr<cv_httpsvr::Router> router_;
};

// True when the service's archive folder holds an archive.meta that parses as an object whose
// `incomplete` is true; false for an empty path and every other case.
bool isArchiveIncomplete(const QString& archiveDir);

} // namespace cv_mivo

// TeacherController: the running service's classes, its paged and filtered students, and the
// students in the exam right now.
//
// The students reply carries the roster's login passwords: it is never cached (no-store) and no
// log line names a password.
#include "console/controller/teacher_controller.h"

#include "common/qt/cv_log_qt.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/request_params.h"
#include "console/db/student_state_dao.h"
#include "console/service/service_runtime.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

namespace cv_mivo {

namespace {

constexpr int64_t kOverdueGraceSecs = 60;

// The one state the teacher sees for a student (the row's "state"; also a filter value).
enum CombinedState : int32_t {
    CombinedNotStarted = 0,
    CombinedInExam = 1,
    CombinedNotUploaded = 2,     // submitted, the paper not uploaded yet
    CombinedUploaded = 3,        // submitted and uploaded
    CombinedRetestApplied = 4,   // submitted, uploaded and a retest applied
};

CombinedState combinedState(const StudentStateRow& row) {
    if (row.examState == ExamState::InExam) return CombinedInExam;
    if (row.examState != ExamState::Submitted) return CombinedNotStarted;
    if (row.upState != UpState::Uploaded) return CombinedNotUploaded;
    return row.reState == ReState::RetestApplied ? CombinedRetestApplied : CombinedUploaded;
}

// The conditions a combined state value sets; other values set none.
void applyCombinedState(StudentFilter& f, int32_t state) {
    const int32_t submitted = stored(ExamState::Submitted);
    switch (state) {
    case CombinedNotStarted: f.examState = stored(ExamState::NotStarted); break;
    case CombinedInExam: f.examState = stored(ExamState::InExam); break;
    case CombinedNotUploaded:
        f.examState = submitted;
        f.upState = stored(UpState::NotUploaded);
        break;
    case CombinedUploaded:
        f.examState = submitted;
        f.upState = stored(UpState::Uploaded);
        f.reStateNot = stored(ReState::RetestApplied);
        break;
    case CombinedRetestApplied:
        f.examState = submitted;
        f.upState = stored(UpState::Uploaded);
        f.reState = stored(ReState::RetestApplied);
        break;
    default: break;
    }
}

// The text filters shared by both paged routes.
void readTextFilters(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, StudentFilter& f) {
    f.name = firstTextParam(body, request, {QStringLiteral("name"), QStringLiteral("studentName")});
    f.code = firstTextParam(body, request,
                            {QStringLiteral("code"), QStringLiteral("studentCode"), QStringLiteral("studentId"),
                             QStringLiteral("studentNo")});
    for (const QString& alias : {QStringLiteral("nameLike"), QStringLiteral("keyword")}) {
        const QString keyword = readTextParam(body, request, alias);
        if (!keyword.isEmpty()) f.keywords.append(keyword);
    }
    f.classId = firstTextParam(body, request, {QStringLiteral("classId"), QStringLiteral("class_id")});
}

void readStateFilters(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, StudentFilter& f) {
    applyCombinedState(f, firstIntParam(body, request, {QStringLiteral("state"), QStringLiteral("status")}));
    const int32_t examState = firstIntParam(body, request, {QStringLiteral("examState"), QStringLiteral("exam_state")});
    // The combined values beyond exam_state's own are accepted here too.
    if (examState >= CombinedUploaded)
        applyCombinedState(f, examState);
    else if (StudentFilter::sets(examState))
        f.examState = examState;
    const int32_t upState = firstIntParam(body, request, {QStringLiteral("upState"), QStringLiteral("up_state")});
    if (StudentFilter::sets(upState)) f.upState = upState;
    const int32_t reState = firstIntParam(body, request, {QStringLiteral("reState"), QStringLiteral("re_state")});
    if (StudentFilter::sets(reState)) {
        f.reState = reState;
        f.reStateNot = StudentFilter::kAny;
    }
}

// Page and page size, refused when not 1 or more.
bool readPage(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, cv_httpsvr::HttpResponse* response,
              int32_t* page, int32_t* pageSize) {
    *page = readIntParam(body, request, QStringLiteral("page"), 0);
    *pageSize = readIntParam(body, request, QStringLiteral("pageSize"), 0);
    if (*page <= 0) {
        refuse(response, "mivo.teacher.invalidPage");
        return false;
    }
    if (*pageSize <= 0) {
        refuse(response, "mivo.teacher.invalidPageSize");
        return false;
    }
    return true;
}

// The roster's password stays out: the teacher's pages never show it.
QJsonObject studentRow(const StudentStateRow& row, const RuntimeStudent* roster, int32_t duration, int64_t now) {
    QJsonObject o;
    o.insert(QStringLiteral("code"), row.studentCode);
    o.insert(QStringLiteral("name"), roster ? roster->name : QString());
    o.insert(QStringLiteral("sex"), roster ? roster->sex : 0);
    o.insert(QStringLiteral("class_name"), roster ? roster->className : QString());
    o.insert(QStringLiteral("class_id"), roster ? roster->classId : QString());
    o.insert(QStringLiteral("exam_state"), row.examState);
    o.insert(QStringLiteral("up_state"), row.upState);
    o.insert(QStringLiteral("re_state"), row.reState);
    o.insert(QStringLiteral("state"), combinedState(row));
    o.insert(QStringLiteral("start_time"), static_cast<qint64>(row.startTime));
    o.insert(QStringLiteral("end_time"), static_cast<qint64>(row.endTime));
    o.insert(QStringLiteral("ip"), row.ip);

    bool overdue = false;
    int64_t over = 0;
    if (duration > 0 && row.startTime > 0) {
        const bool ended = row.examState == ExamState::Submitted;
        const bool usable = !ended || (row.endTime > 0 && row.endTime >= row.startTime);
        const int64_t elapsed = (ended ? row.endTime : now) - row.startTime;
        if (usable && elapsed > duration + kOverdueGraceSecs) {
            overdue = true;
            over = elapsed - duration;
        }
    }
    o.insert(QStringLiteral("overdue"), overdue);
    o.insert(QStringLiteral("overtimeSecs"), static_cast<qint64>(over));
    return o;
}

QJsonObject pagedData(const QString& serviceId, const QJsonArray& items, int32_t total, int32_t page,
                      const Paging& paging) {
    const int32_t pages = total >= 1 ? static_cast<int32_t>((static_cast<int64_t>(total) + paging.limit - 1) / paging.limit) : 0;
    return QJsonObject{{QStringLiteral("serviceId"), serviceId},
                       {QStringLiteral("items"), items},
                       {QStringLiteral("total"), total},
                       {QStringLiteral("page"), page},
                       {QStringLiteral("pageSize"), paging.limit},
                       {QStringLiteral("pages"), pages},
                       {QStringLiteral("hasMore"), static_cast<int64_t>(paging.offset) + items.size() < total}};
}

} // namespace

void TeacherController::handleServiceClass(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString serviceId = checkTeacherServiceId(body, response);
    if (serviceId.isEmpty()) return;
    ServiceRuntime& runtime = ServiceRuntime::instance();
    const RuntimeClassList classes = runtime.classNames();
    const QMap<QString, RuntimeStudent> roster = runtime.roster();
    QHash<QString, int> counts;
    for (const RuntimeStudent& s : roster) {
        if (!s.classId.isEmpty()) ++counts[s.classId];
    }
    QJsonArray items;
    for (const auto& c : classes) {
        items.append(QJsonObject{{QStringLiteral("id"), c.first},
                                 {QStringLiteral("name"), c.second},
                                 {QStringLiteral("studentCount"), counts.value(c.first, 0)}});
    }
    response->success(QJsonObject{{QStringLiteral("serviceId"), serviceId},
                                  {QStringLiteral("items"), items},
                                  {QStringLiteral("total"), items.size()}});
    CVLOGQT_INFO << "handleServiceClass: ok serviceId=" + serviceId << "classes=" + QString::number(items.size());
}

void TeacherController::handleServiceStudents(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    response->setHeader(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString serviceId = checkTeacherServiceId(body, response);
    if (serviceId.isEmpty()) return;
    int32_t page = 0;
    int32_t pageSize = 0;
    if (!readPage(body, *request, response, &page, &pageSize)) return;

    StudentFilter filter;
    readTextFilters(body, *request, filter);
    readStateFilters(body, *request, filter);

    ServiceRuntime& runtime = ServiceRuntime::instance();
    StudentStateDao dao(runtime.userCode(), serviceId);
    const int32_t total = dao.countFiltered(filter);
    if (total < 0) {
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    const Paging paging = computePaging(page, pageSize, total);
    const QVector<StudentStateRow> rows = dao.pagedListFiltered(filter, paging.offset, paging.limit);
    if (dao.failed() && rows.isEmpty()) {
        CVLOGQT_ERROR << "handleServiceStudents: pagedList db failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    const QMap<QString, RuntimeStudent> roster = runtime.roster();
    const int32_t duration = runtime.serviceConfig().durationSeconds;
    const int64_t now = SvrTimeService::instance().nowSecs();
    QJsonArray items;
    for (const StudentStateRow& row : rows) {
        const auto it = roster.constFind(row.studentCode);
        items.append(studentRow(row, it == roster.constEnd() ? nullptr : &it.value(), duration, now));
    }
    response->success(pagedData(serviceId, items, total, page, paging));
    CVLOGQT_INFO << "handleServiceStudents: ok serviceId=" + serviceId << "total=" + QString::number(total)
                 << "returned=" + QString::number(items.size()) << "page=" + QString::number(page)
                 << "pageSize=" + QString::number(paging.limit);
}

void TeacherController::handleServiceExamining(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString serviceId = checkTeacherServiceId(body, response);
    if (serviceId.isEmpty()) return;
    int32_t page = 0;
    int32_t pageSize = 0;
    if (!readPage(body, *request, response, &page, &pageSize)) return;
    StudentFilter filter;
    readTextFilters(body, *request, filter);

    ServiceRuntime& runtime = ServiceRuntime::instance();
    StudentStateDao dao(runtime.userCode(), serviceId);
    const QVector<StudentStateRow> rows = dao.listByExamState(ExamState::InExam);
    if (dao.failed() && rows.isEmpty()) {
        CVLOGQT_ERROR << "handleServiceExamining: open db failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    const QMap<QString, RuntimeStudent> roster = runtime.roster();
    QVector<const StudentStateRow*> passing;
    for (const StudentStateRow& row : rows) {
        const auto it = roster.constFind(row.studentCode);
        const RuntimeStudent* s = it == roster.constEnd() ? nullptr : &it.value();
        if (!filter.classId.isEmpty() && (!s || s->classId != filter.classId)) continue;
        bool keywordsPass = true;
        for (const QString& k : filter.keywords) {
            if (!s || !(s->name.contains(k, Qt::CaseInsensitive) || row.studentCode.contains(k, Qt::CaseInsensitive))) {
                keywordsPass = false;
                break;
            }
        }
        if (!keywordsPass) continue;
        if (!filter.name.isEmpty() && (!s || !s->name.contains(filter.name, Qt::CaseInsensitive))) continue;
        if (!filter.code.isEmpty() && !row.studentCode.contains(filter.code, Qt::CaseInsensitive)) continue;
        passing.append(&row);
    }
    const int32_t total = passing.size();
    const Paging paging = computePaging(page, pageSize, total);
    const int32_t duration = runtime.serviceConfig().durationSeconds;
    const int64_t now = SvrTimeService::instance().nowSecs();
    QJsonArray items;
    for (int32_t i = paging.offset; i < total && i < paging.offset + paging.limit; ++i) {
        const StudentStateRow& row = *passing.at(i);
        const auto it = roster.constFind(row.studentCode);
        items.append(studentRow(row, it == roster.constEnd() ? nullptr : &it.value(), duration, now));
    }
    response->success(pagedData(serviceId, items, total, page, paging));
    CVLOGQT_INFO << "handleServiceExamining: ok serviceId=" + serviceId << "filtered=" + QString::number(total)
                 << "raw=" + QString::number(rows.size()) << "returned=" + QString::number(items.size())
                 << "page=" + QString::number(page) << "pageSize=" + QString::number(paging.limit);
}

} // namespace cv_mivo

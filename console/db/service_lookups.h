// One-statement lookups in a service database for the parsed result and the uploads: the
// service's exam information and cloud class, a student's profile with the class name, the
// student's paper row and how long the student worked. They run on a connection the caller has
// registered (inside its transaction when it holds one), register nothing and do not log; a
// failed statement reads as a missing row (DbManager::lastError tells them apart).
#pragma once

#include <QString>

#include <cstdint>

namespace cv_mivo {

// Table, column and key names several readers share.
QString kTableClass();           // "class"
QString kTableServiceConfig();   // "service_config"
QString kKeySubQuestionList();   // "subQuestionList"
QString kColPaperId();           // "paper_id"
QString kColPaperTitle();        // "paper_title"
QString kColTotalScore();        // "total_score"
QString kColScore();             // "score"
QString kColPaper();             // "paper"
QString kColStudentCode();       // "student_code"

struct StudentProfile {
    bool found = false;
    QString studentCode;
    QString name;
    int32_t sex = 0;
    QString classId;
    QString className;   // the class table's name, else the name stored with the student
    QString siteCode;
    QString siteName;
    int32_t tenantId = 0;
    QString cityId;
    QString areaId;
};

struct StudentPaperRow {
    bool found = false;
    QString paperId;
    QString paperTitle;
    QString paper;   // the paper JSON
    double totalScore = 0.0;
    double score = 0.0;
};

// other_info and cloud_class of the first service_info row; false without a row.
bool loadServiceCloudInfo(const QString& connectionName, QString* otherInfo, QString* cloudClass);
// Always true; `out->found` says whether the student has a student_base row.
bool loadStudentProfile(const QString& connectionName, const QString& studentCode, StudentProfile* out);
// Always true; `out->found` says whether the student has a student_paper row (the first one).
bool loadStudentPaperRow(const QString& connectionName, const QString& studentCode, StudentPaperRow* out);
// Always true; `valid` only when the student both started and ended (durationSecs = end - start).
bool loadStudentTimes(const QString& connectionName, const QString& studentCode, int32_t* durationSecs, bool* valid);

} // namespace cv_mivo

// Writing the central platform's exam document into a service's service.db.
//
// The writers run inside the one write transaction the exam sync opens on the service's
// connection; each statement goes through DbManager::execute with positional binds, and a writer
// returns false at its first failed statement (the reason is then the thread's last database
// error). The question and paper texts and the photo addresses arrive already mirrored. Every
// insert is "INSERT OR REPLACE": a null bound to a NOT NULL column with a default takes the
// default, one without a default fails the statement. All rows of one writer call carry one time
// stamp: the local clock, read once at the start of the call.
//
// Readings of document fields:
//   text            a JSON string (an empty one stays ''); anything else a null text (SQL NULL)
//   number or text  CvNumber::toString for strings and numbers; anything else a null text
//   integer, real   CvNumber::toInt, CvNumber::toDouble
//   loose boolean   jsonLooseBool
//   time            the text read with textToEpochSecs (Asia/Shanghai); an empty text gives 0
#pragma once

#include "console/cloud/material_service.h"
#include "console/db/db_manager.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QVariant>

#include <cstdint>

namespace cv_mivo {

// The readings (QVariant forms bind as the column values).
QString jsonText(const QJsonValue& v);           // null QString for a non-string
QString jsonNumberOrText(const QJsonValue& v);   // null QString for a non-string, non-number
QVariant textValue(const QJsonValue& v);         // jsonText as a bind value (SQL NULL when null)
QVariant numberOrTextValue(const QJsonValue& v);
int64_t jsonTimeSecs(const QJsonValue& v);
bool jsonLooseBool(const QJsonValue& v);
int examDurationSeconds(const QJsonObject& examInfo);

// Row counts of one population, incremented (never reset) by the writers.
struct PopulateCounts {
    int classCount = 0;
    int skippedClasses = 0;
    int paperCount = 0;
    int questionCount = 0;
    int skippedQuestions = 0;
    int studentCount = 0;
    int skippedStudents = 0;
    int studentsWithoutClass = 0;
};

// The twelve service tables, children first; material_url_map is kept.
bool clearServiceTables(DbManager& mgr, const QString& connection);

// The examInfo fields kept for the cloud upload and statistics, under their stored names, plus
// paperTitle (null when empty), as compact JSON.
QString buildOtherInfo(const QJsonObject& examInfo, const QString& paperTitle);

bool populateServiceInfo(DbManager& mgr, const QString& connection, const QString& serviceId,
                         const QJsonObject& examInfo, const QString& paperTitle, const QJsonValue& cloudClass);
bool populateServiceConfig(DbManager& mgr, const QString& connection, const QString& serviceId,
                           const QJsonObject& examInfo, int examFrom, int durationSeconds);
// classNames: class id -> name (a later item with the same id wins). A class id counts once.
bool populateClasses(DbManager& mgr, const QString& connection, const QString& serviceId, const QJsonArray& classList,
                     QMap<QString, QString>* classNames, PopulateCounts* counts);
// manualType: the paper's issuedType.
bool populatePaper(DbManager& mgr, const QString& connection, const QString& paperId, const QString& paperText,
                   int* manualType);
bool updateManualType(DbManager& mgr, const QString& connection, const QString& serviceId, int manualType);
// The first item of an id gives the columns and (through mirroredTexts, else its own JSON) the
// json_str; later items with that id are passed over.
bool populateQuestions(DbManager& mgr, const QString& connection, const QJsonArray& questionList,
                       const QMap<QString, QString>& mirroredTexts, PopulateCounts* counts);
// photoUrls: student code -> material URL (a null text: no photo). A student code counts once;
// a later item with the same code replaces the earlier rows.
bool populateStudents(DbManager& mgr, const QString& connection, const QJsonArray& students,
                      const QMap<QString, QString>& photoUrls, const QMap<QString, QString>& classNames,
                      int durationSeconds, PopulateCounts* counts);
bool populateMaterialUrlMap(DbManager& mgr, const QString& connection, const MirroredMaterials& mirrored);

} // namespace cv_mivo

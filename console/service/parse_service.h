// ParseService: the parsed result of a submitted student, a flat JSON document for the central
// platform's reports: the exam, the student, the overall result and one entry per question and
// sub-question of his final paper. build composes it from the service database on a connection
// the caller registered (no transaction, nothing written to the database); buildAndWriteEnz
// writes it, as plain compact JSON with its integers exact whatever their size (build's
// QJsonObject holds numbers as doubles), through an atomic save (a failed write keeps the
// previous file). The question functions depend only on their JSON input and are thread-safe.
#pragma once

#include "console/db/db_manager.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace cv_mivo {

extern const char* const kKeyCorrectState;          // "correctState"
extern const char* const kKeyQuestionTypeCaption;   // "questionTypeCaption"

class ParseService {
public:
    // The parsed result; an empty object with `error` set ("service_info row missing", "student
    // not found", "student paper missing") on failure. userCode and serviceId only name the
    // service for the caller.
    static QJsonObject build(DbManager& db, const QString& connectionName, const QString& userCode,
                             const QString& serviceId, const QString& studentCode, QString& error);
    // build, then the compact JSON bytes to `path` (its folder created when missing). Errors:
    // build's, "parse build failed", "mkpath parsed dir failed", "open parsed file failed",
    // "write parsed file failed".
    static bool buildAndWriteEnz(DbManager& db, const QString& connectionName, const QString& userCode,
                                 const QString& serviceId, const QString& studentCode, const QString& path,
                                 QString& error);

    // correctState 1, or full points of a positive score.
    static bool isCorrect(const QJsonObject& item);
    // Operation, web, browser and show types: every element of answerDetails.answerList correct
    // (isCorrect, when the list is empty); any other type: isCorrect.
    static bool isCorrectFor(const QJsonObject& item);
    static bool isOperationCorrect(const QJsonObject& item);

    // null for the empty text, a number for a whole decimal integer, else the text.
    static QJsonValue idValue(const QString& text);
    // The item's questionTypeCaption, else its typeCaption, else the group's caption.
    static QString typeCaptionOf(const QJsonObject& item, const QString& groupCaption);
    static bool hasAnswer(const QJsonObject& item);
    // False for an empty text or one that is not a JSON object.
    static bool parseObject(const QString& text, QJsonObject* out);
};

} // namespace cv_mivo

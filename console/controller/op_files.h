// The operation engine's documents in the service's material folder: which uploads may be
// stored, the names they are stored under, the answer documents a reset removes, and the field
// errors of the engine's protocol.
#pragma once

#include "console/httpsvr/http_response.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace cv_mivo {

// Whether `text` is a question type as the engine's names carry it: 1 to 16 ASCII letters or digits.
bool isQuestionTypeText(const QString& text);

// The lower-case suffixes that are never stored (pages, scripts, executables, links).
const QStringList& opUploadDeniedExtensions();

// Whether an uploaded file of `role` may be stored, judged by its name: a trimmed name that is
// not empty and does not start with "."; a trailing ".enz" or "_enz" (any case) is set aside
// before the suffix is taken; no suffix: no; "enz": yes; a denied suffix: no; role "resource"
// takes "zip" only.
bool isAllowedOpFile(const QString& role, const QString& fileName);

// The stored extension of an uploaded file name: the text after its last ".", lower-cased; empty
// without a ".".
QString opStoredExtension(const QString& fileName);

// True when `ext` holds a character that Windows does not allow in file names (a control
// character, < > : " / \ | ? *); such a suffix is refused like a denied one.
bool hasForbiddenFileNameChar(const QString& ext);

// The stored name of an upload (the only place these names are built):
//   answer:  <studentCode>[_<questionType>]_<questionId>[_<subId>].<ext>
//   others:  <studentCode>_<role>_<questionId>[_<subId>].<ext>
QString opDocumentName(const QString& role, const QString& studentCode, const QString& questionType,
                       const QString& questionId, const QString& subId, const QString& ext);

// One way of reading a stored upload's name as a student's: the role ("answer" or one of the
// other three), the question type of an answer name (empty when the name carries none), the
// question id and the sub-question id (empty when none).
struct UploadReading {
    QString role;
    QString questionType;
    QString questionId;
    QString subId;
};

// Every reading of `fileName` as an upload of `studentCode` by the names opDocumentName builds:
// "<studentCode>_" followed by "[<type>_]<questionId>[_<subId>]" or "<role>_<questionId>[_<subId>]",
// then "." and a stored extension. Ids may hold "_", so one name can read several ways; none
// when the name is not of that shape for this student (whatever other codes begin it).
QVector<UploadReading> studentUploadReadings(const QString& fileName, const QString& studentCode);

// True when an "answer" upload of `studentCode` for `questionId` could have written `fileName`
// (any question type, sub-question id and stored extension) and the name is that student's by the
// owner rule over `rosterCodes` (the longest code that, followed by "_", begins the name); names
// with "_material_", "_stddoc_" or "_resource_" never are.
bool isResettableAnswerDocument(const QString& fileName, const QString& studentCode, const QString& questionId,
                                const QStringList& rosterCodes);

// {code "1", msg: the catalogue text of `key`, msgKey: key, data {field: field}}; a key the
// catalogue lacks goes out with the key as its text, and a warning is logged.
void writeOpFieldError(cv_httpsvr::HttpResponse* response, const QString& key, const QString& field);

} // namespace cv_mivo

// The final paper file of a submitted student: paper_<studentCode>.json.enz in the service's
// student_paper folder, the compact final paper JSON (with every local material address that
// material_url_map knows replaced by its uploaded address) encrypted with CvEncrypt under the key
// store's document key.
//
// The exam service writes it after a submission commits (writeEnzAfterCommit, on the request's
// thread), the upload service before it uploads (writeFinalPaperEnz, on its worker). Both replace
// the file atomically, so a failed write leaves the previous file whole and two writers at once
// leave one of their files, never a mix.
#pragma once

#include "console/db/db_manager.h"
#include "console/db/service_place.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace cv_mivo {

// (local_url, remote_url) rows of material_url_map, in the order read.
using MaterialUrlRows = QList<QPair<QString, QString>>;

// Every occurrence of each row's local_url replaced by its remote_url (rows with an empty side
// are skipped), one row after the other, case-sensitive.
QString replaceMaterialUrls(QString text, const MaterialUrlRows& rows);

// The upload service's writer, into the student_paper folder of `place` (live or archived):
// reads material_url_map on the place's connection, which the caller registered (a missing
// table gives no rows). False, with an error line, for a student code that fails
// MivoPathCfg::isValidId (before anything is encrypted or a path is built) and when encryption,
// the folder or the write fails. `outPath` (may be null) receives the path on success.
bool writeFinalPaperEnz(DbManager& db, const ServicePlace& place, const QString& studentCode,
                        const QJsonObject& finalPaper, QString* outPath);

// The submission's writer, with the rows the submission read in its transaction; the same
// checks, logged as warnings.
bool writeEnzAfterCommit(const QString& userCode, const QString& serviceId, const QString& studentCode,
                         const QJsonObject& finalPaper, const MaterialUrlRows& materialUrlRows, QString* outPath);

} // namespace cv_mivo

#include "console/service/final_paper_file.h"

#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/material_url_map.h"

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>

#include <string>
#include <vector>

namespace cv_mivo {

namespace {

// How one caller reports: its name starts each line, at its level; `replaceFailed` names a
// failure after the bytes were written (the upload service's writer has no text of its own for
// that and reports it as a short write).
struct Reporter {
    const char* op;
    int level;
    const char* replaceFailed;
    cv_common_qt::CvLogQtStream line() const {
        return cv_common_qt::CvLogQtStream(cv_common::CvLog::instance(), level);
    }
    QString text(const char* what) const { return QString::fromLatin1(op) + QStringLiteral(": ") + QLatin1String(what); }
};

QByteArray documentKey() {
    const std::vector<uint8_t> key = cv_common::KeyStore::instance().documentKey();
    return QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
}

// The one writer behind both entry points.
bool writeFinalPaperFile(const Reporter& r, const ServicePlace& place, const QString& studentCode,
                         const QJsonObject& finalPaper, const MaterialUrlRows& rows, QString* outPath) {
    if (!MivoPathCfg::isValidId(studentCode)) {
        r.line() << r.text("invalid studentCode");
        return false;
    }
    const QString text = replaceMaterialUrls(
        QString::fromUtf8(QJsonDocument(finalPaper).toJson(QJsonDocument::Compact)), rows);
    const QByteArray blob = cv_common::CvEncrypt::encryptGcmBytes(text.toUtf8(), documentKey());
    if (blob.isEmpty()) {
        r.line() << r.text("encryptGcm failed, studentCode=") + studentCode;
        return false;
    }
    const QString dir = place.subDir(QStringLiteral("student_paper"));
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        r.line() << r.text("mkpath student_paper failed, dir=") + dir;
        return false;
    }
    const QString path = dir + QLatin1Char('/') + MivoPathCfg::instance().paperEnzFileName(studentCode);
    std::string error;
    if (!cv_common::CvFile::writeFileAtomic(path.toStdString(), blob.toStdString(), &error)) {
        const char* what = error.rfind("open-tmp:", 0) == 0 ? "open file failed, path="
                           : error.rfind("write:", 0) == 0    ? "short write, path="
                                                              : r.replaceFailed;
        r.line() << r.text(what) + path << QString::fromStdString(error);
        return false;
    }
    if (outPath)
        *outPath = path;
    return true;
}

} // namespace

QString replaceMaterialUrls(QString text, const MaterialUrlRows& rows) {
    for (const auto& row : rows)
        if (!row.first.isEmpty() && !row.second.isEmpty())
            text.replace(row.first, row.second, Qt::CaseSensitive);
    return text;
}

bool writeFinalPaperEnz(DbManager& db, const ServicePlace& place, const QString& studentCode,
                        const QJsonObject& finalPaper, QString* outPath) {
    const Reporter r{"writeFinalPaperEnz", cv_common::CvLog::Error, "short write, path="};
    if (!MivoPathCfg::isValidId(studentCode)) {
        r.line() << r.text("invalid studentCode");
        return false;
    }
    MaterialUrlRows rows;
    loadMaterialUrlMap(db, place.connectionName, &rows);   // a failed read leaves no rows, as a missing table
    return writeFinalPaperFile(r, place, studentCode, finalPaper, rows, outPath);
}

bool writeEnzAfterCommit(const QString& userCode, const QString& serviceId, const QString& studentCode,
                         const QJsonObject& finalPaper, const MaterialUrlRows& materialUrlRows, QString* outPath) {
    const Reporter r{"writeEnzAfterCommit", cv_common::CvLog::Warn, "commit failed, path="};
    return writeFinalPaperFile(r, ServicePlace::live(userCode, serviceId), studentCode, finalPaper, materialUrlRows,
                               outPath);
}

} // namespace cv_mivo

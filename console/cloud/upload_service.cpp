// TEMPORARY: the result upload stand-in (see the header).
#include "console/cloud/upload_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"

#include <QMutexLocker>

namespace cv_mivo {

const char* uploadFailureClassName(UploadFailureClass failureClass) {
    switch (failureClass) {
    case UploadFailureClass::None: return "none";
    case UploadFailureClass::Unreachable: return "unreachable";
    case UploadFailureClass::Transient: return "transient";
    case UploadFailureClass::Permanent: return "permanent";
    }
    return "unknown";
}

namespace {

// The parsed result at student_parsed/parsed_<studentCode>.json of the service folder, on the
// service's general connection.
bool writeParsedResult(const UploadService::ParsedResultWriter& writer, const QString& userCode,
                       const QString& serviceId, const QString& studentCode, QString& error, UploadFailureClass& cls) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString dir = paths.serviceSubDir(userCode, serviceId, QStringLiteral("student_parsed"));
    if (dir.isEmpty() || !MivoPathCfg::isValidId(studentCode)) {
        error = QStringLiteral("invalid id for parsed result");
        cls = UploadFailureClass::Permanent;
        CVLOGQT_DATA("upload") << "UploadService::uploadStudent: " + error + ", serviceId=" + serviceId +
                                      " studentCode=" + studentCode;
        return false;
    }
    DbManager& db = DbManager::instance();
    const QString name = serviceConnectionName(userCode, serviceId);
    DbConnectionGuard conn(name, paths.serviceDbPath(userCode, serviceId), serviceDbSchema(), false, db);
    QString writeError;
    if (!conn.ok()) {
        writeError = db.lastError();
    } else if (writer(db, name, userCode, serviceId, studentCode,
                      dir + QStringLiteral("/parsed_") + studentCode + QStringLiteral(".json"), writeError)) {
        return true;
    }
    error = QStringLiteral("parsed result not written: ") + writeError;
    cls = UploadFailureClass::Transient;
    CVLOGQT_DATA("upload") << "UploadService::uploadStudent: " + error + ", serviceId=" + serviceId +
                                  " studentCode=" + studentCode;
    return false;
}

} // namespace

UploadService& UploadService::instance() {
    static UploadService s;
    return s;
}

bool UploadService::uploadStudent(const QString& userCode, const QString& serviceId, const QString& studentCode,
                                  QString& error, const UploadTask& task, UploadFailureClass* failureClass) {
    UploadFailureClass ignored = UploadFailureClass::None;
    UploadFailureClass& cls = failureClass ? *failureClass : ignored;
    cls = UploadFailureClass::None;
    Script script;
    ParsedResultWriter writer;
    {
        QMutexLocker lock(&mutex_);
        ++calls_;
        script = script_;
        writer = parsedWriter_;
    }
    if (writer && !writeParsedResult(writer, userCode, serviceId, studentCode, error, cls))
        return false;
    if (!script) {
        error = QStringLiteral("upload service not available yet");
        cls = UploadFailureClass::Unreachable;
        CVLOGQT_DATA("upload") << "UploadService::uploadStudent: " + error + ", serviceId=" + serviceId +
                                      " studentCode=" + studentCode;
        return false;
    }
    const bool ok = script(userCode, serviceId, studentCode, task, &error, &cls);
    if (ok)
        cls = UploadFailureClass::None;
    else if (cls == UploadFailureClass::None)
        cls = UploadFailureClass::Transient;
    return ok;
}

void UploadService::setParsedResultWriter(ParsedResultWriter writer) {
    QMutexLocker lock(&mutex_);
    parsedWriter_ = std::move(writer);
}

void UploadService::setScript(Script script) {
    QMutexLocker lock(&mutex_);
    script_ = std::move(script);
}

int UploadService::callCount() const {
    QMutexLocker lock(&mutex_);
    return calls_;
}

} // namespace cv_mivo

// TEMPORARY: the result upload stand-in (see the header).
#include "console/cloud/upload_service.h"

#include "common/qt/cv_log_qt.h"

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
    {
        QMutexLocker lock(&mutex_);
        ++calls_;
        script = script_;
    }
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

void UploadService::setScript(Script script) {
    QMutexLocker lock(&mutex_);
    script_ = std::move(script);
}

int UploadService::callCount() const {
    QMutexLocker lock(&mutex_);
    return calls_;
}

} // namespace cv_mivo

// Scripted results of the student result upload for the upload-pass tests: a double installed
// through UploadService's test seam in place of the delivery. Without a script a call fails as
// unreachable, so nothing leaves and nothing is acknowledged.
#pragma once

#include "console/cloud/upload_service.h"

namespace cv_test {

using UploadScript = cv_mivo::UploadService::TestDouble;

inline void scriptUploads(UploadScript script) {
    if (!script) {
        script = [](const QString&, const QString&, const QString&, const cv_mivo::UploadTask&, QString* error,
                    cv_mivo::UploadFailureClass* cls) {
            *error = QStringLiteral("scripted: platform unreachable");
            *cls = cv_mivo::UploadFailureClass::Unreachable;
            return false;
        };
    }
    cv_mivo::UploadService::instance().setTestDouble(std::move(script));
}

// The delivery itself again.
inline void clearUploadScript() {
    cv_mivo::UploadService::instance().setTestDouble(nullptr);
}

} // namespace cv_test

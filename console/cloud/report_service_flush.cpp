// Sending the report queue (ReportService::flush), on the upload worker's thread.
#include "console/cloud/report_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/server_config.h"
#include "console/cloud/server_api_client.h"

#include <QJsonObject>
#include <QMutexLocker>

namespace cv_mivo {

namespace {

const char* kindName(int kind) {
    return kind == ReportEntry::End ? "End" : "Start";
}

QJsonObject updateStatusForm(const ReportEntry& e) {
    QJsonObject form;
    form.insert(QStringLiteral("examId"), e.serviceId);
    form.insert(QStringLiteral("studentId"), e.studentId);
    if (e.kind == ReportEntry::End) {
        form.insert(QStringLiteral("status"), 2);
        form.insert(QStringLiteral("submitTime"), cv_common_qt::epochSecsToText(e.eventSecs));
    } else {
        form.insert(QStringLiteral("status"), 1);
        form.insert(QStringLiteral("startTime"), cv_common_qt::epochSecsToText(e.eventSecs));
    }
    return form;
}

} // namespace

void ReportService::flush() {
    if (!ServerConfig::instance().isConfigured())
        return;
    for (;;) {
        ReportEntry entry;
        {
            QMutexLocker lock(&mutex_);
            if (queue_.isEmpty())
                return;
            entry = queue_.first();
        }
        auto removeSeq = [this](int64_t seq) {
            QMutexLocker lock(&mutex_);
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->seq == seq) {
                    queue_.erase(it);
                    return;
                }
            }
        };
        if (entry.studentId.isEmpty()) {
            CVLOGQT_ERROR << "ReportService: skip updateStatus, empty studentId," << " kind=" << kindName(entry.kind)
                          << " serviceId=" << entry.serviceId << " studentCode=" << entry.studentCode;
            removeSeq(entry.seq);
            continue;
        }

        const ServerApiResult r = ServerApiClient::instance().httpForm(
            updateStatusForm(entry), QStringLiteral("/examRecord/updateStatus"), kPostTimeoutMs);
        if (r.ok) {
            removeSeq(entry.seq);
            continue;
        }
        if (r.errorKind == kApiErrorRejected) {
            // The platform answered and refused: count it against this entry, so that one entry
            // the platform never takes cannot hold back every later report for ever.
            int refusals = 0;
            {
                QMutexLocker lock(&mutex_);
                for (ReportEntry& e : queue_) {
                    if (e.seq == entry.seq) {
                        refusals = ++e.refusals;
                        break;
                    }
                }
            }
            if (refusals >= kRefusalLimit) {
                CVLOGQT_ERROR << "ReportService: updateStatus refused 3 times, dropped," << " kind="
                              << kindName(entry.kind) << " serviceId=" << entry.serviceId
                              << " studentCode=" << entry.studentCode << " msg=" << r.error;
                removeSeq(entry.seq);
                continue;
            }
        }
        CVLOGQT_DATA("server_api") << "ReportService: updateStatus failed, keep in queue," << " kind="
                                   << kindName(entry.kind) << " serviceId=" << entry.serviceId << " msg=" << r.error;
        return;
    }
}

} // namespace cv_mivo

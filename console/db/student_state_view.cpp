#include "console/db/student_state_view.h"

#include "console/db/db_binds.h"
#include "console/db/db_manager.h"

namespace cv_mivo {

StudentStateView& StudentStateView::instance() {
    static StudentStateView view;
    return view;
}

StudentStateView::StudentStateView() { DbManager::instance().watchTable(QStringLiteral("student_state")); }

bool StudentStateView::read(const QString& connectionName, const QString& path, const QString& studentCode,
                            StudentStateRowView* out) {
    DbManager& db = DbManager::instance();
    // Inside the caller's own transaction the file holds changes nobody else sees yet: read them.
    const bool inOwnTransaction = db.ownsTransactionOnFile(connectionName);
    const uint64_t stamp = inOwnTransaction ? 0 : db.changeStamp(connectionName);
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const Entry& e = files_[path][studentCode];
        if (stamp != 0 && e.stamp == stamp) {
            *out = e.row;
            return true;
        }
        version = e.version;
    }
    bool ok = false;
    const QList<QVariant> rows = db.query(connectionName,
                                          QStringLiteral("SELECT exam_state, re_state, remaining, start_time, end_time, "
                                                         "token, ip, pc_name FROM student_state WHERE student_code = ?"),
                                          {bindText(studentCode)}, &ok);
    if (!ok)
        return false;
    StudentStateRowView row;
    if (!rows.isEmpty()) {
        const QVariantList v = rows.first().toList();
        row.present = true;
        row.examState = v.value(0).toInt();
        row.reState = v.value(1).toInt();
        row.remaining = v.value(2).toInt();
        row.startTime = v.value(3).toLongLong();
        row.endTime = v.value(4).toLongLong();
        row.token = v.value(5).toString();
        row.ip = v.value(6).toString();
        row.pcName = v.value(7).toString();
    }
    {
        // Kept only when nothing changed the row or the file since the read began.
        std::lock_guard<std::mutex> lk(mu_);
        Entry& e = files_[path][studentCode];
        if (e.version == version && stamp != 0 && db.changeStamp(connectionName) == stamp) {
            e.row = row;
            e.stamp = stamp;
        }
    }
    *out = row;
    return true;
}

void StudentStateView::update(const QString& path, const QString& studentCode,
                              const std::function<void(StudentStateRowView&)>& change) {
    std::lock_guard<std::mutex> lk(mu_);
    Entry& e = files_[path][studentCode];
    ++e.version;
    if (e.stamp != 0 && e.row.present)
        change(e.row);
    else
        e.stamp = 0;
}

void StudentStateView::forget(const QString& path, const QString& studentCode) {
    std::lock_guard<std::mutex> lk(mu_);
    Entry& e = files_[path][studentCode];
    ++e.version;
    e.stamp = 0;
}

} // namespace cv_mivo

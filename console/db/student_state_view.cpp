#include "console/db/student_state_view.h"

#include "console/db/db_binds.h"
#include "console/db/db_manager.h"

namespace cv_mivo {

StudentStateView& StudentStateView::instance() {
    static StudentStateView view;
    return view;
}

StudentStateView::StudentStateView() { DbManager::instance().watchTable(QStringLiteral("student_state")); }

namespace {

const char* const kColumns = "exam_state, re_state, remaining, start_time, end_time, token, ip, pc_name";

// A row of the columns above.
StudentStateRowView rowOf(const QVariantList& v, int first) {
    StudentStateRowView row;
    row.present = true;
    row.examState = v.value(first).toInt();
    row.reState = v.value(first + 1).toInt();
    row.remaining = v.value(first + 2).toInt();
    row.startTime = v.value(first + 3).toLongLong();
    row.endTime = v.value(first + 4).toLongLong();
    row.token = v.value(first + 5).toString();
    row.ip = v.value(first + 6).toString();
    row.pcName = v.value(first + 7).toString();
    return row;
}

// Rows missed at one stamp before the whole table is read at once.
constexpr int kMissesBeforeLoadingAll = 4;

} // namespace

// When a lab logs in, every student's first request misses; and after each commit a reader reads
// the file's pages anew, so reading the rows one by one reads most of the table again for each.
// After a few misses at one stamp the whole table is read once instead.
StudentStateView::Load StudentStateView::loadAllOnMisses(const QString& connectionName, const QString& path,
                                                         uint64_t stamp) {
    QHash<QString, uint64_t> versions;
    {
        std::lock_guard<std::mutex> lk(mu_);
        FileLoad& load = loads_[path];
        if (load.loadedStamp == stamp)
            return Load::NotRead;
        if (load.missStamp != stamp) {
            load.missStamp = stamp;
            load.misses = 0;
        }
        if (++load.misses < kMissesBeforeLoadingAll)
            return Load::NotRead;
        load.loadedStamp = stamp;
        const QHash<QString, Entry>& entries = files_[path];
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
            versions.insert(it.key(), it.value().version);
    }
    DbManager& db = DbManager::instance();
    bool ok = false;
    const QList<QVariant> rows = db.query(
        connectionName, QStringLiteral("SELECT student_code, %1 FROM student_state").arg(QLatin1String(kColumns)), {}, &ok);
    if (!ok)
        return Load::Failed;
    std::lock_guard<std::mutex> lk(mu_);
    // Kept only when nothing changed the file since the read began, and of each row only when
    // nothing changed it meanwhile.
    if (db.changeStamp(connectionName) != stamp)
        return Load::NotRead;
    QHash<QString, Entry>& entries = files_[path];
    for (const QVariant& r : rows) {
        const QVariantList v = r.toList();
        const QString code = v.value(0).toString();
        Entry& e = entries[code];
        if (e.version != versions.value(code, 0))
            continue;
        e.row = rowOf(v, 1);
        e.stamp = stamp;
    }
    return Load::Read;
}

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
    const Load load = stamp != 0 ? loadAllOnMisses(connectionName, path, stamp) : Load::NotRead;
    if (load == Load::Failed)
        return false;
    if (load == Load::Read) {
        std::lock_guard<std::mutex> lk(mu_);
        const Entry& e = files_[path][studentCode];
        if (e.stamp == stamp) {
            *out = e.row;
            return true;
        }
        version = e.version;
    }
    bool ok = false;
    const QList<QVariant> rows = db.query(
        connectionName,
        QStringLiteral("SELECT %1 FROM student_state WHERE student_code = ?").arg(QLatin1String(kColumns)),
        {bindText(studentCode)}, &ok);
    if (!ok)
        return false;
    StudentStateRowView row;
    if (!rows.isEmpty())
        row = rowOf(rows.first().toList(), 0);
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

// StudentStateView: the student_state rows of the running service's database in memory, so that
// the token check and the student's state (asked on every request of every student) read no file.
//
// A row is read from the file (on one of its readers) the first time it is asked for and kept
// with the file's change stamp of that moment (DbManager::changeStamp, table "student_state"
// watched): a commit that wrote the table through any other path moves the stamp and the kept rows
// are read again when next asked for. StudentStateDao's own writes keep the rows in step instead:
// after the commit that holds a write, update() applies the same change to the kept row. After a
// few rows missed at one stamp (a lab logging in) the whole table is read at once.
// Thread-safe.
#pragma once

#include "console/db/student_states.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace cv_mivo {

struct StudentStateRowView {
    bool present = false;   // false: the student has no row
    int32_t examState = kNoStateRow;
    int32_t reState = kNoStateRow;
    int32_t remaining = -1;
    int64_t startTime = 0;
    int64_t endTime = 0;
    QString token;          // the stored digest
    QString ip;
    QString pcName;
};

class StudentStateView {
public:
    static StudentStateView& instance();

    // The student's row of the file at `path`, through the registered `connectionName`; false
    // (nothing kept) when it cannot be read.
    bool read(const QString& connectionName, const QString& path, const QString& studentCode, StudentStateRowView* out);
    // After a commit that changed the student's row: `change` (setting values, so that applying
    // it to a row that already holds them changes nothing) applied to the kept row; a row read
    // meanwhile is not kept.
    void update(const QString& path, const QString& studentCode, const std::function<void(StudentStateRowView&)>& change);
    // After a commit whose change cannot be applied so: the kept row is read again when asked for.
    void forget(const QString& path, const QString& studentCode);

private:
    StudentStateView();
    struct Entry {
        StudentStateRowView row;
        uint64_t stamp = 0;     // the file's stamp the row was read at; 0: nothing kept
        uint64_t version = 0;   // moved by update() and forget()
    };
    // Of one file: the stamp its whole table was last read at, and the misses at the current one.
    struct FileLoad {
        uint64_t loadedStamp = 0;
        uint64_t missStamp = 0;
        int misses = 0;
    };
    // Counts a miss at `stamp`; after a few, reads every row of the file once.
    enum class Load { NotRead, Read, Failed };
    Load loadAllOnMisses(const QString& connectionName, const QString& path, uint64_t stamp);

    std::mutex mu_;
    std::map<QString, QHash<QString, Entry>> files_;
    std::map<QString, FileLoad> loads_;
};

} // namespace cv_mivo

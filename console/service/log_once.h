// LogOnce: remembers which problems were logged already, so a broken file (keyed by path and
// modification time, fileVersionKey) is reported once per version instead of at every read.
// Thread-safe; holds at most 257 keys (the set is emptied before it grows beyond).
#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

namespace cv_mivo {

class LogOnce {
public:
    // True the first time `key` is seen.
    bool shouldLog(const QString& key);

private:
    QMutex mutex_;
    QSet<QString> seen_;
};

// "<path>:<last-modified ms since the epoch>".
QString fileVersionKey(const QString& path);

} // namespace cv_mivo

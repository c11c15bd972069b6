#include "console/controller/refusal_log.h"

#include "common/qt/cv_log_qt.h"

#include <QMutexLocker>

#include <chrono>

namespace cv_mivo {

namespace {

constexpr int64_t kSecondMs = 1000;
constexpr int64_t kSettleEveryMs = 100;   // seconds that are over are looked for this often

} // namespace

RefusalLog::RefusalLog(const char* what, const char* dataLog) : what_(what), dataLog_(dataLog) {}

RefusalLog& RefusalLog::studentAuth() {
    static RefusalLog log("checkStudentAuth", "student");
    return log;
}

RefusalLog& RefusalLog::uploads() {
    static RefusalLog log("uploadFolderFor", "upload");
    return log;
}

void RefusalLog::setClock(std::function<int64_t()> clock) {
    QMutexLocker lock(&mutex_);
    clock_ = std::move(clock);
    peers_.clear();
    settledAt_ = 0;
}

int64_t RefusalLog::nowMs() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RefusalLog::writeCount(const QString& peer, int64_t count) const {
    CVLOGQT_DATA(dataLog_) << QString::fromLatin1(what_) + QStringLiteral(":") << count << "more refusals from"
                           << peer << "in the second after the one written";
}

void RefusalLog::settleLocked(int64_t now) {
    settledAt_ = now;
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (now - it->since < kSecondMs) {
            ++it;
            continue;
        }
        if (it->counted > 0) {
            writeCount(it.key(), it->counted);
        }
        it = peers_.erase(it);
    }
}

bool RefusalLog::admit(const QString& peer) {
    QMutexLocker lock(&mutex_);
    const int64_t now = nowMs();
    if (now - settledAt_ >= kSettleEveryMs) settleLocked(now);
    auto it = peers_.find(peer);
    if (it != peers_.end() && now - it->since < kSecondMs) {
        ++it->counted;
        return false;
    }
    if (it != peers_.end()) {
        // Its last second is over: its count first, then this refusal as the first of a new one.
        if (it->counted > 0) {
            writeCount(peer, it->counted);
        }
        it->counted = 0;
        it->since = now;
        return true;
    }
    peers_.insert(peer, Peer{now, 0});
    return true;
}

void RefusalLog::settle() {
    QMutexLocker lock(&mutex_);
    if (peers_.isEmpty()) return;
    const int64_t now = nowMs();
    if (now - settledAt_ >= kSettleEveryMs) settleLocked(now);
}

} // namespace cv_mivo

// The lines of refused requests, kept readable under a flood: the first refusal of a peer address
// in a second is written as it stands; the further ones of that second are counted and written as
// one line with their count once the second is over (at the next refusal or accepted request that
// finds it over). So a machine that sends thousands of refused requests a second writes two lines
// a second, and the lines of accepted logins, saves and hand-ins are not pushed out of the kept
// log files.
//
//   if (RefusalLog::studentAuth().admit(request->peerAddress))
//       CVLOGQT_DATA("student") << "checkStudentAuth: token mismatch, ...";
#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <cstdint>
#include <functional>

namespace cv_mivo {

class RefusalLog {
public:
    // `what` starts the count line ("checkStudentAuth"), `dataLog` is the data log it goes to.
    RefusalLog(const char* what, const char* dataLog);

    // The refusals of checkStudentAuth, to the "student" data log; the student files refused
    // before they are read, to the "upload" data log.
    static RefusalLog& studentAuth();
    static RefusalLog& uploads();

    // A refusal of `peer`: true when its own line is to be written now, false when it was counted.
    bool admit(const QString& peer);
    // An accepted request: writes the count lines of seconds that are over.
    void settle();
    // Milliseconds of the clock the seconds are measured on (tests: a manual one; unset: the
    // steady clock).
    void setClock(std::function<int64_t()> clock);

private:
    struct Peer {
        int64_t since = 0;   // the start of its current second
        int64_t counted = 0; // refusals of that second not written one by one
    };
    int64_t nowMs() const;
    void settleLocked(int64_t now);
    void writeCount(const QString& peer, int64_t count) const;

    const char* what_;
    const char* dataLog_;
    QMutex mutex_;
    QHash<QString, Peer> peers_;
    int64_t settledAt_ = 0;
    std::function<int64_t()> clock_;
};

} // namespace cv_mivo

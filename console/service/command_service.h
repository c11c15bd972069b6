// CommandService: the teacher's commands to one student of the running service (add time, force
// the end) on their way to the student's exam page.
//
// A command's server-side effect is carried out when it is issued (the seconds are added, or the
// paper is submitted); then it waits in the student's slot (one per student, a new command
// replaces the old one) until the page's heartbeat picks it up (pollFor, only for the page
// holding the student's current token) and a later heartbeat acknowledges it (ack). A failed
// add-time acknowledgement puts the command back for the next heartbeat (the seconds are not
// added twice); a failed force-end acknowledgement drops it. A slot keeps the digest of the
// student's token (studentTokenDigest), as the database does. Slots live in memory only.
//
// One mutex guards the slots; it is never held across the database or the exam service, so
// every later write first checks that the slot still carries the expected command id.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

#include <cstdint>

namespace cv_mivo {

enum class CommandType : int { ForceEnd = 0, AddTime = 1 };
enum class CommandState : int { Pending = 0, Delivered = 1 };

// "force-end", "add-time", else "unknown".
QString commandTypeText(CommandType type);

struct CommandSlot {
    QString commandId;     // random UUID, 36 characters, lower-case, no braces
    QString serviceId;
    QString studentCode;
    QString token;         // digest of the token the command is meant for
    CommandType type = CommandType::ForceEnd;
    QJsonObject params;    // {"seconds": n} for add-time, {} for force-end
    int32_t addedSeconds = 0;
    CommandState state = CommandState::Pending;
    int64_t createdAt = 0;
    int64_t deliveredAt = 0;
    bool serverExecuted = false;
};

class CommandService : public QObject {
public:
    static CommandService& instance();

    // Carries the command out and stores its slot; the command id, or empty with `error` (may be
    // null) set to "service busy", "mivo.service.finishing", "no teacher logged in", "invalid
    // seconds", "add time failed" or "submit failed".
    QString issue(CommandType type, const QString& serviceId, const QString& studentCode, const QJsonObject& params,
                  QString* error);
    // The pending command object {"commandId", "type", "params"} for the holder of `token` (it is
    // then Delivered), or {}.
    QJsonObject pollFor(const QString& serviceId, const QString& studentCode, const QString& token);
    // True when the acknowledgement matched the student's slot; `wasAddTime` (may be null) tells
    // whether that slot was an add-time.
    bool ack(const QString& serviceId, const QString& studentCode, const QString& commandId, bool result,
             const QString& errMsg, bool* wasAddTime);
    // The student's slot is an add-time not yet acknowledged.
    bool hasUnackedAddTime(const QString& serviceId, const QString& studentCode) const;
    // {"commandId", "type", "state", "addedSeconds", "serverExecuted"}, or {} without a slot.
    QJsonObject commandListJson(const QString& serviceId, const QString& studentCode) const;
    // After the student logged in again: a force-end slot goes, an add-time slot is meant for the
    // new token and pending again.
    void rebindStudentToken(const QString& serviceId, const QString& studentCode, const QString& newToken);
    // After the service was activated: each slot of the service checked against the student's
    // token in the database (gone: slot dropped; changed: rebound; a delivered add-time: pending).
    void reconcileService(const QString& serviceId);
    void dropSlot(const QString& serviceId, const QString& studentCode);
    void dropService(const QString& serviceId);
    void clearAll();

    // A copy of the student's slot; false without one.
    bool slotOf(const QString& serviceId, const QString& studentCode, CommandSlot* out) const;

    CommandService(const CommandService&) = delete;
    CommandService& operator=(const CommandService&) = delete;

private:
    CommandService() = default;
    static QString keyOf(const QString& serviceId, const QString& studentCode);

    mutable QMutex mutex_;
    QHash<QString, CommandSlot> slots_;
};

} // namespace cv_mivo

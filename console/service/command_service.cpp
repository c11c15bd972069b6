#include "console/service/command_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"

#include <QDateTime>
#include <QList>
#include <QMutexLocker>
#include <QUuid>

namespace cv_mivo {

namespace {

int64_t nowSecs() { return QDateTime::currentSecsSinceEpoch(); }

QString setError(QString* error, const char* text) {
    if (error)
        *error = QLatin1String(text);
    return QString();
}

} // namespace

QString commandTypeText(CommandType type) {
    switch (type) {
    case CommandType::ForceEnd: return QStringLiteral("force-end");
    case CommandType::AddTime: return QStringLiteral("add-time");
    }
    return QStringLiteral("unknown");
}

CommandService& CommandService::instance() {
    static CommandService s;
    return s;
}

QString CommandService::keyOf(const QString& serviceId, const QString& studentCode) {
    return serviceId + QLatin1Char('|') + studentCode;
}

QString CommandService::issue(CommandType type, const QString& serviceId, const QString& studentCode,
                              const QJsonObject& params, QString* error) {
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "CommandService::issue: service not running/busy, serviceId=" + serviceId
                     << " studentCode=" + studentCode;
        return setError(error, "service busy");
    }
    if (ExamService::instance().isFinishing(serviceId)) {
        CVLOGQT_WARN << "CommandService::issue: rejected, service is finishing, serviceId=" + serviceId;
        return setError(error, "mivo.service.finishing");
    }
    const QString teacher = AuthService::instance().currentTeacher();
    if (teacher.isEmpty()) {
        CVLOGQT_ERROR << "CommandService::issue: no teacher logged in, type=" + commandTypeText(type)
                      << " studentCode=" + studentCode;
        return setError(error, "no teacher logged in");
    }
    int seconds = 0;
    if (type == CommandType::AddTime) {
        seconds = params.value(QStringLiteral("seconds")).toInt(0);
        if (seconds < 1) {
            CVLOGQT_ERROR << "CommandService::issue: invalid seconds, studentCode=" + studentCode
                          << " seconds=" + QString::number(seconds);
            return setError(error, "invalid seconds");
        }
    }

    StudentStateDao states(teacher, serviceId);
    CommandSlot slot;
    slot.commandId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    slot.serviceId = serviceId;
    slot.studentCode = studentCode;
    slot.token = states.tokenOf(studentCode);   // the stored digest
    slot.type = type;
    slot.params = params;
    slot.state = CommandState::Pending;
    slot.createdAt = nowSecs();
    const QString key = keyOf(serviceId, studentCode);

    if (type == CommandType::AddTime) {
        slot.addedSeconds = seconds;
        {
            QMutexLocker lock(&mutex_);
            slots_.insert(key, slot);
        }
        if (!states.addRemaining(studentCode, seconds)) {
            CVLOGQT_ERROR << "CommandService::issue: addRemaining failed, studentCode=" + studentCode;
            QMutexLocker lock(&mutex_);
            const auto it = slots_.constFind(key);
            if (it != slots_.constEnd() && it->commandId == slot.commandId)
                slots_.erase(it);
            return setError(error, "add time failed");
        }
        QMutexLocker lock(&mutex_);
        auto it = slots_.find(key);
        if (it != slots_.end() && it->commandId == slot.commandId)
            it->serverExecuted = true;
    } else {
        if (!ExamService::instance().submitPaper(teacher, serviceId, studentCode)) {
            CVLOGQT_ERROR << "CommandService::issue: submitPaper failed, studentCode=" + studentCode;
            return setError(error, "submit failed");
        }
        slot.serverExecuted = true;
        QMutexLocker lock(&mutex_);
        slots_.insert(key, slot);
    }
    CVLOGQT_INFO << "CommandService::issue: ok, type=" + commandTypeText(type) << " serviceId=" + serviceId
                 << " studentCode=" + studentCode << " commandId=" + slot.commandId;
    return slot.commandId;
}

QJsonObject CommandService::pollFor(const QString& serviceId, const QString& studentCode, const QString& token) {
    QMutexLocker lock(&mutex_);
    auto it = slots_.find(keyOf(serviceId, studentCode));
    if (it == slots_.end() || it->state != CommandState::Pending || !it->serverExecuted ||
        !studentTokenMatches(token, it->token))
        return QJsonObject();
    it->state = CommandState::Delivered;
    it->deliveredAt = nowSecs();
    CVLOGQT_INFO << "CommandService::pollFor: delivered, type=" + commandTypeText(it->type)
                 << " studentCode=" + studentCode << " commandId=" + it->commandId;
    return QJsonObject{{QStringLiteral("commandId"), it->commandId},
                       {QStringLiteral("type"), commandTypeText(it->type)},
                       {QStringLiteral("params"), it->params}};
}

bool CommandService::ack(const QString& serviceId, const QString& studentCode, const QString& commandId, bool result,
                         const QString& errMsg, bool* wasAddTime) {
    if (wasAddTime)
        *wasAddTime = false;
    QMutexLocker lock(&mutex_);
    auto it = slots_.find(keyOf(serviceId, studentCode));
    if (it == slots_.end()) {
        CVLOGQT_WARN << "CommandService::ack: slot not found, serviceId=" + serviceId << " studentCode=" + studentCode
                     << " commandId=" + commandId;
        return false;
    }
    if (it->commandId != commandId) {
        CVLOGQT_WARN << "CommandService::ack: commandId mismatch (superseded), serviceId=" + serviceId
                     << " studentCode=" + studentCode << " commandId=" + commandId
                     << " slotCommandId=" + it->commandId;
        return false;
    }
    const bool addTime = it->type == CommandType::AddTime;
    if (wasAddTime)
        *wasAddTime = addTime;
    if (result) {
        CVLOGQT_INFO << "CommandService::ack: ok, commandId=" + commandId << " type=" + commandTypeText(it->type)
                     << " studentCode=" + studentCode;
        slots_.erase(it);
    } else if (addTime) {
        it->state = CommandState::Pending;
        CVLOGQT_WARN << "CommandService::ack: add-time failed, slot retained Pending, commandId=" + commandId
                     << " studentCode=" + studentCode << " errMsg=" + errMsg;
    } else {
        slots_.erase(it);
        CVLOGQT_WARN << "CommandService::ack: force-end failed, slot cleared, commandId=" + commandId
                     << " studentCode=" + studentCode << " errMsg=" + errMsg << " state=" << 3;
    }
    return true;
}

bool CommandService::hasUnackedAddTime(const QString& serviceId, const QString& studentCode) const {
    QMutexLocker lock(&mutex_);
    const auto it = slots_.constFind(keyOf(serviceId, studentCode));
    return it != slots_.constEnd() && it->type == CommandType::AddTime;   // Pending or Delivered
}

QJsonObject CommandService::commandListJson(const QString& serviceId, const QString& studentCode) const {
    QMutexLocker lock(&mutex_);
    const auto it = slots_.constFind(keyOf(serviceId, studentCode));
    if (it == slots_.constEnd())
        return QJsonObject();
    return QJsonObject{{QStringLiteral("commandId"), it->commandId},
                       {QStringLiteral("type"), commandTypeText(it->type)},
                       {QStringLiteral("state"), static_cast<int>(it->state)},
                       {QStringLiteral("addedSeconds"), it->addedSeconds},
                       {QStringLiteral("serverExecuted"), it->serverExecuted}};
}

void CommandService::rebindStudentToken(const QString& serviceId, const QString& studentCode,
                                        const QString& newToken) {
    QMutexLocker lock(&mutex_);
    auto it = slots_.find(keyOf(serviceId, studentCode));
    if (it == slots_.end())
        return;
    if (it->type == CommandType::ForceEnd) {
        slots_.erase(it);
        CVLOGQT_INFO << "CommandService::rebindStudentToken: force-end slot dropped on relogin,"
                     << " serviceId=" + serviceId << " studentCode=" + studentCode;
        return;
    }
    it->token = studentTokenDigest(newToken);
    it->state = CommandState::Pending;
    CVLOGQT_INFO << "CommandService::rebindStudentToken: add-time rebound, serviceId=" + serviceId
                 << " studentCode=" + studentCode << " commandId=" + it->commandId;
}

void CommandService::reconcileService(const QString& serviceId) {
    const QString teacher = AuthService::instance().currentTeacher();
    if (teacher.isEmpty()) {
        CVLOGQT_WARN << "CommandService::reconcileService: no teacher logged in, no-op, serviceId=" + serviceId;
        return;
    }
    struct Copy {
        QString key;
        QString commandId;
        QString studentCode;
        QString token;
        CommandType type;
        CommandState state;
    };
    QList<Copy> copies;
    const QString prefix = serviceId + QLatin1Char('|');
    {
        QMutexLocker lock(&mutex_);
        for (auto it = slots_.constBegin(); it != slots_.constEnd(); ++it)
            if (it.key().startsWith(prefix))
                copies.append({it.key(), it->commandId, it->studentCode, it->token, it->type, it->state});
    }
    if (copies.isEmpty())
        return;

    int dropped = 0, rebound = 0, requeued = 0;
    StudentStateDao states(teacher, serviceId);
    for (const Copy& c : copies) {
        const QString dbToken = states.tokenOf(c.studentCode);
        const bool readFailed = states.failed();
        const QString ids = QStringLiteral(" serviceId=") + serviceId + QStringLiteral(" studentCode=") +
                            c.studentCode + QStringLiteral(" commandId=") + c.commandId;
        QMutexLocker lock(&mutex_);
        auto it = slots_.find(c.key);
        if (it == slots_.end() || it->commandId != c.commandId)
            continue;
        if (readFailed) {
            CVLOGQT_WARN << "CommandService::reconcileService: token read failed, slot kept," + ids;
        } else if (dbToken.isEmpty()) {
            slots_.erase(it);
            ++dropped;
            CVLOGQT_WARN << "CommandService::reconcileService: empty db token, slot dropped," + ids;
        } else if (dbToken != it->token) {
            it->token = dbToken;
            it->state = CommandState::Pending;
            ++rebound;
            CVLOGQT_INFO << "CommandService::reconcileService: relogin rebind, slot kept," + ids;
        } else if (it->type == CommandType::AddTime && it->state == CommandState::Delivered) {
            it->state = CommandState::Pending;
            ++requeued;
            CVLOGQT_INFO << "CommandService::reconcileService: delivered add-time requeued," + ids;
        }
    }
    CVLOGQT_INFO << "CommandService::reconcileService: done, serviceId=" + serviceId
                 << " scanned=" + QString::number(copies.size()) << " dropped=" + QString::number(dropped)
                 << " rebound=" + QString::number(rebound) << " requeued=" + QString::number(requeued);
}

void CommandService::dropSlot(const QString& serviceId, const QString& studentCode) {
    QMutexLocker lock(&mutex_);
    slots_.remove(keyOf(serviceId, studentCode));
}

void CommandService::dropService(const QString& serviceId) {
    const QString prefix = serviceId + QLatin1Char('|');
    QMutexLocker lock(&mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it.key().startsWith(prefix))
            it = slots_.erase(it);
        else
            ++it;
    }
}

void CommandService::clearAll() {
    QMutexLocker lock(&mutex_);
    slots_.clear();
}

bool CommandService::slotOf(const QString& serviceId, const QString& studentCode, CommandSlot* out) const {
    QMutexLocker lock(&mutex_);
    const auto it = slots_.constFind(keyOf(serviceId, studentCode));
    if (it == slots_.constEnd())
        return false;
    if (out)
        *out = *it;
    return true;
}

} // namespace cv_mivo

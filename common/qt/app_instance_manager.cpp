#include "common/qt/app_instance_manager.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/local_socket_path.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cstdio>

namespace cv_common_qt {

namespace {

constexpr int kConnectWaitMs = 120;
constexpr int kWriteWaitMs = 120;
constexpr int kReplyWindowMs = 300;
constexpr int kReadPollMs = 50;
constexpr int kLingerAfterSendMs = 150;
constexpr int kReprobeDelaysMs[] = {50, 100, 150};

const QByteArray kIdentityTag("corvelware-exclusion");
constexpr int kMaxLoggedBytes = 64;

QByteArray ownAppUtf8() { return QCoreApplication::applicationName().toUtf8(); }

} // namespace

AppInstanceManager::AppInstanceManager(const QString& appName, const QString& suiteKey, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), appName_(appName), suiteKey_(suiteKey), serverName_(appName) {
    connect(server_, &QLocalServer::newConnection, this, &AppInstanceManager::onNewConnection);
}

AppInstanceManager::~AppInstanceManager() {
    if (server_->isListening()) server_->close();   // also removes the socket file
    acquired_ = false;
}

AppInstanceManager::AcquireResult AppInstanceManager::acquire() {
    if (acquired_) return {Acquired, message_, peerPid_};

    const bool allowConcurrent = qEnvironmentVariableIsSet("CV_ALLOW_CONCURRENT_APPS");
    if (allowConcurrent && !suiteKey_.isEmpty()) {
        CVLOGQT_WARN << "AppInstanceManager:" << "CV_ALLOW_CONCURRENT_APPS"
                     << "is set — cross-app exclusion disabled (single-instance still enforced)";
    }
    crossAppExclusion_ = !suiteKey_.isEmpty() && !allowConcurrent;
    serverName_ = crossAppExclusion_ ? suiteKey_ : appName_;

    QString pathError;
    if (!localSocketPath(serverName_, &serverPath_, &pathError)) return finishWithError(pathError);

    PeerProbe probe = probePeer();
    if (probe.connected) return finishWithPeer(probe);

    // Binding the name and listening on it are two steps; a newcomer that probes in between is
    // refused and could take the file for a stale one. The name lock keeps the remover below out
    // until this one listens (a loaded machine can leave a long gap between the two).
    {
        LocalSocketNameLock nameLock(serverPath_);
        if (listenOnName()) return finishListening();
    }
    if (server_->serverError() != QAbstractSocket::AddressInUseError) return finishWithError(server_->errorString());

    // The name is taken but nobody answered: the owner may just be starting up.
    for (int delayMs : kReprobeDelaysMs) {
        QThread::msleep(static_cast<unsigned long>(delayMs));
        probe = probePeer();
        if (probe.connected) return finishWithPeer(probe);
    }

    // Still nobody: the socket file was left behind by a program that ended without closing it.
    // Whoever holds the name lock checks once more, then removes the file and listens; a second
    // newcomer waiting for the lock then finds the new owner instead of removing its socket.
    LocalSocketNameLock nameLock(serverPath_);
    probe = probePeer();
    if (probe.connected) return finishWithPeer(probe);
    QLocalServer::removeServer(serverPath_);
    if (listenOnName()) return finishListening();
    return finishWithError(server_->errorString());
}

bool AppInstanceManager::listenOnName() {
    if (!server_->listen(serverPath_)) return false;
    restrictSocketToOwner(serverPath_);
    return true;
}

AppInstanceManager::AcquireResult AppInstanceManager::finishWithPeer(const PeerProbe& probe) {
    const AcquireResult r = notifyPeer(probe);
    status_ = r.status;
    message_ = r.message;
    peerPid_ = r.peerPid;
    return r;
}

AppInstanceManager::AcquireResult AppInstanceManager::finishListening() {
    acquired_ = true;
    status_ = Acquired;
    message_.clear();
    peerPid_ = 0;
    return {Acquired, QString(), 0};
}

AppInstanceManager::AcquireResult AppInstanceManager::finishWithError(const QString& errorText) {
    CVLOGQT_ERROR << "AppInstanceManager: listen '" << serverName_ << "' failed:" << errorText;
    std::fprintf(stderr, "[AppInstanceManager] listen '%s' failed: %s\n", serverName_.toLocal8Bit().constData(),
                 errorText.toLocal8Bit().constData());
    std::fflush(stderr);
    status_ = Error;
    message_.clear();
    peerPid_ = 0;
    return {Error, QString(), 0};
}

AppInstanceManager::PeerProbe AppInstanceManager::probePeer() {
    PeerProbe result;
    QLocalSocket socket;
    socket.connectToServer(serverPath_, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kConnectWaitMs)) return result;
    result.connected = true;

    socket.write("WHO\n");
    socket.flush();
    socket.waitForBytesWritten(kWriteWaitMs);

    // True once a whole line of the socket identified the owner.
    const auto identifiedByALine = [&socket, &result] {
        while (socket.canReadLine()) {
            const QList<QByteArray> parts = socket.readLine().trimmed().split(' ');
            if (parts.size() >= 4 && parts.at(0) == kIdentityTag) {
                bool ok = false;
                const qint64 pid = parts.at(3).toLongLong(&ok, 10);
                result.identified = true;
                result.peerApp = QString::fromUtf8(parts.at(2));
                result.peerPid = ok ? pid : 0;
                return true;
            }
        }
        return false;
    };
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kReplyWindowMs) {
        if (identifiedByALine()) return result;
        if (!socket.waitForReadyRead(kReadPollMs) && socket.state() != QLocalSocket::ConnectedState &&
            !socket.canReadLine()) {
            break;
        }
    }
    // A whole reply line that arrived as the window closed (a loaded machine) still counts.
    if (identifiedByALine()) return result;

    const QByteArray rest = socket.readAll().trimmed();
    if (!rest.isEmpty()) {
        CVLOGQT_WARN << "AppInstanceManager: unexpected reply from" << serverName_
                     << QString::fromUtf8(rest.left(kMaxLoggedBytes));
    }
    return result;
}

AppInstanceManager::AcquireResult AppInstanceManager::notifyPeer(const PeerProbe& probe) {
    AcquireResult r{Error, probe.peerApp, probe.peerPid};
    const QByteArray own = ownAppUtf8();
    if (probe.identified && !probe.peerApp.isEmpty() && probe.peerApp.toUtf8() == own) {
        sendToPeer("ACTIVATE\n");
        r.status = ActivatedRunning;
    } else if (probe.identified && !probe.peerApp.isEmpty()) {
        sendToPeer("BLOCKED " + own + "\n");
        r.status = Blocked;
    } else {
        // The owner did not say who it is: count it as a running program of the suite.
        r.status = crossAppExclusion_ ? Blocked : ActivatedRunning;
    }
    return r;
}

void AppInstanceManager::sendToPeer(const QByteArray& line) {
    QLocalSocket socket;
    socket.connectToServer(serverPath_, QIODevice::ReadWrite);
    if (socket.waitForConnected(kConnectWaitMs)) {
        socket.write(line);
        socket.flush();
        socket.waitForBytesWritten(kWriteWaitMs);
        QThread::msleep(kLingerAfterSendMs);   // let the listener read it before we hang up
    }
    socket.abort();
}

void AppInstanceManager::onNewConnection() {
    while (server_->hasPendingConnections()) {
        QLocalSocket* socket = server_->nextPendingConnection();
        if (!socket) break;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kReplyWindowMs) {
            while (socket->canReadLine()) handleRequest(socket, socket->readLine().trimmed());
            if (!socket->waitForReadyRead(kReadPollMs) && socket->state() != QLocalSocket::ConnectedState &&
                !socket->canReadLine()) {
                break;
            }
        }
        while (socket->canReadLine()) handleRequest(socket, socket->readLine().trimmed());
        const QByteArray rest = socket->readAll().trimmed();
        if (!rest.isEmpty()) handleRequest(socket, rest);   // a last request without its line feed
        socket->disconnectFromServer();
        socket->deleteLater();
    }
}

void AppInstanceManager::handleRequest(QLocalSocket* socket, const QByteArray& line) {
    if (line.isEmpty()) return;
    if (line == "WHO") {
        const QByteArray reply = kIdentityTag + " 1 " + ownAppUtf8() + " " +
                                 QByteArray::number(QCoreApplication::applicationPid()) + "\n";
        socket->write(reply);
        socket->flush();
        socket->waitForBytesWritten(kWriteWaitMs);
    } else if (line.startsWith("ACTIVATE")) {
        CVLOGQT_INFO << "AppInstanceManager: received ACTIVATE, emitting activationRequested";
        emit activationRequested();
    } else if (line.startsWith("BLOCKED")) {
        CVLOGQT_INFO << "AppInstanceManager: a peer app was blocked from starting:" << QString::fromUtf8(line);
    } else {
        CVLOGQT_WARN << "AppInstanceManager: unknown request" << QString::fromUtf8(line.left(kMaxLoggedBytes));
    }
}

} // namespace cv_common_qt

// AppInstanceManager: one running copy per program, and one program of the suite at a time.
//
// The first program of the suite listens on a local socket named after the suite key and answers
// a one-line text protocol ("WHO" -> "corvelware-exclusion 1 <app> <pid>"); a program that starts
// later asks who owns the name and then sends "ACTIVATE" (same program: come to the front) or
// "BLOCKED <own app>" (another program of the suite), and does not start. With the environment
// variable CV_ALLOW_CONCURRENT_APPS set (or an empty suite key) each program listens on its own
// application name instead, so only a second copy of the same program is refused.
//
//   cv_common_qt::AppInstanceManager mgr(QStringLiteral("cv_mivo"),
//                                        QStringLiteral("corvelware-teacher-suite"));
//   const auto r = mgr.acquire();   // r.status: Acquired, ActivatedRunning, Blocked, Error
//
// Program ids on the wire are the Qt application name of each process. Everything runs on the
// thread that owns the manager (the GUI thread); acquire() blocks for up to about a second.
// On Linux the socket files live in a per-user folder (see local_socket_path.h); a socket file
// that no live process answers is removed and the name taken again.
#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

class QLocalServer;
class QLocalSocket;

namespace cv_common_qt {

class AppInstanceManager : public QObject {
    Q_OBJECT
public:
    enum Status : int {
        Acquired = 0,          // this process holds the name now
        ActivatedRunning = 1,  // the same program runs and was asked to come forward
        Blocked = 2,           // another program of the suite runs
        Error = 3              // listening failed
    };

    struct AcquireResult {
        int status = Error;
        QString message;   // the peer's program id when one answered
        qint64 peerPid = 0;
    };

    AppInstanceManager(const QString& appName, const QString& suiteKey, QObject* parent = nullptr);
    ~AppInstanceManager() override;

    // Takes the name or reports who holds it. After a success, returns the stored result
    // without probing again; a failed acquire may be repeated.
    AcquireResult acquire();

signals:
    // A second copy of this program asked this one to come to the front.
    void activationRequested();

private slots:
    void onNewConnection();

private:
    struct PeerProbe {
        bool connected = false;
        bool identified = false;
        QString peerApp;
        qint64 peerPid = 0;
    };

    PeerProbe probePeer();
    AcquireResult notifyPeer(const PeerProbe& probe);
    void sendToPeer(const QByteArray& line);
    void handleRequest(QLocalSocket* socket, const QByteArray& line);

    AcquireResult finishWithPeer(const PeerProbe& probe);
    AcquireResult finishListening();
    AcquireResult finishWithError(const QString& errorText);
    bool listenOnName();

    QLocalServer* server_;
    QString appName_;
    QString suiteKey_;
    QString serverName_;
    bool crossAppExclusion_ = false;
    bool acquired_ = false;
    int status_ = Error;
    QString message_;
    qint64 peerPid_ = 0;
    QString serverPath_;   // where serverName_ lives on this machine
};

} // namespace cv_common_qt

// KeepaliveService: keeps the logged-in teacher's central-platform session alive.
//
// A thin owner of a KeepaliveTicker: at a jittered interval it asks the platform whether the
// session is still valid (ServerApiClient::isSessionValid, 3000 ms per attempt), which keeps it
// alive, and logs a warning when it is not. The target is the platform session id of the
// logged-in teacher, handed in as a provider by the start-up step that creates the service (the
// authentication store lives above this library); without a teacher nothing is sent.
//
// The service and its timer live on the creating thread (the GUI thread); the probes run on the
// ticker's own pool. Nothing is cleared and nobody is logged out here.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace cv_common_qt {
class KeepaliveTicker;
}

namespace cv_mivo {

class KeepaliveService : public QObject {
    Q_OBJECT
public:
    // The platform session id of the logged-in teacher; empty when nobody is logged in.
    using SessionIdProvider = std::function<QString()>;

    static constexpr int kProbeTimeoutMs = 3000;

    explicit KeepaliveService(SessionIdProvider provider, QObject* parent = nullptr);
    // Stops the ticker, waiting up to 2000 ms for a probe in progress.
    ~KeepaliveService() override;

    // An interval <= 0 means 540 s; a negative jitter means 0.
    void configure(int intervalSec, int jitterSec);
    // The first cycle runs at once.
    void start();
    void stop(int waitMs);

    cv_common_qt::KeepaliveTicker* ticker() const { return ticker_; }

signals:
    void probed(int count, int failed);

private slots:
    void onProbed(int count, int failed);

private:
    cv_common_qt::KeepaliveTicker* ticker_;
};

} // namespace cv_mivo

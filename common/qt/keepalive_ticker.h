// KeepaliveTicker: runs a probe over a list of targets at a jittered interval, off the thread
// that owns it, and reports how many targets were probed and how many failed.
//
//   auto* ticker = new cv_common_qt::KeepaliveTicker(this);
//   ticker->setTargetsProvider([] { return sessionIds(); });
//   ticker->setProbe([](const QString& id) { return ping(id); });   // runs on the ticker's pool
//   ticker->setInterval(540, 20);
//   connect(ticker, &KeepaliveTicker::probed, this, &Me::onProbed);
//   ticker->start();    // a pass at once, then one every 540..560 s after the previous one ended
//
// The ticker, its timer and its signal live on the owner's thread (which needs an event loop);
// the probe calls run one pass at a time on a pool of one thread. The ticker knows nothing of
// what a target is.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>

class QThreadPool;
class QTimer;

namespace cv_common_qt {

class KeepaliveTicker : public QObject {
    Q_OBJECT
public:
    using Probe = std::function<bool(const QString& target)>;   // true: the target is alive
    using TargetsProvider = std::function<QStringList()>;
    using RandomSource = std::function<quint32()>;               // uniform 32-bit values

    static constexpr int kDefaultIntervalSec = 540;
    static constexpr int kDefaultJitterSec = 20;
    static constexpr int kDefaultWaitMs = 2000;

    explicit KeepaliveTicker(QObject* parent = nullptr);
    // Stops and waits up to 2000 ms for a pass in progress; a pass that takes longer finishes on
    // its own and its result is dropped.
    ~KeepaliveTicker() override;

    // An interval <= 0 becomes 540 s; a jitter < 0 becomes 0.
    void setInterval(int intervalSec, int jitterSec);
    void setTargetsProvider(TargetsProvider provider);
    void setProbe(Probe probe);

    // Starts the ticker with a pass at once; does nothing while running.
    void start();
    // Stops the ticker: nothing more is scheduled, and a pass in progress is waited for up to
    // `waitMs` (2000 ms when <= 0). A pass that ends later is still signalled.
    void stop(int waitMs = 0);

    int intervalSec() const { return intervalSec_; }
    int jitterSec() const { return jitterSec_; }
    bool isRunning() const { return running_; }
    bool isBusy() const { return busy_; }
    int lastCount() const { return lastCount_; }
    int lastFailed() const { return lastFailed_; }
    // The delay of the next pass in ms, -1 when none is scheduled.
    int scheduledDelayMs() const;

    // Replaces the source of the jitter (tests); an empty function restores the process-wide
    // generator.
    void setRandomSource(RandomSource source);

signals:
    void probed(int count, int failed);

private slots:
    void tick();
    void onProbeFinished(int count, int failed);

private:
    void scheduleNext();

    struct Link;   // the pool's way back to the ticker; cut when the ticker goes away

    QTimer* timer_;
    QThreadPool* pool_;
    std::shared_ptr<Link> link_;
    Probe probe_;
    TargetsProvider provider_;
    RandomSource random_;
    int intervalSec_ = kDefaultIntervalSec;
    int jitterSec_ = kDefaultJitterSec;
    bool running_ = false;
    bool busy_ = false;
    int lastCount_ = 0;
    int lastFailed_ = 0;
};

} // namespace cv_common_qt

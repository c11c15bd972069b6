#include "common/qt/keepalive_ticker.h"

#include <QMetaObject>
#include <QRandomGenerator64>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>

#include <limits>
#include <mutex>

namespace cv_common_qt {

// The way back from the pool to the ticker: the ticker cuts it before it goes away, and a pass
// reports through it only while it holds, under the same lock.
struct KeepaliveTicker::Link {
    std::mutex mu;
    KeepaliveTicker* ticker = nullptr;
};

namespace {

// One pass over the targets on the pool's thread; the pool deletes it after it ran.
class ProbeRunnable : public QRunnable {
public:
    using Report = std::function<void(int count, int failed)>;

    ProbeRunnable(Report report, KeepaliveTicker::Probe probe, QStringList targets)
        : report_(std::move(report)), probe_(std::move(probe)), targets_(std::move(targets)) {}

    void run() override {
        int failed = 0;
        for (const QString& target : targets_) {
            bool alive = false;
            try {
                alive = probe_(target);
            } catch (...) {
                alive = false;   // a throwing probe counts as a failure; the pass goes on
            }
            if (!alive) ++failed;
        }
        report_(static_cast<int>(targets_.size()), failed);
    }

private:
    Report report_;
    KeepaliveTicker::Probe probe_;
    QStringList targets_;
};

quint32 processRandom() {
    return QRandomGenerator64::global()->QRandomGenerator::generate();
}

} // namespace

KeepaliveTicker::KeepaliveTicker(QObject* parent)
    : QObject(parent), timer_(new QTimer(this)), pool_(new QThreadPool(this)), link_(std::make_shared<Link>()) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &KeepaliveTicker::tick);
    pool_->setMaxThreadCount(1);
    link_->ticker = this;
}

KeepaliveTicker::~KeepaliveTicker() {
    running_ = false;
    timer_->stop();
    {
        std::lock_guard<std::mutex> lock(link_->mu);
        link_->ticker = nullptr;
    }
    if (!pool_->waitForDone(kDefaultWaitMs)) {
        // A pass still hangs in its probe: let the pool finish it on its own instead of blocking
        // here until it does (deleting the pool waits without limit). Its result is dropped.
        pool_->setParent(nullptr);
        pool_ = nullptr;
    }
}

void KeepaliveTicker::setInterval(int intervalSec, int jitterSec) {
    intervalSec_ = intervalSec <= 0 ? kDefaultIntervalSec : intervalSec;
    jitterSec_ = jitterSec < 0 ? 0 : jitterSec;
}

void KeepaliveTicker::setTargetsProvider(TargetsProvider provider) { provider_ = std::move(provider); }

void KeepaliveTicker::setProbe(Probe probe) { probe_ = std::move(probe); }

void KeepaliveTicker::setRandomSource(RandomSource source) { random_ = std::move(source); }

void KeepaliveTicker::start() {
    if (running_) return;
    running_ = true;
    tick();
}

void KeepaliveTicker::stop(int waitMs) {
    running_ = false;
    timer_->stop();
    pool_->waitForDone(waitMs > 0 ? waitMs : kDefaultWaitMs);
}

int KeepaliveTicker::scheduledDelayMs() const {
    return timer_->isActive() ? timer_->interval() : -1;
}

void KeepaliveTicker::tick() {
    timer_->stop();
    if (!running_ || busy_) return;   // a pass in progress schedules the next one when it ends

    QStringList targets;
    if (provider_) {
        const QStringList offered = provider_();
        for (const QString& t : offered) {
            // Blankness is judged on the trimmed text; the untrimmed one is kept, once.
            if (t.trimmed().isEmpty() || targets.contains(t)) continue;
            targets << t;
        }
    }
    if (targets.isEmpty() || !probe_) {
        scheduleNext();
        return;
    }

    busy_ = true;
    const std::shared_ptr<Link> link = link_;
    auto report = [link](int count, int failed) {
        std::lock_guard<std::mutex> lock(link->mu);
        if (link->ticker)
            QMetaObject::invokeMethod(link->ticker, "onProbeFinished", Qt::QueuedConnection, Q_ARG(int, count),
                                      Q_ARG(int, failed));
    };
    pool_->start(new ProbeRunnable(std::move(report), probe_, targets));
}

void KeepaliveTicker::onProbeFinished(int count, int failed) {
    busy_ = false;
    lastCount_ = count;
    lastFailed_ = failed;
    emit probed(count, failed);
    scheduleNext();
}

void KeepaliveTicker::scheduleNext() {
    if (!running_) return;
    qint64 jitter = 0;
    if (jitterSec_ > 0) {
        const quint32 r = random_ ? random_() : processRandom();
        jitter = static_cast<qint64>((static_cast<quint64>(jitterSec_) + 1) * r >> 32);
    }
    const qint64 ms = (static_cast<qint64>(intervalSec_) + jitter) * 1000;
    timer_->start(static_cast<int>(qMin<qint64>(ms, std::numeric_limits<int>::max())));
}

} // namespace cv_common_qt

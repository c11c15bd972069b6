#include "console/controller/agent_mac_check.h"

#include "common/agent_mac.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "console/db/student_state_dao.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <set>

namespace cv_mivo {

namespace {

// The counters a token's calls were accepted with, the highest kWindow of them: the agent signs
// calls on several threads and connections at once, so they may arrive in any order; one below
// all of these, or one among them, is refused.
constexpr size_t kWindow = 64;

struct Counters {
    QMutex mu;
    QHash<QString, std::set<quint64>> taken;   // by the token's digest
};

Counters& counters() {
    static Counters* c = new Counters;
    return *c;
}

std::string text(const QString& s) { return s.toStdString(); }

} // namespace

AgentMac checkAgentMac(const cv_httpsvr::HttpRequest& request, const QString& token, const char* route) {
    namespace mac = cv_common::agent_mac;
    const QString counterText = request.header(QLatin1String(mac::kCounterHeader));
    const QString given = request.header(QLatin1String(mac::kMacHeader));
    if (counterText.isEmpty() && given.isEmpty()) return AgentMac::Absent;

    uint64_t counter = 0;
    if (!mac::parseCounter(text(counterText), &counter)) {
        CVLOGQT_WARN << QLatin1String(route) + QStringLiteral(": agent MAC refused, bad counter");
        return AgentMac::Invalid;
    }
    const std::string expected =
        mac::macHex(cv_common::KeyStore::instance().agentMacKey(), text(request.method), text(request.target),
                    text(request.bodyDigestHex()), text(token), counter);
    if (expected.empty() || !mac::sameMac(expected, text(given.toLower()))) {
        CVLOGQT_WARN << QLatin1String(route) +
                            QStringLiteral(": agent MAC does not match; the agent's and the console's keys "
                                           "(agent_mac_key of key_store.json) may differ");
        return AgentMac::Invalid;
    }
    const QString key = studentTokenDigest(token);
    Counters& c = counters();
    QMutexLocker lock(&c.mu);
    std::set<quint64>& taken = c.taken[key];
    const bool tooOld = taken.size() >= kWindow && counter < *taken.begin();
    if (tooOld || taken.count(counter) > 0) {
        CVLOGQT_WARN << QLatin1String(route) +
                            QStringLiteral(": agent MAC refused, counter %1 taken before or below the ones taken "
                                           "(from %2; a repeated request, or the agent's clock set back since its "
                                           "last start)")
                                .arg(counter)
                                .arg(taken.empty() ? 0 : *taken.begin());
        return AgentMac::Invalid;
    }
    taken.insert(counter);
    if (taken.size() > kWindow) taken.erase(taken.begin());
    return AgentMac::Valid;
}

void clearAgentMacCounters() {
    Counters& c = counters();
    QMutexLocker lock(&c.mu);
    c.taken.clear();
}

} // namespace cv_mivo

#include "console/controller/agent_mac_check.h"

#include "common/agent_mac.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "console/db/student_state_dao.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace cv_mivo {

namespace {

struct Counters {
    QMutex mu;
    QHash<QString, quint64> last;   // by the token's digest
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
    const auto it = c.last.constFind(key);
    if (it != c.last.constEnd() && counter <= it.value()) {
        CVLOGQT_WARN << QLatin1String(route) +
                            QStringLiteral(": agent MAC refused, counter %1 not above the last one %2 (a repeated "
                                           "request, or the agent's clock set back since its last start)")
                                .arg(counter)
                                .arg(it.value());
        return AgentMac::Invalid;
    }
    c.last.insert(key, counter);
    return AgentMac::Valid;
}

void clearAgentMacCounters() {
    Counters& c = counters();
    QMutexLocker lock(&c.mu);
    c.last.clear();
}

} // namespace cv_mivo

#include "console/app/config/server_config.h"

#include "common/qt/cv_log_qt.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkInterface>

#include <algorithm>

namespace cv_mivo {

namespace {

bool isVirtualInterface(const ServerConfig::Interface& itf) {
    return ServerConfig::isVirtualAdapterName(itf.name) || ServerConfig::isVirtualAdapterName(itf.humanName);
}

void appendUnique(QStringList& list, const QString& value) {
    if (!list.contains(value))
        list.append(value);
}

} // namespace

ServerConfig& ServerConfig::instance() {
    static ServerConfig cfg;
    return cfg;
}

void ServerConfig::setBaseUrl(const QString& url) {
    QString value = url.trimmed();
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    {
        QMutexLocker lock(&mu_);
        baseUrl_ = value;
    }
    CVLOGQT_INFO << "ServerConfig::setBaseUrl:" << value;
}

QString ServerConfig::baseUrl() const {
    QMutexLocker lock(&mu_);
    return baseUrl_;
}

bool ServerConfig::isConfigured() const {
    QMutexLocker lock(&mu_);
    return !baseUrl_.isEmpty();
}

bool ServerConfig::isVirtualAdapterName(const QString& name) {
    static const char* const kVirtualNames[] = {
        "vmnet", "vmware", "virtualbox", "vboxnet", "vethernet", "hyper-v", "docker", "br-", "virbr",
        "veth", "wsl", "tap", "tun", "utun", "tailscale", "wireguard", "loopback",
    };
    if (name.isEmpty())
        return false;
    const QString lower = name.toLower();
    for (const char* entry : kVirtualNames) {
        if (lower.contains(QLatin1String(entry)))
            return true;
    }
    return false;
}

QList<ServerConfig::Interface> ServerConfig::systemInterfaces() {
    QList<Interface> out;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& ni : all) {
        Interface itf;
        itf.name = ni.name();
        itf.humanName = ni.humanReadableName();
        itf.up = ni.flags().testFlag(QNetworkInterface::IsUp);
        itf.loopback = ni.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry& entry : ni.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                itf.ipv4.append(entry.ip().toString());
        }
        out.append(itf);
    }
    return out;
}

QStringList ServerConfig::lanIpv4List() { return lanIpv4List(systemInterfaces()); }

QString ServerConfig::primaryLanIpv4() { return primaryLanIpv4(systemInterfaces()); }

QStringList ServerConfig::lanIpv4List(const QList<Interface>& interfaces) {
    QStringList all;
    QStringList result;
    for (const Interface& itf : interfaces) {
        if (!itf.up || itf.loopback)
            continue;
        const bool isVirtual = isVirtualInterface(itf);
        for (const QString& ip : itf.ipv4) {
            if (QHostAddress(ip).isLoopback() || ip.startsWith(QLatin1String("127.")))
                continue;
            appendUnique(all, ip);
            if (!isVirtual)
                appendUnique(result, ip);
        }
    }
    if (result.isEmpty() && !all.isEmpty()) {
        CVLOGQT_WARN << "server_config: every IPv4 sits on a virtual interface, falling back to unfiltered list";
        result = all;
    }
    const QString primary = primaryLanIpv4(interfaces);
    if (!primary.isEmpty()) {
        result.removeAll(primary);
        result.prepend(primary);
    }
    return result;
}

QString ServerConfig::primaryLanIpv4(const QList<Interface>& interfaces) {
    struct Candidate {
        QString name;
        QString ip;
        bool isVirtual;
    };
    QList<Candidate> candidates;
    for (const Interface& itf : interfaces) {
        if (!itf.up || itf.loopback)
            continue;
        const bool isVirtual = isVirtualInterface(itf);
        for (const QString& ip : itf.ipv4) {
            if (!ip.startsWith(QLatin1String("127.")))
                candidates.append({itf.name, ip, isVirtual});
        }
    }
    if (candidates.isEmpty()) {
        CVLOGQT_WARN << "server_config: no usable IPv4 found";
        return QString();
    }
    QList<Candidate> preferred;
    for (const Candidate& c : candidates) {
        if (!c.isVirtual && !c.ip.startsWith(QLatin1String("169.254.")))
            preferred.append(c);
    }
    if (preferred.isEmpty())
        preferred = candidates;
    std::stable_sort(preferred.begin(), preferred.end(),
                     [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
    return preferred.first().ip;
}

} // namespace cv_mivo

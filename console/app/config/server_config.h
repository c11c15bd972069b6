// ServerConfig: the central platform's base URL for the whole console, and the teacher machine's
// IPv4 addresses on the lab network (all usable ones, and the one to recommend to students).
//
// The base URL is set by the console configuration and read from many threads; every access to it
// holds the mutex. The address functions read the machine's interfaces on every call.
#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace cv_mivo {

class ServerConfig {
public:
    // One network interface as the address functions see it.
    struct Interface {
        QString name;           // system name ("eth0", "wlp2s0")
        QString humanName;      // human-readable name (the same as name on Linux)
        bool up = false;
        bool loopback = false;
        QStringList ipv4;       // IPv4 address texts, in entry order
    };

    static ServerConfig& instance();

    // Trims, removes every trailing "/", stores and logs the result. An empty result unsets it.
    void setBaseUrl(const QString& url);
    QString baseUrl() const;
    bool isConfigured() const;

    // True when the lower-cased name holds one of the known virtual-adapter names.
    static bool isVirtualAdapterName(const QString& name);

    // Usable IPv4 addresses, the recommended one first.
    static QStringList lanIpv4List();
    // The address to recommend to students; empty when there is none.
    static QString primaryLanIpv4();

    // The same two over a given interface list (the machine's: systemInterfaces()).
    static QStringList lanIpv4List(const QList<Interface>& interfaces);
    static QString primaryLanIpv4(const QList<Interface>& interfaces);
    static QList<Interface> systemInterfaces();

    ServerConfig() = default;  // tests may build their own; the console uses instance()
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

private:
    mutable QMutex mu_;
    QString baseUrl_;
};

} // namespace cv_mivo

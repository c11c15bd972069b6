// Short conversions the Qt test programs share: strings between Qt and the standard library, JSON
// text to objects and back, the reply envelope's data and a program stopped at the end of a test.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <string>

namespace cv_test {

inline QString q(const std::string& text) { return QString::fromStdString(text); }
inline std::string s(const QString& text) { return text.toStdString(); }

// The object a JSON text holds (empty when it holds none).
inline QJsonObject obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
inline QJsonObject bodyOf(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }
inline QJsonObject bodyOf(const std::string& bytes) { return bodyOf(QByteArray::fromStdString(bytes)); }
inline std::string compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

// The "data" object of a reply envelope.
inline QJsonObject dataOf(const QJsonObject& reply) { return reply.value("data").toObject(); }

// Asks a program to end (SIGTERM), then kills it when it has not within `termMs`.
inline void stopProcess(QProcess& p, int termMs = 5000) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(termMs)) {
        p.kill();
        p.waitForFinished(2000);
    }
}

} // namespace cv_test

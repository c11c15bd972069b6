// Shared helpers of the statistics tests: fixture papers, JSON from text, rows as the submitted
// paper and roster queries deliver them.
#pragma once

#include <QByteArray>
#include "tests/support/qt_test_helpers.h"
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <string>

namespace statstest {

inline QString fixturePath(const QString& name) {
    return QStringLiteral(CV_SOURCE_DIR "/tests/console/stats/fixtures/") + name;
}

inline QByteArray readFixture(const QString& name) {
    QFile f(fixturePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

using cv_test::obj;

inline QJsonArray arr(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

using cv_test::compact;

inline std::string compact(const QJsonArray& a) {
    return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}

inline QVariantList paperRow(const QString& code, const QByteArray& paper) {
    return {code, paper};
}

inline QVariantList paperRow(const QString& code, const QJsonObject& paper) {
    return {code, QJsonDocument(paper).toJson(QJsonDocument::Compact)};
}

// A roster row; a negative examState stands for a student without a state row (NULLs).
inline QVariantList rosterRow(const QString& code, const QString& name, const QString& classId,
                              const QString& className, int sex, int examState, qint64 start, qint64 end) {
    if (examState < 0)
        return {code, name, classId, className, sex, QVariant(), QVariant(), QVariant()};
    return {code, name, classId, className, sex, examState, start, end};
}

} // namespace statstest

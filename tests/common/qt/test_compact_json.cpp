#include "common/qt/compact_json.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

// Reply bodies and stored papers are written with it: every value must come out as Qt's own writer
// has it, and appended text goes after what the array held.
TEST(CompactJson, IsWhatQtWrites) {
    const QString lone = QString(QChar(0xd800)) + "x" + QChar(0xdc00);
    const QString pair = QString::fromUcs4(U"\U0001F600");
    QJsonArray mixed{1, -2.5, "s", true, QJsonValue(), QJsonArray{}, QJsonObject{}};
    const std::vector<QJsonObject> cases = {
        QJsonObject(),
        QJsonObject{{"int", 2700}, {"neg", -7}, {"zero", 0}, {"big", qint64(1) << 60}, {"min", qint64(LLONG_MIN)}},
        QJsonObject{{"d", 0.1},
                    {"e", 1e20},
                    {"f", 2700.0},
                    {"g", -0.0},
                    {"h", 1e-7},
                    {"i", 123456789.125},
                    {"j", 1.7976931348623157e308},
                    {"k", 4503599627370497.0},
                    {"l", 9.5e18}},
        QJsonObject{{"inf", std::numeric_limits<double>::infinity()}, {"nan", std::nan("")}},
        QJsonObject{{"ctl", QString("a\"b\\c/d\b\f\n\r\t") + QChar(1) + QChar(0x1f) + QChar(0x7f)}},
        QJsonObject{
            {"utf", QString::fromUtf8("中文 é ß")}, {"pair", pair}, {"lone", lone}, {QString::fromUtf8("键\n"), 1}},
        QJsonObject{{"arr", mixed},
                    {"nested", QJsonObject{{"b", QJsonArray{QJsonObject{{"x", QJsonValue::Null}}}}}},
                    {"t", true},
                    {"f", false},
                    {"n", QJsonValue()}},
    };
    for (const QJsonObject& o : cases) {
        const QByteArray qt = QJsonDocument(o).toJson(QJsonDocument::Compact);
        EXPECT_EQ(cv_common_qt::compactJson(o).toStdString(), qt.toStdString());
        QByteArray out("head:");
        cv_common_qt::appendCompactJson(o, out);
        EXPECT_EQ(out.toStdString(), "head:" + qt.toStdString());
    }
}

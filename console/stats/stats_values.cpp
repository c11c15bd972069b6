#include "console/stats/stats_values.h"

#include "common/qt/qt_utils.h"
#include "console/paper/score_rounding.h"

#include <QChar>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace cv_mivo {

namespace {

// The end of the run of digits that starts at `from`.
int digitRunEnd(const QString& s, int from) {
    int end = from;
    while (end < s.size() && s.at(end).isDigit())
        ++end;
    return end;
}

// The run [from, end) without leading zeros, keeping at least one digit: its new start.
int skipLeadingZeros(const QString& s, int from, int end) {
    while (end - from > 1 && s.at(from).digitValue() == 0)
        ++from;
    return from;
}

// The unit a character compares by outside a pair of digit runs: lower-cased, and a digit as its
// ASCII digit, so that a digit meeting another character orders the same whatever its script
// (else "９" < "10" < "Z" < "９" would go round in a circle and no sort could rely on the order).
char16_t orderUnit(QChar c) {
    if (c.isDigit())
        return static_cast<char16_t>(u'0' + c.digitValue());
    return c.toLower().unicode();
}

} // namespace

bool naturalCompare(const QString& a, const QString& b) {
    int i = 0;
    int j = 0;
    while (i < a.size() && j < b.size()) {
        const QChar ca = a.at(i);
        const QChar cb = b.at(j);
        if (ca.isDigit() && cb.isDigit()) {
            const int endA = digitRunEnd(a, i);
            const int endB = digitRunEnd(b, j);
            const int startA = skipLeadingZeros(a, i, endA);
            const int startB = skipLeadingZeros(b, j, endB);
            i = endA;
            j = endB;
            const int lenA = endA - startA;
            const int lenB = endB - startB;
            if (lenA != lenB)
                return lenA < lenB;
            for (int k = 0; k < lenA; ++k) {
                const int da = a.at(startA + k).digitValue();
                const int db = b.at(startB + k).digitValue();
                if (da != db)
                    return da < db;
            }
            continue;
        }
        const char16_t la = orderUnit(ca);
        const char16_t lb = orderUnit(cb);
        if (la != lb)
            return la < lb;
        ++i;
        ++j;
    }
    return (a.size() - i) < (b.size() - j);
}

QString answerValueText(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
    case QJsonValue::Double:
        return cv_common_qt::CvNumber::toString(value);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array: {
        QStringList parts;
        for (const QJsonValue& element : value.toArray()) {
            const QString text = answerValueText(element);
            if (!text.isEmpty())
                parts.append(text);
        }
        return parts.join(QLatin1Char(','));
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (const char* key : {"answer", "value", "id"}) {
            const QString name = QString::fromLatin1(key);
            if (object.contains(name))
                return answerValueText(object.value(name));
        }
        return QString();
    }
    default:
        return QString();
    }
}

QString normalizeJudgeAnswer(const QString& text) {
    const QString t = text.trimmed().toLower();
    static const QStringList yes = {QStringLiteral("t"), QStringLiteral("true"), QStringLiteral("1"),
                                    QStringLiteral("对"), QStringLiteral("√"), QStringLiteral("正确")};
    static const QStringList no = {QStringLiteral("f"), QStringLiteral("false"), QStringLiteral("0"),
                                   QStringLiteral("错"), QStringLiteral("×"), QStringLiteral("错误")};
    if (yes.contains(t))
        return QStringLiteral("T");
    if (no.contains(t))
        return QStringLiteral("F");
    return QString();
}

QString rightAnswerText(const QJsonObject& question) {
    const QString answer = cv_common_qt::CvNumber::toString(question.value(QStringLiteral("answer")));
    if (!answer.isEmpty())
        return answer;
    return cv_common_qt::CvNumber::toString(question.value(QStringLiteral("rightAnswer")));
}

QString studentAnswerText(const QJsonObject& question) {
    return answerValueText(question.value(QStringLiteral("studentAnswer")));
}

QString statsUnitKey(const QString& id, const QString& subId) {
    if (subId.isEmpty())
        return id;
    return id + QChar(kStatsKeySeparator) + subId;
}

QString statsItemKey(const QString& id, const QString& subId, int n, const QString& name) {
    const QChar sep(kStatsKeySeparator);
    return id + sep + subId + sep + QString::number(n) + sep + name;
}

QString textOfKeyWithFallback(const QJsonObject& first, const QJsonObject& second, const QString& key) {
    const QString text = first.value(key).toString();
    if (!text.isEmpty())
        return text;
    return second.value(key).toString();
}

void sortRowsByQuestionId(QJsonArray& rows) {
    std::vector<QJsonObject> objects;
    objects.reserve(static_cast<size_t>(rows.size()));
    for (const QJsonValue& row : rows)
        objects.push_back(row.isObject() ? row.toObject() : QJsonObject());
    std::sort(objects.begin(), objects.end(), [](const QJsonObject& x, const QJsonObject& y) {
        return naturalCompare(x.value(QStringLiteral("questionId")).toString(),
                              y.value(QStringLiteral("questionId")).toString());
    });
    QJsonArray sorted;
    for (const QJsonObject& object : objects)
        sorted.append(object);
    rows = sorted;
}

double roundStatsScore(double value) {
    return cv_paper::roundScore2(value);
}

double roundStatsTenth(double value) {
    if (!std::isfinite(value))
        return value;
    return std::floor(value * 10.0 + 0.5) / 10.0;
}

QJsonValue countRate(int64_t numerator, int64_t denominator) {
    if (denominator <= 0)
        return QJsonValue(QJsonValue::Null);
    return roundStatsTenth(100.0 * static_cast<double>(numerator) / static_cast<double>(denominator));
}

QJsonValue scoreRate(double numerator, double denominator) {
    if (denominator == 0.0)
        return QJsonValue(QJsonValue::Null);
    const double rate = roundStatsTenth(100.0 * numerator / denominator);
    if (!std::isfinite(rate))
        return QJsonValue(QJsonValue::Null);
    return rate;
}

} // namespace cv_mivo

#include "common/qt/compact_json.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLocale>
#include <QString>

#include <cmath>

namespace cv_common_qt {

namespace {

char jsonHexDigit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); }

// A string as Qt's JSON writer puts it (without the quotes): '"', '\\' and the control
// characters escaped (\b \f \n \r \t, else \u00xx), the rest in UTF-8, a lone surrogate as \uxxxx.
void appendJsonString(const QString& text, QByteArray& out) {
    const int start = out.size();
    out.resize(start + 6 * text.size()); // the longest a UTF-16 unit becomes
    char* w = out.data() + start;
    const QChar* p = text.constData();
    const QChar* const end = p + text.size();
    while (p != end) {
        const ushort u = (p++)->unicode();
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *w++ = static_cast<char>(u);
                continue;
            }
            *w++ = '\\';
            switch (u) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case 0x8: *w++ = 'b'; break;
            case 0xc: *w++ = 'f'; break;
            case 0xa: *w++ = 'n'; break;
            case 0xd: *w++ = 'r'; break;
            case 0x9: *w++ = 't'; break;
            default:
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = jsonHexDigit(u >> 4);
                *w++ = jsonHexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            *w++ = static_cast<char>(0xc0 | (u >> 6));
            *w++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *w++ = static_cast<char>(0xe0 | (u >> 12));
            *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            *w++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && p != end && p->isLowSurrogate()) {
            const uint c = QChar::surrogateToUcs4(u, (p++)->unicode());
            *w++ = static_cast<char>(0xf0 | (c >> 18));
            *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *w++ = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            *w++ = '\\';
            *w++ = 'u';
            *w++ = jsonHexDigit(u >> 12);
            *w++ = jsonHexDigit((u >> 8) & 0xf);
            *w++ = jsonHexDigit((u >> 4) & 0xf);
            *w++ = jsonHexDigit(u & 0xf);
        }
    }
    out.resize(static_cast<int>(w - out.constData()));
}

void appendJsonValue(const QJsonValue& value, QByteArray& out);

void appendJsonObject(const QJsonObject& object, QByteArray& out) {
    out.append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first) out.append(',');
        first = false;
        out.append('"');
        appendJsonString(it.key(), out);
        out.append("\":", 2);
        appendJsonValue(it.value(), out);
    }
    out.append('}');
}

void appendJsonValue(const QJsonValue& value, QByteArray& out) {
    switch (value.type()) {
    case QJsonValue::Bool: out.append(value.toBool() ? "true" : "false"); break;
    case QJsonValue::Double: {
        // As Qt writes numbers: integers below 2^64 in fixed notation, the rest in the shortest
        // form that reads back the same; infinities and NaN as null.
        const double d = value.toDouble();
        if (qIsFinite(d)) {
            const double magnitude = std::abs(d);
            const bool integral = magnitude < 18446744073709551616.0 && std::floor(magnitude) == magnitude;
            out.append(QByteArray::number(d, integral ? 'f' : 'g', QLocale::FloatingPointShortest));
        } else {
            out.append("null");
        }
        break;
    }
    case QJsonValue::String:
        out.append('"');
        appendJsonString(value.toString(), out);
        out.append('"');
        break;
    case QJsonValue::Array: {
        out.append('[');
        bool first = true;
        for (const QJsonValue& item : value.toArray()) {
            if (!first) out.append(',');
            first = false;
            appendJsonValue(item, out);
        }
        out.append(']');
        break;
    }
    case QJsonValue::Object: appendJsonObject(value.toObject(), out); break;
    default: out.append("null");
    }
}

} // namespace

QByteArray compactJson(const QJsonObject& object) {
    QByteArray out;
    out.reserve(256);
    appendJsonObject(object, out);
    return out;
}

void appendCompactJson(const QJsonObject& object, QByteArray& out) { appendJsonObject(object, out); }

} // namespace cv_common_qt

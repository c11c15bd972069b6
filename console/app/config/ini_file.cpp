#include "console/app/config/ini_file.h"

#include "common/cv_file.h"

#include <QFile>
#include <QStringList>

namespace cv_mivo {

namespace {

struct ParsedLine {
    enum Kind { Other, Section, Key } kind = Other;
    QString name;    // section name or key
    QString value;   // key lines only
};

QString unquote(const QString& raw) {
    if (raw.size() < 2 || !raw.startsWith(QLatin1Char('"')) || !raw.endsWith(QLatin1Char('"')))
        return raw;
    const QString inner = raw.mid(1, raw.size() - 2);
    QString out;
    out.reserve(inner.size());
    for (int i = 0; i < inner.size(); ++i) {
        const QChar c = inner.at(i);
        if (c == QLatin1Char('\\') && i + 1 < inner.size()
            && (inner.at(i + 1) == QLatin1Char('"') || inner.at(i + 1) == QLatin1Char('\\'))) {
            out.append(inner.at(++i));
        } else {
            out.append(c);
        }
    }
    return out;
}

ParsedLine parseLine(const QString& line) {
    ParsedLine out;
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
        return out;
    if (t.startsWith(QLatin1Char('['))) {
        const int close = t.indexOf(QLatin1Char(']'));
        if (close > 0) {
            out.kind = ParsedLine::Section;
            out.name = t.mid(1, close - 1).trimmed();
        }
        return out;
    }
    const int eq = t.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return out;
    const QString key = t.left(eq).trimmed();
    if (key.isEmpty())
        return out;
    out.kind = ParsedLine::Key;
    out.name = key;
    out.value = unquote(t.mid(eq + 1).trimmed());
    return out;
}

QString decode(const QByteArray& utf8) {
    QByteArray bytes = utf8;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    return QString::fromUtf8(bytes);
}

QString quoteIfNeeded(const QString& value) {
    const bool needs = value != value.trimmed() || value.startsWith(QLatin1Char('"'));
    if (!needs)
        return value;
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

void IniFile::parseInto(const QByteArray& utf8, IniSections& table, bool overwrite) {
    // Within one text a later occurrence of a key wins; `overwrite` only decides about keys that
    // the table held before.
    IniSections parsed;
    const QStringList lines = decode(utf8).split(QLatin1Char('\n'));
    QString section;
    bool inSection = false;
    for (const QString& line : lines) {
        const ParsedLine p = parseLine(line);
        if (p.kind == ParsedLine::Section) {
            section = p.name;
            inSection = true;
            parsed[section];   // a section without keys still exists
        } else if (p.kind == ParsedLine::Key && inSection) {
            parsed[section].insert(p.name, p.value);
        }
    }
    for (auto s = parsed.cbegin(); s != parsed.cend(); ++s) {
        IniSection& keys = table[s.key()];
        for (auto k = s.value().cbegin(); k != s.value().cend(); ++k) {
            if (overwrite || !keys.contains(k.key()))
                keys.insert(k.key(), k.value());
        }
    }
}

bool IniFile::readInto(const QString& path, IniSections& table, bool overwrite, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    parseInto(f.readAll(), table, overwrite);
    return true;
}

bool IniFile::setValue(const QString& path, const QString& section, const QString& key, const QString& value,
                       QString* error) {
    QByteArray original;
    bool hadBom = false;
    {
        QFile f(path);
        if (f.exists()) {
            if (!f.open(QIODevice::ReadOnly)) {
                if (error)
                    *error = f.errorString();
                return false;
            }
            original = f.readAll();
            hadBom = original.startsWith("\xEF\xBB\xBF");
        }
    }
    const QString text = decode(original);
    const QString eol = text.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    // split() leaves the "\r" of CRLF files on each line; strip and restore it around the edit.
    const bool crlf = eol.size() == 2;
    if (crlf) {
        for (QString& l : lines) {
            if (l.endsWith(QLatin1Char('\r')))
                l.chop(1);
        }
    }
    const bool endedWithNewline = !lines.isEmpty() && lines.last().isEmpty();
    if (endedWithNewline)
        lines.removeLast();

    const QString newLine = key + QLatin1Char('=') + quoteIfNeeded(value);
    int keyLine = -1;       // last line holding the key in the section
    int sectionEnd = -1;    // last header or key line of the section's last occurrence
    QString current;
    bool inTarget = false;
    for (int i = 0; i < lines.size(); ++i) {
        const ParsedLine p = parseLine(lines.at(i));
        if (p.kind == ParsedLine::Section) {
            current = p.name;
            inTarget = current == section;
            if (inTarget)
                sectionEnd = i;
        } else if (p.kind == ParsedLine::Key && inTarget) {
            sectionEnd = i;
            if (p.name == key)
                keyLine = i;
        }
    }
    if (keyLine >= 0) {
        lines[keyLine] = newLine;
    } else if (sectionEnd >= 0) {
        lines.insert(sectionEnd + 1, newLine);
    } else {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QString());
        lines.append(QLatin1Char('[') + section + QLatin1Char(']'));
        lines.append(newLine);
    }

    QByteArray out;
    if (hadBom)
        out.append("\xEF\xBB\xBF");
    out.append(lines.join(eol).toUtf8());
    out.append(eol.toUtf8());

    std::string err;
    if (!cv_common::CvFile::writeFileAtomic(QFile::encodeName(path).toStdString(), out.toStdString(), &err)) {
        if (error)
            *error = QString::fromStdString(err);
        return false;
    }
    return true;
}

} // namespace cv_mivo

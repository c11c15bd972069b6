#include "common/qt/ini_registry_store.h"

#include "common/cv_file.h"
#include "common/path_cfg.h"

#include <QDir>
#include <QFile>

#include <vector>

namespace cv_common_qt {

IRegistryStore::~IRegistryStore() = default;

namespace {

enum class ValueType { Other, String, Dword };

struct Line {
    enum Kind { Plain, Section, Value };
    QString raw;
    Kind kind = Plain;
    QString key;    // Section: the key path; Value: the key of the section it belongs to
    QString name;   // Value: the value name ("" for the default value "@")
    ValueType type = ValueType::Other;
    QString text;
    quint32 dword = 0;
};

struct Document {
    std::vector<Line> lines;
};

QString normaliseKey(const QString& path) {
    QString p = path.trimmed();
    while (p.startsWith(QLatin1Char('\\'))) p.remove(0, 1);
    while (p.endsWith(QLatin1Char('\\'))) p.chop(1);
    return p;
}

bool sameName(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool readQuoted(const QString& s, int& pos, QString* out) {
    out->clear();
    ++pos;
    while (pos < s.size()) {
        const QChar c = s.at(pos);
        if (c == QLatin1Char('"')) {
            ++pos;
            return true;
        }
        if (c == QLatin1Char('\\') && pos + 1 < s.size()) {
            out->append(s.at(pos + 1));
            pos += 2;
            continue;
        }
        out->append(c);
        ++pos;
    }
    return false;
}

QString quote(const QString& s) {
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"')) out.append(QLatin1Char('\\'));
        out.append(c);
    }
    out.append(QLatin1Char('"'));
    return out;
}

QString dwordLine(const QString& name, quint32 value) {
    return quote(name) + QStringLiteral("=dword:") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

// One value line: "name"=..., @=... or name=... (hand-written). False when it is none.
bool parseValue(const QString& trimmed, Line* line) {
    int pos = 0;
    QString name;
    if (trimmed.startsWith(QLatin1Char('"'))) {
        if (!readQuoted(trimmed, pos, &name)) return false;
        while (pos < trimmed.size() && trimmed.at(pos).isSpace()) ++pos;
        if (pos >= trimmed.size() || trimmed.at(pos) != QLatin1Char('=')) return false;
        ++pos;
    } else {
        const int eq = trimmed.indexOf(QLatin1Char('='));
        if (eq <= 0) return false;
        name = trimmed.left(eq).trimmed();
        if (name == QLatin1String("@")) name.clear();
        pos = eq + 1;
    }
    line->kind = Line::Value;
    line->name = name;
    line->type = ValueType::Other;

    const QString data = trimmed.mid(pos).trimmed();
    if (data.startsWith(QLatin1Char('"'))) {
        int p = 0;
        QString text;
        if (readQuoted(data, p, &text) && data.mid(p).trimmed().isEmpty()) {
            line->type = ValueType::String;
            line->text = text;
        }
    } else if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        const QString hex = data.mid(6).trimmed();
        bool ok = false;
        const qulonglong v = hex.toULongLong(&ok, 16);
        if (ok && !hex.isEmpty() && hex.size() <= 8 && !hex.startsWith(QLatin1Char('-')) &&
            !hex.startsWith(QLatin1Char('+'))) {
            line->type = ValueType::Dword;
            line->dword = static_cast<quint32>(v);
        }
    }
    return true;
}

bool load(const QString& path, Document* doc) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QString text = QString::fromUtf8(f.readAll());
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    QStringList rows = text.split(QLatin1Char('\n'));
    if (!rows.isEmpty() && rows.last().isEmpty()) rows.removeLast();   // the final line break

    QString current;
    doc->lines.clear();
    doc->lines.reserve(rows.size());
    for (QString row : rows) {
        if (row.endsWith(QLatin1Char('\r'))) row.chop(1);
        Line line;
        line.raw = row;
        const QString t = row.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#'))) {
            // kept as it is
        } else if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            line.kind = Line::Section;
            current = normaliseKey(t.mid(1, t.size() - 2));
            line.key = current;
        } else if (parseValue(t, &line)) {
            line.key = current;
        }
        doc->lines.push_back(std::move(line));
    }
    return true;
}

bool save(const QString& path, const Document& doc) {
    QByteArray out;
    for (const Line& line : doc.lines) {
        out.append(line.raw.toUtf8());
        out.append('\n');
    }
    return cv_common::CvFile::writeFileAtomic(QFile::encodeName(path).toStdString(), out.toStdString());
}

bool keyExists(const Document& doc, const QString& key) {
    if (key.isEmpty()) return true;   // the user's root
    const QString prefix = key + QLatin1Char('\\');
    for (const Line& line : doc.lines) {
        if (line.kind != Line::Section) continue;
        if (sameName(line.key, key) || line.key.startsWith(prefix, Qt::CaseInsensitive)) return true;
    }
    return false;
}

const Line* findValue(const Document& doc, const QString& key, const QString& name) {
    for (const Line& line : doc.lines)
        if (line.kind == Line::Value && sameName(line.key, key) && sameName(line.name, name)) return &line;
    return nullptr;
}

} // namespace

IniRegistryStore::IniRegistryStore(const QString& filePath) : path_(filePath) {}

QString IniRegistryStore::currentUserFilePath() {
    std::string base = cv_common::readEnvVar("LOCALAPPDATA");
    if (base.empty()) base = cv_common::readEnvVar("XDG_DATA_HOME");
    QString root = base.empty() ? QDir::homePath() + QStringLiteral("/.local/share") : QString::fromStdString(base);
    root.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
    return root + QStringLiteral("/cv_registry/HKEY_CURRENT_USER.ini");
}

bool IniRegistryStore::subkeyNames(const QString& keyPath, QStringList* names) const {
    if (names) names->clear();
    const QString key = normaliseKey(keyPath);
    Document doc;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!load(path_, &doc)) return false;
    }
    if (!keyExists(doc, key)) return false;
    const QString prefix = key.isEmpty() ? QString() : key + QLatin1Char('\\');
    QStringList found;
    for (const Line& line : doc.lines) {
        if (line.kind != Line::Section || !line.key.startsWith(prefix, Qt::CaseInsensitive)) continue;
        const QString rest = line.key.mid(prefix.size());
        if (rest.isEmpty()) continue;
        const QString child = rest.section(QLatin1Char('\\'), 0, 0);
        if (child.isEmpty()) continue;
        if (!found.contains(child, Qt::CaseInsensitive)) found << child;
    }
    if (names) *names = found;
    return true;
}

bool IniRegistryStore::readString(const QString& keyPath, const QString& valueName, QString* value) const {
    Document doc;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!load(path_, &doc)) return false;
    }
    const Line* line = findValue(doc, normaliseKey(keyPath), valueName);
    if (!line || line->type != ValueType::String) return false;
    if (value) *value = line->text;
    return true;
}

bool IniRegistryStore::readDword(const QString& keyPath, const QString& valueName, quint32* value) const {
    Document doc;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!load(path_, &doc)) return false;
    }
    const Line* line = findValue(doc, normaliseKey(keyPath), valueName);
    if (!line || line->type != ValueType::Dword) return false;
    if (value) *value = line->dword;
    return true;
}

bool IniRegistryStore::writeDword(const QString& keyPath, const QString& valueName, quint32 value) {
    const QString key = normaliseKey(keyPath);
    std::lock_guard<std::mutex> lock(mu_);
    Document doc;
    if (!load(path_, &doc) || key.isEmpty() || !keyExists(doc, key)) return false;

    // An existing value is rewritten in place, keeping the spelling of its name.
    for (Line& line : doc.lines) {
        if (line.kind == Line::Value && sameName(line.key, key) && sameName(line.name, valueName)) {
            line.raw = dwordLine(line.name, value);
            line.type = ValueType::Dword;
            line.dword = value;
            return save(path_, doc);
        }
    }

    Line added;
    added.kind = Line::Value;
    added.key = key;
    added.name = valueName;
    added.type = ValueType::Dword;
    added.dword = value;
    added.raw = dwordLine(valueName, value);

    // A new value goes after the last value of the key's first section.
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        if (doc.lines[i].kind != Line::Section || !sameName(doc.lines[i].key, key)) continue;
        size_t at = i + 1;
        for (size_t j = i + 1; j < doc.lines.size() && doc.lines[j].kind != Line::Section; ++j)
            if (doc.lines[j].kind == Line::Value) at = j + 1;
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), added);
        return save(path_, doc);
    }

    // The key exists only through deeper keys: give it a section of its own.
    if (!doc.lines.empty() && !doc.lines.back().raw.trimmed().isEmpty()) doc.lines.push_back(Line{});
    Line header;
    header.kind = Line::Section;
    header.key = key;
    header.raw = QLatin1Char('[') + key + QLatin1Char(']');
    doc.lines.push_back(header);
    doc.lines.push_back(added);
    return save(path_, doc);
}

} // namespace cv_common_qt

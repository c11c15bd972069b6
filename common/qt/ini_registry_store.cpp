#include "common/qt/ini_registry_store.h"

#include "common/cv_file.h"
#include "common/platform/registry_file.h"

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

// The file is parsed by the plain reader of the layout; the store keeps Qt texts.
bool load(const QString& path, Document* doc) {
    std::vector<cv_common::platform::RegistryLine> parsed;
    if (!cv_common::platform::loadRegistryFile(path.toStdString(), &parsed)) return false;
    doc->lines.clear();
    doc->lines.reserve(parsed.size());
    for (const cv_common::platform::RegistryLine& p : parsed) {
        Line line;
        line.raw = QString::fromStdString(p.raw);
        line.key = QString::fromStdString(p.key);
        line.name = QString::fromStdString(p.name);
        line.text = QString::fromStdString(p.text);
        line.dword = p.dword;
        switch (p.kind) {
        case cv_common::platform::RegistryLine::Section: line.kind = Line::Section; break;
        case cv_common::platform::RegistryLine::Value: line.kind = Line::Value; break;
        default: line.kind = Line::Plain; break;
        }
        switch (p.type) {
        case cv_common::platform::RegistryValueType::String: line.type = ValueType::String; break;
        case cv_common::platform::RegistryValueType::Dword: line.type = ValueType::Dword; break;
        default: line.type = ValueType::Other; break;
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
    return QString::fromStdString(cv_common::platform::registryHiveFilePath("HKEY_CURRENT_USER"));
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

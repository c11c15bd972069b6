// Fuzz target: the console's INI reader and writer over a hand-written file. Parsed, then every
// key written back with its own value (into the same file, and one by one into a new file), then
// parsed again: the values are the same.
#include "console/app/config/ini_file.h"

#include <QCoreApplication>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using cv_mivo::IniFile;
using cv_mivo::IniSections;

namespace {

QString gIniBase;

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) std::abort();
}

// The keys of every section (sections without keys are not the writer's business).
IniSections keysOnly(const IniSections& table) {
    IniSections out;
    for (auto s = table.cbegin(); s != table.cend(); ++s) {
        if (!s.value().isEmpty()) out.insert(s.key(), s.value());
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    std::string tmpl = fs::temp_directory_path().string() + "/cv_fuzz_ini_XXXXXX";
    if (!::mkdtemp(&tmpl[0])) std::abort();
    gIniBase = QString::fromStdString(tmpl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    IniSections parsed;
    IniFile::parseInto(text, parsed, true);
    const IniSections expected = keysOnly(parsed);

    // Written back into the same file, key by key.
    const QString same = gIniBase + "/same.ini";
    writeFile(same, text);
    const QString fresh = gIniBase + "/fresh.ini";
    QFile::remove(fresh);
    for (auto s = expected.cbegin(); s != expected.cend(); ++s) {
        for (auto k = s.value().cbegin(); k != s.value().cend(); ++k) {
            if (!IniFile::setValue(same, s.key(), k.key(), k.value())) std::abort();
            if (!IniFile::setValue(fresh, s.key(), k.key(), k.value())) std::abort();
        }
    }
    IniSections again;
    if (!IniFile::readInto(same, again, true)) std::abort();
    if (keysOnly(again) != expected) std::abort();
    if (!expected.isEmpty()) {
        IniSections rebuilt;
        if (!IniFile::readInto(fresh, rebuilt, true)) std::abort();
        if (keysOnly(rebuilt) != expected) std::abort();
    }
    return 0;
}

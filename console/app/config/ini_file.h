// IniFile: the console's INI reader and single-key writer.
//
// The format: "[section]" headers and "key=value" lines; lines whose first non-blank character is
// ";" or "#" are comments; keys outside any section are ignored. Keys and values are trimmed; a
// value wrapped in double quotes loses them (\" and \\ inside stand for " and \). Everything else
// is the value's text as written, commas and blanks included. When a key appears twice in a
// section, the later line wins. Files are UTF-8 (a leading byte-order mark is skipped).
//
// setValue changes or adds one key and leaves every other line of the file as it was, comments
// included; the file is replaced through a save file (written beside it, then moved over it).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace cv_mivo {

using IniSection = QHash<QString, QString>;        // key -> value
using IniSections = QHash<QString, IniSection>;    // section -> keys

class IniFile {
public:
    // Adds every section and key of the text to `table`. With `overwrite` off a key already in
    // the table keeps its value.
    static void parseInto(const QByteArray& utf8, IniSections& table, bool overwrite);

    // Reads a file (a Qt resource path works too) into `table`; false when it cannot be opened.
    static bool readInto(const QString& path, IniSections& table, bool overwrite, QString* error = nullptr);

    // Sets [section] key=value in the file, creating the file or the section when missing.
    static bool setValue(const QString& path, const QString& section, const QString& key, const QString& value,
                         QString* error = nullptr);
};

} // namespace cv_mivo

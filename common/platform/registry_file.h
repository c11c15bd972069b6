// The simulated registry's file layout: one UTF-8 text file per hive, in the layout of an
// exported registry file, read here without Qt (IniRegistryStore in common/qt/ builds on it).
//
//   [SOFTWARE\Kingsoft\Office\6.0\Common]
//   "InstallRoot"="/opt/kingsoft/wps-office"
//   "IsPromoted"=dword:00000001
//   @="the key's default value"
//
// A section is a key; a key also exists when only deeper keys are written ("[A\B\C]" makes A and
// A\B exist). Strings are quoted with "\\" and "\"" escapes, DWORDs are one to eight hexadecimal
// digits after "dword:". Value lines may also be written by hand without quotes around the name
// (Name="text"); "@" names the key's default value. Blank lines, lines starting with ";" or "#",
// and values of other types are kept as they are and read as nothing. Key and value names compare
// ignoring ASCII letter case.
//
// The hive files live in <data base>/cv_registry/<HIVE>.ini, the data base being $LOCALAPPDATA,
// else $XDG_DATA_HOME, else $HOME/.local/share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {
namespace platform {

enum class RegistryValueType { Other, String, Dword };

struct RegistryLine {
    enum Kind { Plain, Section, Value };
    std::string raw;                 // the line as stored, without its line break
    Kind kind = Plain;
    std::string key;                 // Section: the key path; Value: the key of its section
    std::string name;                // Value: the value name ("" for the default value "@")
    RegistryValueType type = RegistryValueType::Other;
    std::string text;                // String: the unquoted text
    uint32_t dword = 0;              // Dword: the number
};

// Splits a hive file's text into its lines (a leading UTF-8 byte-order mark and one final line
// break are dropped; "\r\n" and "\n" both end a line).
std::vector<RegistryLine> parseRegistryText(const std::string& text);

// Reads and parses a hive file. False with *error = errno when it cannot be read.
bool loadRegistryFile(const std::string& path, std::vector<RegistryLine>* lines, int* error = nullptr);

// A key path without surrounding blanks and leading or trailing "\".
std::string normaliseRegistryKey(const std::string& path);
// Equality ignoring ASCII letter case.
bool registryNamesEqual(const std::string& a, const std::string& b);

// True when the key has a section of its own or below it (the empty key is the hive's root).
bool registryKeyExists(const std::vector<RegistryLine>& lines, const std::string& key);
// The first value line of the key with that name (""/"@": the default value), or null.
const RegistryLine* findRegistryValue(const std::vector<RegistryLine>& lines, const std::string& key,
                                      const std::string& name);

// A text as a quoted registry string ("\\" and "\"" escaped).
std::string quoteRegistryText(const std::string& text);

// The data base of the simulated registry and the file of one hive in it ("HKEY_CURRENT_USER"
// gives <data base>/cv_registry/HKEY_CURRENT_USER.ini).
std::string registryDataBase();
std::string registryHiveFilePath(const std::string& hive);

} // namespace platform
} // namespace cv_common

// IniRegistryStore: the Linux form of the current user's registry hive (registry_store.h), one
// UTF-8 text file in the layout of an exported registry file:
//
//   [Control Panel\NotifyIconSettings\7311062283734624519]
//   "ExecutablePath"="/opt/corvelware/cv_mivo/cv_mivo"
//   "IsPromoted"=dword:00000001
//
// A section is a key; a key also exists when only deeper keys are written ("[A\B\C]" makes A and
// A\B exist). Strings are quoted with "\\" and "\"" escapes, DWORDs are eight hexadecimal digits.
// Blank lines, lines starting with ";" or "#", and values of other types are kept as they are and
// read as nothing. The file is read on every call, so changes by other processes are seen at once,
// and rewritten through a temporary file that replaces it, so a reader never sees half a file.
#pragma once

#include "common/qt/registry_store.h"

#include <QString>

#include <mutex>

namespace cv_common_qt {

class IniRegistryStore : public IRegistryStore {
public:
    explicit IniRegistryStore(const QString& filePath);

    // The file of the current user's store: <data root>/cv_registry/HKEY_CURRENT_USER.ini, where
    // the data root is $LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share.
    static QString currentUserFilePath();

    const QString& filePath() const { return path_; }

    bool subkeyNames(const QString& keyPath, QStringList* names) const override;
    bool readString(const QString& keyPath, const QString& valueName, QString* value) const override;
    bool readDword(const QString& keyPath, const QString& valueName, quint32* value) const override;
    bool writeDword(const QString& keyPath, const QString& valueName, quint32 value) override;

private:
    QString path_;
    mutable std::mutex mu_;   // one read-modify-write at a time within the process
};

} // namespace cv_common_qt

// IRegistryStore: the current user's settings tree, as Windows keeps it in the registry hive
// HKEY_CURRENT_USER, reduced to what the suite reads and writes: keys addressed by paths with "\"
// between the key names (relative to the user's root, e.g. "Control Panel\NotifyIconSettings"),
// the names of a key's direct subkeys, and string (REG_SZ) and 32-bit (REG_DWORD) values. Key and
// value names compare without regard to letter case.
//
// On Linux the store is IniRegistryStore (ini_registry_store.h), a small file under the data root.
// Implementations are safe to call from several threads.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace cv_common_qt {

class IRegistryStore {
public:
    virtual ~IRegistryStore();

    // The names of the key's direct subkeys in their stored order. False (and `names` cleared)
    // when the key does not exist or the store cannot be read.
    virtual bool subkeyNames(const QString& keyPath, QStringList* names) const = 0;
    // A REG_SZ value. False when the key or the value is missing or the value is of another type.
    virtual bool readString(const QString& keyPath, const QString& valueName, QString* value) const = 0;
    // A REG_DWORD value. False when the key or the value is missing or the value is of another type.
    virtual bool readDword(const QString& keyPath, const QString& valueName, quint32* value) const = 0;
    // Sets (or creates) a REG_DWORD value of an existing key. False when the key does not exist
    // or the store cannot be written.
    virtual bool writeDword(const QString& keyPath, const QString& valueName, quint32 value) = 0;
};

} // namespace cv_common_qt

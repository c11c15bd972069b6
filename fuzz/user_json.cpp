// Fuzz target: the reader of user.json (a file on disk that earlier versions, other installations
// or anyone with access to the data folder may have written), and the writer's form of what was
// read.
#include "common/key_store.h"
#include "console/service/user_service.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool keys = cv_common::KeyStore::instance().initWith(cv_common::KeyMaterial::builtIn(), "fuzz");
    (void)keys;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    cv_mivo::UserRecord record;
    QString error;
    if (!cv_mivo::userRecordFromJson(bytes, &record, &error))
        return 0;
    cv_mivo::userRecordToJson(record);
    return 0;
}

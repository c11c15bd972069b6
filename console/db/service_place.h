// ServicePlace: where the files of one exam service are, either in the teacher's services folder
// (a live service) or under the archive root (a finished service whose files were kept), and the
// connection name its database is opened under there. The upload pass works on either through
// this record, so a delivery never needs to know which of the two it serves.
//
// An archived service is opened under a connection name of its own, never the live one: the
// same id may be live again (created anew) while its archive still holds papers, and a name that
// is bound to another path is closed when registered again.
#pragma once

#include <QString>

namespace cv_mivo {

// "mivo_archive_%1_%2": userCode, the archive folder's name.
constexpr const char* kArchiveConnectionNamePattern = "mivo_archive_%1_%2";

struct ServicePlace {
    QString userCode;
    QString serviceId;
    QString dir;             // holds service.db and the kind sub-folders; empty when invalid
    QString dbPath;
    QString connectionName;  // the general connection
    QString materialsDir;    // the served static materials (the operation documents among them)
    bool archived = false;

    bool isValid() const { return !dir.isEmpty(); }
    // dir + "/" + kind for one of MivoPathCfg::serviceSubDirKinds(); empty otherwise.
    QString subDir(const QString& kind) const;

    // The live service in the teacher's services folder.
    static ServicePlace live(const QString& userCode, const QString& serviceId);
    // An archive folder of the teacher: "<serviceId>" (the newest archive of that id) or
    // "<serviceId>.<n>" (an earlier one kept beside it). Invalid for any other name.
    static ServicePlace archive(const QString& userCode, const QString& folderName);
    // The service id of an archive folder name, empty when the name is neither form.
    static QString archiveServiceId(const QString& folderName);
};

} // namespace cv_mivo

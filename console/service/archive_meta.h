// archive.meta: the note an archived service folder carries about itself, a compact JSON object
//
//   "incomplete"  bool    always; true when the folder held no service.db when it was archived
//   "missing"     text    only when incomplete: "service.db"
//   "reason"      text    why the files were kept instead of deleted (below); absent in archives
//                         written before the reason was recorded
//
// Reasons: "papersNotDelivered" (the finish itself went well, but papers or reports had not yet
// reached the platform: once they have, the archive is removed as a clean finish removes the
// folder), "handInFailed" (a student still in the exam could not be handed in, or those in the
// exam could not be read), "drainFailed", "statisticsFailed", "connectionResidual",
// "removeFailed" (the archive stays for the teacher, whatever is delivered from it).
#pragma once

#include <QByteArray>
#include <QString>

namespace cv_mivo {

struct ArchiveMeta {
    static constexpr const char* kPapersNotDelivered = "papersNotDelivered";
    static constexpr const char* kHandInFailed = "handInFailed";
    static constexpr const char* kDrainFailed = "drainFailed";
    static constexpr const char* kStatisticsFailed = "statisticsFailed";
    static constexpr const char* kConnectionResidual = "connectionResidual";
    static constexpr const char* kRemoveFailed = "removeFailed";

    bool incomplete = false;
    QString reason;

    // Kept only for papers that had not been delivered: removable once they are.
    bool removableOnceDelivered() const { return reason == QLatin1String(kPapersNotDelivered); }

    QByteArray toJson() const;
    // What the file says; anything unreadable reads as an archive without a reason (kept).
    static ArchiveMeta fromJson(const QByteArray& bytes);
    // The file of an archive folder; a missing or unreadable file as above.
    static ArchiveMeta read(const QString& archiveDir);
};

} // namespace cv_mivo

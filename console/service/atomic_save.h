// The exam services' atomic file save over CvFile::writeFileAtomic, telling which step failed:
// the temporary file could not be created (Open), its bytes could not all be written and synced
// (Write), or it could not replace the target (Commit). On every failure the target keeps its
// previous content.
#pragma once

#include <QByteArray>
#include <QString>

namespace cv_mivo {

enum class SaveStep { Ok, Open, Write, Commit };

// The containing folder must exist. `detail` (may be null) gets the system's reason.
SaveStep saveFileAtomic(const QString& path, const QByteArray& bytes, QString* detail);

} // namespace cv_mivo

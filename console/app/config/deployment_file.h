// Deployment files: settings a school supplies with its installation that carry credentials (the
// cloud accounts of cv_cfg/cloud-<name>.json). Such a file is read only when it is a regular file
// (not a symbolic link) owned by the console's user with no group or other permission bits, the
// same standard as key_store.json; anything else is refused, never read in part.
#pragma once

#include <QString>

namespace cv_cloud {

// True when the entry at `path` may be read as a deployment file (CvFile::isPrivateFile). False
// with `reason` (a short text such as "readable by others (mode 0644, needs 0600)") when it is missing, a link, not a regular file, owned by another user
// or open to group or others. The entry itself is examined (links are not followed).
bool admitDeploymentFile(const QString& path, QString* reason = nullptr);

} // namespace cv_cloud

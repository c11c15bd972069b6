// TEMPORARY stand-in for the virtual drive until the operation documents issue builds it: the drive table as symbolic links, one per letter, in the per-user runtime folder.
#pragma once

#include <string>

namespace cv_op {
namespace vdisk {

// W, X, Y or Z in either case, alone or followed by ":".
bool isValidDrive(const std::string& drive);
// Maps the letter onto an existing folder: "invalid_drive", "target_missing", "drive_occupied",
// "define_failed".
bool mount(const std::string& drive, const std::string& target, std::string* error);
// The folder the letter maps; false when it maps none.
bool queryTarget(const std::string& drive, std::string* target);
// Removes the mapping: "invalid_drive", "still_mapped".
bool unmount(const std::string& drive, std::string* error);

} // namespace vdisk
} // namespace cv_op

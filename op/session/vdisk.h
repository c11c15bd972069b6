// The virtual drive of operation questions: a drive letter from W: to Z: that stands for a
// working folder, so that documents and the add-in can name "X:\resource" whatever the real
// folder is.
//
// On this platform the drive table is a folder of this user's runtime folder ($XDG_RUNTIME_DIR,
// else the private cv_instance-<uid> folder of $TMPDIR): "cv_drives" (owned by this user, 0700,
// never a link), holding one symbolic link per mapped letter to its folder (made absolute, a
// trailing "/" cut). A letter is occupied while its entry exists, whoever made it; every process
// of the user sees the same table. resolvePath turns "X:\a\b" into the mapped folder + "/a/b".
//
// The Windows-form text rules (the letter, the normalised mount target) are plain functions.
// Error words: "invalid_drive", "target_missing", "drive_occupied", "define_failed",
// "still_mapped". Nothing here throws or keeps state.
#pragma once

#include <string>

namespace cv_op {
namespace vdisk {

// The letter of "x" or "x:" in upper case; 0 for any other text (also "X:\").
char driveLetter(const std::string& text);
// W, X, Y or Z (with or without a colon, either case).
bool isValidDrive(const std::string& text);
// The Windows form of a mount target: slashes become backslashes, trailing backslashes are cut
// while at least two characters remain, a bare "D:" becomes "D:\".
std::string normalizeTarget(const std::string& path);
// "\GLOBAL??\" + normalizeTarget(path): the raw target a Windows mapping names.
std::string rawTarget(const std::string& path);

// The drive table folder, created when missing; false with a reason when it cannot be used
// (not a folder, a link, someone else's).
bool tableDir(std::string* dir, std::string* error);

// Maps the letter onto an existing folder. The error out (may be null) is cleared first.
bool mount(const std::string& drive, const std::string& target, std::string* error);
// True when the letter is mapped, with the folder it maps.
bool queryTarget(const std::string& drive, std::string* target);
// True when the letter no longer resolves (also when it was not mapped).
bool unmount(const std::string& drive, std::string* error);

// A path in drive-letter form ("X:", "X:\", "X:\a\b", either slash) resolved through the table
// into the mapped folder ("/mapped/a/b"); true with it. Any other path is returned unchanged
// (true); a drive-letter path whose letter is not mapped gives false.
bool resolvePath(const std::string& path, std::string* resolved);

} // namespace vdisk
} // namespace cv_op

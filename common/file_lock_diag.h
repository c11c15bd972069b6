// FileLockDiag: one-line diagnostics for a file that an operation could not copy, open or find:
// who holds it, how it can still be opened, and what it is. Nothing is changed and nothing
// fails: each call returns text for a log line. Any thread may call.
//
//   holders     "soffice.bin(4242),self:cv_mivo(77)"; "" when nobody holds it; "unavailable"
//               when the process table cannot be read
//   shareProbe  "r/all=ok;r/nodel=ok;r/share0=11;w/all=11;attr/all=ok" (errno where an open or
//               its non-blocking lock failed; 11 = EWOULDBLOCK, a conflicting lock)
//   identity    "size=12 mtime=1765800000 mtimeMs=1765800000123 fileId=fe00:1a2b"
//               (device : inode, lower-case hex)
#pragma once

#include <string>

#include "common/platform/file_lock_ops.h"

namespace cv_common {

class FileLockDiag {
public:
    static std::string holders(const std::string& path);
    static std::string shareProbe(const std::string& path);
    static std::string identity(const std::string& path);
    // "ok" or the errno in decimal.
    static std::string openProbe(const std::string& path, platform::ProbeAccess access,
                                 platform::ProbeShare share);
};

} // namespace cv_common

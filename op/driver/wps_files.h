// Path text helpers of the office driver (no file access) and the file operations its copies and
// clean-ups go through, replaceable by tests to make a replace or a removal fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cv_op {

// The text after the last "/" or "\" (all of it without one).
std::string fileNameOf(const std::string& path);
// The text before the last "/" or "\"; "." without one.
std::string parentDirOf(const std::string& path);
// From the last "." to the end when that dot follows the last separator; else empty.
std::string extensionOf(const std::string& path);
// dir + "/" + name; no separator added when dir ends in one; an empty side gives the other.
std::string joinPath(const std::string& dir, const std::string& name);
// The last-write time in milliseconds since 1970 (UTC); 0 when it cannot be read.
int64_t fileMtimeMs(const std::string& path);

struct WpsFileOps {
    std::function<bool(const std::string& src, const std::string& dst, std::string* error)> replaceFile;
    std::function<bool(const std::string& path)> removeAll;
};
// Members left empty take the real operations; an empty record restores them all.
void setWpsFileOpsForTest(WpsFileOps ops);

} // namespace cv_op

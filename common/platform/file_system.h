// The running executable's folder, final paths and folder listings, as both programs' install
// and build-tree checks see them; and the path and UTF-8 text rules those rely on.
#pragma once

#include <string>
#include <vector>

namespace cv_update {

// One entry of a folder listing. name is empty when it is not valid UTF-8.
struct DirEntry {
    std::string name;
    bool isDir = false;   // a folder (a symbolic link counts as what it points to)
};

// "\" becomes "/", runs of separators collapse into one, trailing "/" are dropped except for "/"
// itself and a drive root ("C:/"). "C:\Users\x\" -> "C:/Users/x"; "\\server\share" -> "/server/share".
std::string normalizePath(const std::string& path);

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool isWellFormedUtf8(const std::string& bytes);

// The normalised folder of the running executable (from /proc/self/exe). On failure false, with
// the reason in *error when given: "output pointer is null",
// "readlink /proc/self/exe failed: errno=<n> (<message>)",
// "executable path has no directory component".
bool executableDir(std::string* out, std::string* error = nullptr);

// The final, absolute form of an existing path (symbolic links resolved), normalised. `out` is
// emptied first; false for an empty path or one that cannot be resolved.
bool canonicalPath(const std::string& path, std::string& out);

// The entries of a folder, in listing order, without "." and "..". `out` is emptied first; true
// when the folder could be opened, even when it is empty.
bool listDirectory(const std::string& folder, std::vector<DirEntry>& out);

} // namespace cv_update

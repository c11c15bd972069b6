// CvFile: the file-system layer every part of both programs goes through.
//
// Paths are UTF-8 strings; both "/" and "\" are accepted as separators on input, folder walks join
// with "/". Nothing throws; failures come back as false / -1 / 0 / nullptr / an empty list, and
// where an error-text output is offered it names the failing step and the path, then
// "errno=<n> (<message>)". Symbolic links are never followed when listing or deleting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cv_common {

class CvFile {
public:
    // Text conversion. Paths are UTF-8 throughout, so both are the identity (empty stays empty).
    static std::string toWide(const std::string& utf8);
    static std::string toUtf8(const std::string& text);

    static bool exists(const std::string& path);   // file or directory (a symlink: its target)
    static bool isDir(const std::string& path);
    static bool isFile(const std::string& path);   // exists and is not a directory
    static int64_t fileSize(const std::string& path);  // -1 when unreadable; 0 for a directory
    static int64_t mtime(const std::string& path);     // Unix seconds; 0 when unreadable

    // fopen with a C mode string ("rb", "ab", ...); nullptr on failure. The caller fcloses.
    static FILE* openFile(const std::string& path, const char* mode);

    // Whole-file read; on failure `out` is left untouched.
    static bool readFile(const std::string& path, std::string& out);
    static bool readFileWithError(const std::string& path, std::string& out, std::string* err = nullptr);

    // Creates or truncates the file and writes all bytes; a failed write deletes the file.
    // Parent folders are not created. Not atomic: see writeFileAtomic.
    static bool writeFile(const std::string& path, const std::string& bytes);
    static bool writeFile(const std::string& path, const void* data, size_t size);
    // Writes every byte to `fd`, retrying short writes; false with errno set on failure.
    static bool writeAll(int fd, const char* data, size_t size);

    // Writes `bytes` to a temporary file beside `path`, fsyncs it and moves it over `path`
    // (atomicReplaceFile). Readers see either the old or the new content, never a mix. The new
    // file keeps the permissions of the one it replaces; a `mode` of 0 or more (such as 0600) is
    // set on it instead, so a wider older file ends with that mode too.
    static bool writeFileAtomic(const std::string& path, const std::string& bytes, std::string* err = nullptr,
                                int mode = -1);

    // Copy in 64 KiB chunks. Errors: "empty-path", "same-path: <src>" (also for another spelling
    // of the same file), "open-src: <src> <detail>", "open-dst: <dst> <detail>",
    // "write: <dst> written=<n> <detail>", "read: <src> <detail>", "close-src: ...",
    // "close-dst: ...". A failed copy deletes the destination.
    static bool copyFile(const std::string& src, const std::string& dst, std::string* err = nullptr);

    // True when both paths exist and name one file (same device and inode: another spelling, a
    // symbolic or a hard link).
    static bool isSameFile(const std::string& a, const std::string& b);

    // A file that holds secrets must be a regular file (not a link), owned by the current user
    // and closed to group and others. False with `why` ("not a regular file", "not owned by the
    // current user", "readable by others (mode 0644, needs 0600)", "stat failed errno=...")
    // otherwise; a missing file is "stat failed errno=2 (...)".
    static bool isPrivateFile(const std::string& path, std::string* why = nullptr);

    // Deletes a file (or symlink) or removes an empty directory.
    static bool remove(const std::string& path);
    // Deletes the path and everything below it; true when it is gone (or was never there).
    // Refuses file-system roots ("/", "C:", "\\server", "\\server\share"). `failedPath` gets the
    // refused path or the first path that could not be removed. Symlinks are removed, not entered.
    static bool removeAll(const std::string& path, std::string* failedPath = nullptr);
    // Creates the directory and all its parents; true when it exists afterwards.
    static bool mkdirs(const std::string& path);

    // Names (files and directories) in a directory, "." and ".." left out, in file-system order.
    static bool listDir(const std::string& dir, std::vector<std::string>* names);
    static bool listDir(const std::string& dir, std::vector<std::string>& names) { return listDir(dir, &names); }
    // Paths relative to `dir`, joined with "/"; directories are listed too and, when `recursive`,
    // followed by their entries (symlinked directories are not entered).
    static std::vector<std::string> listFilesRecursive(const std::string& dir, bool recursive = true);

    // The text after the last "/" or "\" (the whole text when it holds neither).
    static std::string safeFileName(const std::string& path);

    // "errno=<n> (<message>)", or "errno=0 (unknown)" for 0. Shared by the error texts above.
    static std::string errorDetail(int err);
};

// Moves `src` over `dst` in one rename (same volume): fsyncs `src`, renames, fsyncs the folder of
// `dst`. Errors: "atomicReplaceFile: empty src or dst",
// "MoveFileEx failed err=<errno> src=<src> dst=<dst>".
bool atomicReplaceFile(const std::string& src, const std::string& dst, std::string* err = nullptr);

} // namespace cv_common

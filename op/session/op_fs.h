// The engine's file and path helpers (thin wrappers of CvFile with fixed results), the session
// folder layout, the file listing of a session, the search for a session's role file and the
// file-name sanitiser. Paths are UTF-8 and join with "/". No state, no locks, nothing throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace cv_op {
namespace fs {

bool exists(const std::string& path);                 // false for an empty path
bool isDir(const std::string& path);                  // false for an empty path
int64_t fileSize(const std::string& path);            // -1 when missing
int64_t mtime(const std::string& path);               // Unix seconds; 0 when missing
bool makeDirs(const std::string& path);
bool copyFile(const std::string& src, const std::string& dst, std::string* error = nullptr);
bool readFile(const std::string& path, std::string* bytes);
// Creates the parent folder chain (a failure there is ignored), then writes the whole file.
bool writeFile(const std::string& path, const std::string& bytes);
// True when the path does not exist; otherwise whether the file or empty folder was deleted.
bool removeIfExists(const std::string& path);
// Recursive delete; false for an empty path or a file-system root. Links are removed, not entered.
bool removeAll(const std::string& path);
// Deletes every entry of a folder and keeps the folder; true for a path that is no folder.
bool clearDir(const std::string& dir);
// "a/" + "b" = "a/b"; "a" + "b" = "a/b"; "" + "b" = "b"; "a" + "" = "a/".
std::string join(const std::string& dir, const std::string& name);
// join(join(a, b), c); an empty third part leaves join(a, b).
std::string join3(const std::string& a, const std::string& b, const std::string& c);
// The text before the last separator; "" when it is the first character; "." when there is none.
std::string parentDir(const std::string& path);
bool endsWith(const std::string& text, const std::string& suffix);
// Appends the names of the folder's sub-folders. A symbolic link counts as no folder, whatever it
// points at. False without a list or when the folder cannot be listed.
bool listSubdirs(const std::string& dir, std::vector<std::string>* names);

} // namespace fs

// workRoot/sid/runId/role.
std::string roleDir(const std::string& workRoot, const std::string& sid, const std::string& runId,
                    const std::string& role);
// [{name, role, size, mtime}] of the plain files of the five role folders, in role order
// (material, resource, stddoc, answer, upload); sub-folders are not listed.
nlohmann::json listSessionFiles(const std::string& workRoot, const std::string& sid, const std::string& runId);
// The same listing; `reusable` is cleared when a role folder is a symbolic link or an entry is a
// symbolic link or a file with more than one link (its folder's watch does not see all changes).
nlohmann::json listSessionFiles(const std::string& workRoot, const std::string& sid, const std::string& runId,
                                bool* reusable);
// The preferred file of a role folder when it exists, else the newest file whose name starts with
// `prefix` (the first of equal times). False when there is none.
bool findRoleFile(const std::string& workRoot, const std::string& sid, const std::string& runId,
                  const std::string& role, const std::string& preferredName, const std::string& prefix,
                  std::string* path);
// Letters, digits, "_", "-" and CJK / full-width letters and digits of the text, at most 20
// characters; "unnamed" when nothing is left.
std::string safeFileName(const std::string& text);

} // namespace cv_op

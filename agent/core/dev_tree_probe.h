// The running executable's folder and the development-tree probe: whether the agent runs from
// inside a developer's CMake build folder (the folder itself, its parent or its grandparent holds
// a CMakeCache.txt file and a CMakeFiles folder). The run function skips the self-update wiring
// for such a tree. Every failure is a negative answer; nothing here throws.
#pragma once

#include "common/platform/file_system.h"

#include <string>
#include <vector>

namespace cv_agent {

using DirEntry = cv_update::DirEntry;   // isDir: the entry is a folder

// The folder of the running executable, without a trailing separator; empty when unknown.
std::string agentExeDir();

// The final path of an existing file or folder (links resolved, '/' separators, no trailing
// '/' except for "/" itself); empty for an empty or unresolvable path.
std::string resolveFinalPath(const std::string& path);

// The folder's entries without "." and ".." (emptied first); false for an empty folder text or
// one that cannot be listed.
bool listDirEntries(const std::string& folder, std::vector<DirEntry>& entries);

// A, Z folded onto a, z byte by byte; every other byte must match; lengths must be equal.
bool equalsIgnoreAsciiCase(const std::string& a, const std::string& b);

// Both a file (not a folder) named CMakeCache.txt and a folder named CMakeFiles, in any case.
bool hasCMakeBuildMarkers(const std::vector<DirEntry>& entries);

// The folder, resolved, and at most its parent and grandparent carry the build markers.
bool isDevelopmentBuildTree(const std::string& folder);

} // namespace cv_agent

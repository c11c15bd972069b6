// The install root of the running program, and whether it is a developer's build output.
//
// classifyInstallTree looks at the install root and at most two folders above it for the marks
// that CMake, Visual Studio, Ninja and qmake leave in their build folders. The update stage refuses
// to let the updater write into a build tree; the self-check records the verdict. Nothing on disk
// is changed. Entry names compare ASCII case-insensitively.
//
//   std::vector<std::string> signalList;
//   if (cv_update::classifyInstallTree(root, &signalList) == cv_update::InstallTreeKind::BuildTree) ...
#pragma once

#include "common/platform/file_system.h"

#include <string>
#include <vector>

namespace cv_update {

enum class InstallTreeKind : int {
    NotBuildTree = 0,   // an installed copy (or at most one stray build-ish mark)
    BuildTree = 1,      // a build tree recognised by its build markers
    Unknown = 2         // empty, unresolvable or unreadable root; callers treat it like NotBuildTree
};

// One probed folder: its normalised path and its entries in listing order, without "." and "..".
struct TreeProbe {
    std::string path;
    std::vector<DirEntry> entries;
};

// One weak build-tree signal: a short fixed key and what was seen.
struct BuildSignal {
    std::string key;
    std::string detail;
};

// Appends the signal unless its key is already in the list.
void addBuildSignal(std::vector<BuildSignal>& signalList, const std::string& key, const std::string& detail);

// Marks of an installed copy at the canonical root, in this order: ".cv_install" (a valid install
// record), ".cv_tx/", ".update/", "update lock" (.cv_update.lock, .cv_apply.lock or
// .cv_maint.lock), "Program Files path" (the root lies below $ProgramFiles, $ProgramFiles(x86) or
// $ProgramW6432). They never change the verdict; they are reported beside a build-tree verdict.
std::vector<std::string> installMarkers(const std::string& canonicalRoot, const std::vector<DirEntry>& entries);

// A strong sign (e.g. CMakeCache.txt with CMakeFiles/): true with its detail text.
bool primaryBuildSignal(const TreeProbe& probe, std::string* detail);

// The weak signs of one probe, in fixed order. Some checks (debug symbols, debug executables) are
// made only for the install root itself.
std::vector<BuildSignal> secondaryBuildSignals(const TreeProbe& probe, bool isRoot);

// The verdict for an install root. When `signalList` is given it is emptied and, for BuildTree,
// receives "<detail> @ <probe path>" for each deciding signal, then "reverse:<marker>" for each
// install marker. Logs "[update] ..." lines (debug and info).
InstallTreeKind classifyInstallTree(const std::string& installRoot, std::vector<std::string>* signalList = nullptr);

} // namespace cv_update

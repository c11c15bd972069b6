#include "agent/core/dev_tree_probe.h"

namespace cv_agent {

namespace {

constexpr int kFoldersExamined = 3;   // the folder, its parent and its grandparent

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The folder above `path`; the path itself at the top ("/", "C:/", or a text without '/').
std::string parentOf(const std::string& path) {
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos) return path;
    if (cut == 0) return "/";
    if (cut == 2 && path.size() > 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, cut);
}

} // namespace

std::string agentExeDir() {
    std::string dir;
    if (!cv_update::executableDir(&dir)) return std::string();
    return dir;
}

std::string resolveFinalPath(const std::string& path) {
    if (path.empty()) return std::string();
    std::string out;
    if (!cv_update::canonicalPath(path, out)) return std::string();
    for (char& c : out)
        if (c == '\\') c = '/';
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool listDirEntries(const std::string& folder, std::vector<DirEntry>& entries) {
    entries.clear();
    if (folder.empty()) return false;
    return cv_update::listDirectory(folder, entries);
}

bool equalsIgnoreAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

bool hasCMakeBuildMarkers(const std::vector<DirEntry>& entries) {
    bool cache = false;
    bool files = false;
    for (const DirEntry& e : entries) {
        if (!e.isDir && equalsIgnoreAsciiCase(e.name, "CMakeCache.txt")) cache = true;
        if (e.isDir && equalsIgnoreAsciiCase(e.name, "CMakeFiles")) files = true;
    }
    return cache && files;
}

bool isDevelopmentBuildTree(const std::string& folder) {
    if (folder.empty()) return false;
    std::string current = resolveFinalPath(folder);
    if (current.empty()) return false;
    for (int i = 0; i < kFoldersExamined; ++i) {
        std::vector<DirEntry> entries;
        if (listDirEntries(current, entries) && hasCMakeBuildMarkers(entries)) return true;
        const std::string parent = parentOf(current);
        if (parent.empty() || parent == current) return false;
        current = parent;
    }
    return false;
}

} // namespace cv_agent

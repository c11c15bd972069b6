#include "agent/monitor/monitor_outbox.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace cv_agent {

using cv_common::CvFile;

namespace {

bool endsWithPart(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

std::vector<OutboxEntry> entriesOf(const std::string& dir, bool withParts) {
    std::vector<OutboxEntry> out;
    if (dir.empty()) return out;
    for (const std::string& name : listDirFiles(dir)) {
        if (!withParts && endsWithPart(name)) continue;
        OutboxEntry e;
        e.name = name;
        e.path = dir + "/" + name;
        if (CvFile::isDir(e.path)) continue;
        e.size = CvFile::fileSize(e.path);
        if (e.size < 0) continue;
        e.mtime = CvFile::mtime(e.path);
        out.push_back(e);
    }
    std::sort(out.begin(), out.end(), outboxEntryBefore);
    return out;
}

// The name's last path piece; nothing for "." and "..".
std::string baseName(const std::string& name) {
    const std::string base = CvFile::safeFileName(name);
    return base == "." || base == ".." ? std::string() : base;
}

} // namespace

bool outboxEntryBefore(const OutboxEntry& a, const OutboxEntry& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.name < b.name;
}

std::string monitorDir() {
    const std::string root = cv_common::PathCfg::instance().appRoot();
    return root.empty() ? std::string() : root + "/monitor";
}

std::string outboxDir() {
    const std::string m = monitorDir();
    return m.empty() ? m : m + "/outbox";
}

std::string failedDir() {
    const std::string m = monitorDir();
    return m.empty() ? m : m + "/failed";
}

std::string workDir() {
    const std::string m = monitorDir();
    return m.empty() ? m : m + "/work";
}

bool ensureMonitorDirs(std::string* error) {
    if (monitorDir().empty()) {
        if (error) *error = "PathCfg not initialized";
        return false;
    }
    for (const std::string& dir : {workDir(), outboxDir(), failedDir()}) {
        if (!CvFile::mkdirs(dir)) {
            if (error) *error = "mkdir failed: " + dir;
            return false;
        }
    }
    return true;
}

std::vector<std::string> listDirFiles(const std::string& dir) {
    std::vector<std::string> names, out;
    if (dir.empty() || !CvFile::listDir(dir, names)) return out;
    for (const std::string& n : names)
        if (!CvFile::isDir(dir + "/" + n)) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<OutboxEntry> listOutbox() {
    return entriesOf(outboxDir(), false);
}

bool writeOutboxFile(const std::string& name, const std::string& bytes, std::string* error) {
    const std::string base = baseName(name);
    if (base.empty()) {
        if (error) *error = "empty file name";
        return false;
    }
    if (!ensureMonitorDirs(error)) return false;
    const std::string target = outboxDir() + "/" + base;
    const std::string temp = target + ".part";
    if (!CvFile::writeFile(temp, bytes)) {
        CvFile::remove(temp);
        if (error) *error = "write failed: " + temp;
        return false;
    }
    std::string renameError;
    if (cv_common::atomicReplaceFile(temp, target, &renameError)) return true;
    CvFile::remove(temp);
    if (error) *error = renameError;
    return false;
}

std::string outboxPathOf(const std::string& name) {
    const std::string dir = outboxDir();
    if (dir.empty()) return std::string();
    return dir + "/" + baseName(name);
}

bool deleteOutboxFile(const std::string& name) {
    const std::string path = outboxPathOf(name);
    if (path.empty() || path == outboxDir() + "/") return false;
    return CvFile::remove(path);
}

bool moveToFailed(const std::string& name, std::string* error) {
    const std::string base = baseName(name);
    if (base.empty()) {
        if (error) *error = "empty file name";
        return false;
    }
    if (!ensureMonitorDirs(error)) return false;
    const std::string source = outboxDir() + "/" + base;
    std::string target = failedDir() + "/" + base;
    for (int n = 1; n <= 999 && CvFile::exists(target); ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%d", n);
        target = failedDir() + "/" + base + suffix;
    }
    std::string e;
    if (cv_common::atomicReplaceFile(source, target, &e)) return true;
    if (error) *error = e;
    return false;
}

int64_t monitorStorageBytes() {
    int64_t total = 0;
    for (const std::string& dir : {outboxDir(), failedDir()})
        for (const OutboxEntry& e : entriesOf(dir, true)) total += e.size;
    return total;
}

int enforceOutboxQuota(int64_t quota, int64_t* freedOut) {
    int64_t freed = 0;
    int evicted = 0;
    int64_t total = monitorStorageBytes();
    if (total > quota) {
        for (const std::string& dir : {failedDir(), outboxDir()}) {
            if (total <= quota) break;
            for (const OutboxEntry& e : entriesOf(dir, true)) {
                if (total <= quota) break;
                if (!CvFile::remove(e.path)) continue;
                total -= e.size;
                freed += e.size;
                ++evicted;
            }
        }
        if (evicted > 0)
            CVLOG_WARN << "[Monitor] quota exceeded: evicted" << evicted << "file(s), freed" << freed << "bytes";
    }
    if (freedOut) *freedOut = freed;
    return evicted;
}

int countFailedFiles() {
    const std::string dir = failedDir();
    return dir.empty() ? 0 : static_cast<int>(listDirFiles(dir).size());
}

std::string sanitizeFileToken(const std::string& reason) {
    std::string out;
    for (const char c : reason) {
        if (out.size() >= 24) break;
        if (c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out.push_back(c);
    }
    return out;
}

std::string screenshotFileName(const std::string& studentCode, int64_t when, uint32_t counter,
                               const std::string& sanitizedReason, const std::string& format) {
    std::tm tm {};
    const std::time_t t = static_cast<std::time_t>(when);
    localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d_%02d%02d%02d", (tm.tm_year + 1900) % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    char number[16];
    std::snprintf(number, sizeof number, "%03u", counter % 1000u);
    std::string name = "screen_" + (studentCode.empty() ? std::string("unknown") : studentCode) + "_" + stamp + "_" +
                       number;
    if (!sanitizedReason.empty()) name += "_" + sanitizedReason;
    name += format == "png" ? ".png" : (format == "jpeg" ? ".jpg" : ".webp");
    return name;
}

} // namespace cv_agent

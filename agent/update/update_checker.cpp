#include "agent/update/update_checker.h"

#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/cv_http.h"
#include "common/cv_log.h"
#include "common/env_setting.h"
#include "common/platform/platform_id.h"
#include "common/version_number.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace cv_agent {

namespace {

constexpr int kBackoffSeconds[] = {3, 6, 12, 24, 48};
constexpr int kBackoffCount = 5;

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trimBlank(const std::string& s) {
    const char* blanks = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

int pauseSeconds() {
    thread_local std::mt19937 gen(static_cast<uint32_t>(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint64_t>(std::rand())));
    std::uniform_int_distribution<int> dist(0, updatePauseLimitSeconds());
    return dist(gen);
}

void syncFolderOf(const std::string& path) {
    const std::string dir = parentOf(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool containsText(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// Why a manifest does not describe a payload this agent can take; empty when it does.
std::string notForThisAgent(const cv_update::ReleaseManifest& m) {
    if (m.osArch != osArch()) return "os-arch " + m.osArch + " is not " + osArch();
    if (m.kind != cv_update::ReleaseKind::SingleFile) return "kind is not single_file";
    if (!m.files.empty() && m.files[0].path != m.entry)
        return "file " + m.files[0].path + " is not the entry " + m.entry;
    if (std::find(m.revokedBuilds.begin(), m.revokedBuilds.end(), m.build) != m.revokedBuilds.end())
        return "build " + m.buildText + " is revoked";
    return std::string();
}

} // namespace

std::string osArch() {
    return cv_update::currentPlatform();
}

std::string resolveUpdatePolicy(const UpdateConfig& config, const cv_update::ReleaseManifest& manifest,
                                const std::string& currentVersion, bool& floor) {
    floor = false;
    int a = 0, b = 0, c = 0;
    if (!manifest.minAgentVersion.empty() && cv_common::parseVersionLenient(manifest.minAgentVersion, &a, &b, &c) &&
        cv_common::compareVersions(currentVersion, manifest.minAgentVersion) < 0) {
        floor = true;
        return "force";
    }
    if (!config.policy_override.empty() && config.policy_override != "none") return config.policy_override;
    switch (manifest.policy) {
    case cv_update::UpdatePolicy::Force: return "force";
    case cv_update::UpdatePolicy::Silent: return "silent";
    default: return "prompt";
    }
}

std::string canonicalDigest(const std::string& text) {
    std::string t = trimBlank(text);
    if (t.size() >= 7 && lowerAscii(t.substr(0, 7)) == "sha256:") t = t.substr(7);
    return lowerAscii(t);
}

bool digestsEqual(const std::string& a, const std::string& b) {
    const std::string x = canonicalDigest(a);
    const std::string y = canonicalDigest(b);
    return !x.empty() && x == y;
}

std::string percentEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string buildUpdateDownloadUrl(const std::string& base, const std::string& manifestPath, const std::string& file) {
    const size_t slash = manifestPath.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : manifestPath.substr(0, slash);
    return base + prefix + "/download?platform=" + percentEncode(osArch()) + "&file=" + percentEncode(file);
}

int httpStatusOf(const std::string& error) {
    const std::string t = lowerAscii(error);
    const size_t h = t.find("http");
    size_t i = h == std::string::npos ? 0 : h + 4;
    while (i < t.size() && !(t[i] >= '0' && t[i] <= '9')) ++i;
    if (i >= t.size()) return 0;
    long long n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        n = n * 10 + (t[i] - '0');
        if (n > INT_MAX) return INT_MAX;
        ++i;
    }
    return static_cast<int>(n);
}

std::string fileNameOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool isAbsolutePath(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return true;
    const unsigned char c = static_cast<unsigned char>(path[0]);
    return path.size() >= 2 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

std::string joinDirFile(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/' || dir.back() == '\\') return dir + name;
    return dir + "/" + name;
}

std::string currentDirectory() {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return ".";
    return std::string(buf);
}

std::string makeAbsolute(const std::string& path) {
    if (path.empty()) return currentDirectory();
    if (isAbsolutePath(path)) return path;
    return joinDirFile(currentDirectory(), path);
}

std::string parentOf(const std::string& t) {
    const size_t cut = t.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    if (cut == 0) return t.substr(0, 1);
    if (cut == 2 && t[1] == ':' && t.size() > 2) return t.substr(0, 3);
    return t.substr(0, cut);
}

bool appendFile(const std::string& destination, const std::string& source) {
    FILE* in = cv_common::CvFile::openFile(source, "rb");
    if (!in) return false;
    FILE* out = cv_common::CvFile::openFile(destination, "ab");
    if (!out) {
        std::fclose(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buf(65536);
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n > 0 && std::fwrite(buf.data(), 1, n, out) != n) {
            ok = false;
            break;
        }
        if (n < buf.size()) {
            if (std::ferror(in)) ok = false;
            break;
        }
    }
    if (std::fclose(in) != 0) ok = false;
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

bool replaceFile(const std::string& source, const std::string& destination) {
    if (::rename(source.c_str(), destination.c_str()) != 0) return false;
    syncFolderOf(destination);
    return true;
}

// ---- the checker --------------------------------------------------------------------------------

UpdateChecker::UpdateChecker()
    : fetch(&UpdateChecker::defaultFetch),
      download(&UpdateChecker::defaultDownload),
      downloadRange(&UpdateChecker::defaultDownloadRange),
      verifySignature([](const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
          return cv_common::verifyManifestSignature(data.data(), data.size(), sig.data(), sig.size());
      }),
      sha256File(&UpdateChecker::defaultSha256File),
      sleep(&UpdateChecker::defaultSleep) {}

std::string UpdateChecker::teacherBase() const {
    return baseProvider_ ? baseProvider_() : std::string();
}

ManifestFetchResult UpdateChecker::fetchManifest(const std::string& base, cv_update::ReleaseManifest& out,
                                                 std::string& error) {
    const std::string platform = percentEncode(osArch());
    const FetchReply manifest = fetch(base + config_.manifest_path + "?platform=" + platform);
    if (!manifest.ok) {
        error = "manifest fetch failed: " + manifest.error;
        return ManifestFetchResult::FetchFailed;
    }
    const FetchReply signature = fetch(base + config_.manifest_path + ".sig?platform=" + platform);
    if (!signature.ok) {
        error = "signature fetch failed: " + signature.error;
        return ManifestFetchResult::FetchFailed;
    }
    if (verifySignature(manifest.body, signature.body) != cv_common::SigError::Ok) {
        error = "manifest signature rejected";
        return ManifestFetchResult::Refused;
    }
    cv_update::ReleaseManifest parsed;
    std::string parseError;
    const std::string text(manifest.body.begin(), manifest.body.end());
    if (cv_update::parseManifest(text, parsed, &parseError) != cv_update::ManifestError::Ok) {
        error = "manifest parse failed: " + parseError;
        return ManifestFetchResult::Refused;
    }
    if (!config_.appId.empty() && parsed.app != config_.appId) {
        error = "manifest app mismatch: expected " + config_.appId + ", got " + parsed.app;
        return ManifestFetchResult::Refused;
    }
    // Only a release built for this agent may be fetched and installed here.
    const std::string why = notForThisAgent(parsed);
    if (!why.empty()) {
        error = "manifest not for this agent: " + why;
        return ManifestFetchResult::Refused;
    }
    out = parsed;
    return ManifestFetchResult::Accepted;
}

bool UpdateChecker::decide(UpdateCheckResult& r, cv_update::ReleaseManifest& manifest, std::string& base) {
    r = UpdateCheckResult();
    r.currentVersion = currentVersion_;
    r.currentBuild = currentBuild_;
    if (!config_.enabled) {
        r.kind = UpdateCheckKind::Skipped;
        r.message = "update disabled";
        return false;
    }
    base = teacherBase();
    if (base.empty()) {
        r.kind = UpdateCheckKind::Skipped;
        r.message = "teacher host not configured";
        return false;
    }
    std::string error;
    const ManifestFetchResult f = fetchManifest(base, manifest, error);
    if (f != ManifestFetchResult::Accepted) {
        r.kind = f == ManifestFetchResult::FetchFailed ? UpdateCheckKind::Failed : UpdateCheckKind::Rejected;
        r.message = error;
        return false;
    }
    r.newVersion = manifest.version;
    r.newBuild = manifest.buildText;
    if (!isNewerRelease(r.newVersion, r.newBuild, r.currentVersion, r.currentBuild)) {
        r.kind = UpdateCheckKind::UpToDate;
        r.message = "already up to date";
        return false;
    }
    return true;
}

UpdateCheckResult UpdateChecker::check() {
    UpdateCheckResult r;
    cv_update::ReleaseManifest manifest;
    std::string base;
    if (!decide(r, manifest, base)) return r;
    bool floor = false;
    r.kind = UpdateCheckKind::Available;
    r.policy = resolveUpdatePolicy(config_, manifest, currentVersion_, floor);
    r.message = floor ? "update available (min_agent_version floor)" : "update available";
    return r;
}

UpdateCheckResult UpdateChecker::checkAndDownload() {
    using cv_common::CvFile;
    UpdateCheckResult r;
    cv_update::ReleaseManifest manifest;
    std::string base;
    if (!decide(r, manifest, base)) return r;
    bool floor = false;
    r.policy = resolveUpdatePolicy(config_, manifest, currentVersion_, floor);
    const std::string note = floor ? " (min_agent_version floor)" : "";
    if (manifest.files.empty()) {
        r.kind = UpdateCheckKind::Rejected;
        r.message = "manifest carries no SHA-256 digest for the payload (no file entry)";
        return r;
    }

    sleep(pauseSeconds());

    std::string folder = downloadDir_;
    if (folder.empty()) folder = config_.download_path;
    if (folder.empty()) folder = currentDirectory();
    else if (!isAbsolutePath(folder)) folder = joinDirFile(currentDirectory(), folder);

    std::string target;
    if (!stagingPath_.empty()) {
        const std::string t = isAbsolutePath(stagingPath_) ? stagingPath_ : joinDirFile(folder, stagingPath_);
        folder = makeAbsolute(parentOf(t));
        target = joinDirFile(folder, fileNameOf(t));
    } else {
        const std::string app = config_.appId.empty() ? std::string("agent") : config_.appId;
        const std::string ext = manifest.osArch.compare(0, 4, "win-") == 0 ? ".exe" : "";
        target = joinDirFile(folder, app + "_" + manifest.version + "_" + manifest.buildText + ext);
    }
    if (!CvFile::mkdirs(folder)) {
        r.kind = UpdateCheckKind::Failed;
        r.message = "cannot create target dir: " + folder;
        return r;
    }

    const cv_update::ReleaseFile& payload = manifest.files[0];
    const std::string expected = payload.sha256;
    const int64_t expectedSize = payload.size;

    if (CvFile::exists(target)) {
        std::string digest;
        if (sha256File(target, digest) && digestsEqual(digest, expected)) {
            r.kind = UpdateCheckKind::Downloaded;
            r.path = target;
            r.sha256 = digest;
            r.message = "already downloaded" + note;
            return r;
        }
        CVLOG_WARN << "[update] existing target failed digest check, re-downloading:" << target;
        CvFile::remove(target);
    }

    const std::string url = buildUpdateDownloadUrl(base, config_.manifest_path, payload.path);
    const std::string part = target + ".part";
    const std::string partNote = part + ".sha256";

    // A part is continued only when it was started for this very payload.
    if (CvFile::exists(part)) {
        std::string recorded;
        if (!CvFile::readFile(partNote, recorded) || !digestsEqual(recorded, expected)) {
            CvFile::remove(part);
            CvFile::remove(partNote);
        }
    } else {
        CvFile::remove(partNote);
    }

    int count503 = 0;
    bool restarted416 = false;
    std::string error;
    for (;;) {
        error.clear();
        uint64_t offset = 0;
        if (CvFile::exists(part) && CvFile::fileSize(part) > 0) {
            const int64_t size = CvFile::fileSize(part);
            if (expectedSize == 0 || size < expectedSize) {
                offset = static_cast<uint64_t>(size);
            } else {
                CvFile::remove(part);
            }
        }
        if (!CvFile::exists(partNote) && !CvFile::writeFile(partNote, canonicalDigest(expected) + "\n")) {
            r.kind = UpdateCheckKind::Failed;
            r.message = "cannot write " + partNote;
            return r;
        }
        const bool fetched = downloadRange ? downloadRange(url, part, offset, error) : download(url, part, error);
        if (fetched) break;
        const int s = httpStatusOf(error);
        if ((s == 416 || containsText(error, "416")) && !restarted416) {
            CvFile::remove(part);
            restarted416 = true;
            continue;
        }
        if ((s == 503 || containsText(error, "503")) && count503 < kBackoffCount) {
            sleep(kBackoffSeconds[count503]);
            ++count503;
            continue;
        }
        r.kind = UpdateCheckKind::Failed;
        r.message = "download failed: " + error + (count503 > 0 ? " (after 503 backoff)" : "");
        return r;
    }

    std::string digest;
    if (!sha256File(part, digest)) {
        CvFile::remove(part);
        CvFile::remove(partNote);
        r.kind = UpdateCheckKind::Failed;
        r.message = "sha256 read failed";
        return r;
    }
    r.sha256 = digest;
    if (!digestsEqual(digest, expected)) {
        CvFile::remove(part);
        CvFile::remove(partNote);
        r.kind = UpdateCheckKind::Failed;
        r.message = "sha256 mismatch: expected " + expected + ", got " + digest;
        CVLOG_ERROR << "[update] digest mismatch, discarded" << part;
        return r;
    }
    // The staged file is an executable for the installer to put in place.
    const int mode = payload.mode != 0 ? (payload.mode & 0777) : 0755;
    ::chmod(part.c_str(), static_cast<mode_t>(mode));
    if (!replaceFile(part, target)) {
        CvFile::remove(part);
        CvFile::remove(partNote);
        r.kind = UpdateCheckKind::Failed;
        r.message = "atomic rename failed: " + target;
        return r;
    }
    CvFile::remove(partNote);
    r.kind = UpdateCheckKind::Downloaded;
    r.path = target;
    r.message = "downloaded" + note;
    return r;
}

// ---- default hooks ------------------------------------------------------------------------------

UpdateChecker::FetchReply UpdateChecker::defaultFetch(const std::string& url) {
    FetchReply reply;
    try {
        const cv_common::Http::Response res = cv_common::Http::Call::get(url).timeout(8000).clearSavePath().execute();
        reply.status = res.httpStatus;
        reply.body.assign(res.body.begin(), res.body.end());
        reply.error = res.message;
        reply.ok = res.errorType == cv_common::Http::NoError && res.httpStatus == 200;
        if (!reply.ok && reply.error.empty()) reply.error = "http " + std::to_string(res.httpStatus);
    } catch (...) {
        reply = FetchReply();
        reply.error = "exception";
    }
    return reply;
}

bool UpdateChecker::defaultDownload(const std::string& url, const std::string& path, std::string& error) {
    try {
        const cv_common::Http::Response res =
            cv_common::Http::Call::download(url).timeout(120000).saveTo(path).keepPartial().execute();
        if (res.errorType == cv_common::Http::NoError) return true;
        // What arrived before a cut becomes the part, for the next attempt to continue.
        const std::string received = path + ".part";
        if (cv_common::CvFile::fileSize(received) > 0) replaceFile(received, path);
        cv_common::CvFile::remove(received);
        error = "http " + std::to_string(res.httpStatus) + " " + res.message;
        return false;
    } catch (...) {
        error = "exception";
        return false;
    }
}

bool UpdateChecker::defaultDownloadRange(const std::string& url, const std::string& path, uint64_t offset,
                                         std::string& error) {
    using cv_common::CvFile;
    const std::string tmp = path + ".rtmp";
    try {
        CvFile::remove(tmp);
        cv_common::Http::Call call = cv_common::Http::Call::download(url);
        call.timeout(120000).saveTo(tmp).keepPartial();
        if (offset > 0) call.header("Range", "bytes=" + std::to_string(offset) + "-");
        const cv_common::Http::Response res = call.execute();
        if (res.errorType != cv_common::Http::NoError || res.httpStatus < 200 || res.httpStatus > 299) {
            // A body cut off by the connection: what arrived is kept for the next attempt.
            const std::string received = tmp + ".part";
            if (res.errorType != cv_common::Http::NoError && CvFile::fileSize(received) > 0) {
                if (offset > 0 && res.httpStatus == 206) appendFile(path, received);
                else if (res.httpStatus >= 200 && res.httpStatus <= 299) replaceFile(received, path);
            }
            CvFile::remove(received);
            CvFile::remove(tmp);
            error = "http " + std::to_string(res.httpStatus) + " " + res.message;
            return false;
        }
        if (offset > 0 && res.httpStatus == 206) {
            const bool ok = appendFile(path, tmp);
            CvFile::remove(tmp);
            if (!ok) error = "append failed";
            return ok;
        }
        if (!replaceFile(tmp, path)) {
            CvFile::remove(tmp);
            error = "replace failed";
            return false;
        }
        return true;
    } catch (...) {
        CvFile::remove(tmp + ".part");
        CvFile::remove(tmp);
        error = "exception";
        return false;
    }
}

bool UpdateChecker::defaultSha256File(const std::string& path, std::string& hex) {
    return cv_common::sha256FileHex(path, hex);
}

void UpdateChecker::defaultSleep(int seconds) {
    if (seconds <= 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

int updatePauseLimitSeconds() {
    constexpr long kLongestPause = 60;
    long value = kLongestPause;
    if (!cv_common::wholeNumberSetting(std::getenv(kUpdatePauseLimitVariable), kLongestPause, &value))
        value = kLongestPause;
    return static_cast<int>(value);
}

} // namespace cv_agent

#include "tools/updater/updater_run.h"

#include "common/build_info.h"
#include "common/child_process.h"
#include "common/cv_zip.h"
#include "common/manifest_signature.h"
#include "common/path_cfg.h"
#include "common/platform/platform_id.h"
#include "common/update/file_lock.h"
#include "common/update/http_download.h"
#include "common/update/install_record.h"
#include "common/update/manifest.h"
#include "common/update/staged_updater.h"
#include "common/update/update_paths.h"
#include "common/update/updater_bootstrap.h"
#include "common/update/updater_files.h"
#include "common/version_number.h"

#include <minizip/unzip.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace cv_updater {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool pathPresent(const std::string& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool isDir(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeTree(const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return !ec && !pathPresent(p);
}

void fsyncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

int64_t mtimeMs(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string testEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Test hook: the run stops for good at this step (a test kills it there).
void pausePoint(const std::string& step) {
    if (testEnv("CV_UPDATER_TEST_PAUSE") != step) return;
    for (;;) sleepMs(1000);
}

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t c = s.find(',', start);
        const std::string part = s.substr(start, c == std::string::npos ? std::string::npos : c - start);
        if (!part.empty()) out.push_back(part);
        if (c == std::string::npos) break;
        start = c + 1;
    }
    return out;
}

// Runs a program with a time limit; its standard output is returned in `out`.
bool runProgram(const std::string& exe, const std::vector<std::string>& args, int timeoutMs, const std::string& outPath,
                int* exitCode, std::string* out, std::string* error) {
    ::unlink(outPath.c_str());
    ::unlink((outPath + ".err").c_str());
    cv_common::ChildProcess child;
    if (!child.spawn(exe, args, outPath, outPath + ".err", error)) return false;
    int code = -1;
    if (!child.wait(timeoutMs, &code)) {
        child.terminateTree();
        child.wait(5000, &code);
        if (error) *error = "timed out after " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    if (exitCode) *exitCode = code;
    if (out) cv_update::readWholeFile(outPath, *out, nullptr);
    ::unlink(outPath.c_str());
    return true;
}

bool isDiskFullErrno(int e) { return e == ENOSPC || e == EFBIG || e == EDQUOT; }

// The swap: exchange two paths in one step; where the file system refuses that, two renames
// with the parent synced after each (`viaRenames` tells which one happened).
enum class SwapResult { Ok, Failed };

} // namespace

bool parseArguments(const std::vector<std::string>& args, RunOptions* out, std::string* error) {
    RunOptions o;
    auto fail = [error](const std::string& t) {
        if (error) *error = t;
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--auto") o.autoMode = true;
        else if (a == "--recover") o.recoverMode = true;
        else if (a == "--relaunch") o.relaunch = true;
        else if (a == "--app") { if (!value(&o.app)) return fail("--app needs a value"); }
        else if (a == "--channel") { if (!value(&o.channel)) return fail("--channel needs a value"); }
        else if (a == "--install-root") { if (!value(&o.installRoot)) return fail("--install-root needs a value"); }
        else if (a == "--update-base") {
            if (!value(&v)) return fail("--update-base needs a value");
            o.updateBases = splitComma(v);
        } else if (a == "--wait-pid" || a == "--kill-timeout") {
            int64_t n = 0;
            if (!value(&v) || !cv_common::parseNonNegativeInt64(v, &n)) return fail(a + " needs a number");
            if (a == "--wait-pid") o.waitPid = n;
            else o.killTimeoutSec = static_cast<int>(std::min<int64_t>(n, 3600));
        } else {
            return fail("unknown argument: " + a);
        }
    }
    if (o.autoMode == o.recoverMode) return fail("exactly one of --auto and --recover");
    if (o.app.empty() || o.installRoot.empty()) return fail("--app and --install-root are required");
    if (o.app.find('/') != std::string::npos || o.app == "." || o.app == "..") return fail("bad --app");
    if (o.autoMode && (o.channel.empty() || o.updateBases.empty()))
        return fail("--auto needs --channel and --update-base");
    while (o.installRoot.size() > 1 && o.installRoot.back() == '/') o.installRoot.pop_back();
    if (o.installRoot.empty() || o.installRoot[0] != '/') return fail("--install-root must be absolute");
    *out = std::move(o);
    return true;
}

namespace {

class Run {
public:
    explicit Run(const RunOptions& o) : o_(o) {
        cv_common::PathCfg::instance().init("corvelware", o_.app);
        paths_ = cv_update::UpdatePaths(o_.installRoot, cv_common::PathCfg::instance().orgRoot(), o_.app);
        root_ = o_.installRoot;
        const size_t slash = root_.rfind('/');
        parent_ = slash == 0 ? std::string("/") : root_.substr(0, slash);
        name_ = root_.substr(slash + 1);
        std::error_code ec;
        fs::create_directories(paths_.updateDir(), ec);
        log_ = std::fopen((paths_.updateDir() + "/cv_updater.log").c_str(), "a");
        st_.app = o_.app;
        st_.kind = "in_place";
    }

    ~Run() {
        stopHeartbeat();
        if (log_) std::fclose(log_);
    }

    int run() {
        log("[cv_updater] start", std::string(o_.autoMode ? "--auto" : "--recover") + " root=" + root_);
        // A two-rename swap cut between its renames leaves R missing, and its lock with it.
        const Restore restore = pathPresent(root_) ? Restore::RootPresent : restoreMissingRoot();
        if (restore == Restore::Refused) return refusedCode_;
        if (restore == Restore::RootPresent) {
            const cv_update::LockResult lr = lock_.tryAcquire(paths_.updateLock());
            if (lr != cv_update::LockResult::Acquired) return refuseLock(lr, paths_.updateLock());
        }
        startHeartbeat();
        cv_update::Journal j;
        if (o_.recoverMode || (cv_update::readJournal(paths_, &j, nullptr) && j.root == root_) ||
            pendingMarker(nullptr))
            return recover();
        return autoRun();
    }

private:
    // ---------------------------------------------------------------- logging and status
    void log(const std::string& head, const std::string& text) {
        if (!log_) return;
        char stamp[32];
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        std::fprintf(log_, "%s %s %s\n", stamp, head.c_str(), text.c_str());
        std::fflush(log_);
    }

    void writeStatusLocked() {
        st_.updatedAt = nowMs() / 1000;
        std::string err;
        if (!cv_update::writeStatusFile(paths_.statusJson(), st_, &err)) log("[cv_updater] status write failed:", err);
    }

    void setStatus(const std::string& phase, const std::string& error = std::string(),
                   const std::string& message = std::string()) {
        std::lock_guard<std::mutex> g(mu_);
        st_.phase = phase;
        st_.error = error;
        st_.message = message;
        if (phase != "downloading") st_.hasProgress = false;
        // The log line goes first: whoever sees a phase in the status file finds it in the log.
        log("[cv_updater] phase", phase + (error.empty() ? "" : " error=" + error) +
                                      (message.empty() ? "" : " message=" + message));
        writeStatusLocked();
    }

    void startHeartbeat() {
        beat_ = std::thread([this] {
            while (!stop_.load()) {
                for (int i = 0; i < 10 && !stop_.load(); ++i) sleepMs(100);
                std::lock_guard<std::mutex> g(mu_);
                if (!stop_.load() && !st_.phase.empty()) writeStatusLocked();
            }
        });
    }

    void stopHeartbeat() {
        stop_.store(true);
        if (beat_.joinable()) beat_.join();
    }

    int refuseLock(cv_update::LockResult lr, const std::string& path) {
        const bool denied = lr == cv_update::LockResult::Denied;
        const bool busy = lr == cv_update::LockResult::Busy;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (st_.txid.empty()) st_.txid = cv_update::newTxid();
        }
        setStatus("failed", denied ? "not_writable" : busy ? "lock_busy" : "io_error", "cannot take " + path);
        log("[cv_updater] refused:", st_.error + " " + path);
        return denied ? kExitNotWritable : busy ? kExitLockBusy : kExitFailed;
    }

    enum class Restore { RootPresent, Restored, Refused };

    // R is missing: a swap by two renames was cut after R went to the side. The journal names
    // the transaction; its parked tree .<name>.cv_old.<txid> goes back to R. The parked tree's
    // own lock file is taken first: an updater still working on that transaction holds it, and
    // two recoveries cannot both restore. The lock moves with its tree, so once the tree is back
    // the run holds R's lock. Without a journal for R nothing is guessed (an older .cv_old of an
    // earlier commit may lie beside R).
    Restore restoreMissingRoot() {
        auto refuse = [this](const std::string& txid, const std::string& message) {
            {
                std::lock_guard<std::mutex> g(mu_);
                st_.txid = txid.empty() ? cv_update::newTxid() : txid;
            }
            setStatus("commit_blocked", "repair_required", message);
            log("[cv_updater] refused: repair_required", message);
            refusedCode_ = kExitFailed;
            return Restore::Refused;
        };
        cv_update::Journal j;
        std::string err;
        if (!cv_update::readJournal(paths_, &j, &err) || j.root != root_) {
            if (pathPresent(root_)) return Restore::RootPresent;
            return refuse(std::string(), "install root " + root_ + " is missing and no journal names it");
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            st_.txid = j.txid;
        }
        const std::string parked = oldTreeOf(j.txid);
        if (!isDir(parked)) {
            if (pathPresent(root_)) return Restore::RootPresent;
            return refuse(j.txid, "install root " + root_ + " is missing and so is " + parked);
        }
        const cv_update::LockResult lr = lock_.tryAcquire(parked + "/" + kLockName);
        if (lr != cv_update::LockResult::Acquired) {
            refusedCode_ = refuseLock(lr, parked + "/" + kLockName);
            return Restore::Refused;
        }
        if (::renameat2(AT_FDCWD, parked.c_str(), AT_FDCWD, root_.c_str(), RENAME_NOREPLACE) != 0) {
            int e = errno;
            if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
                // The directory rename below never replaces a tree that is not empty.
                e = ::rename(parked.c_str(), root_.c_str()) == 0 ? 0 : errno;
            }
            if (e != 0) {
                lock_.release();
                return refuse(j.txid, "cannot put " + parked + " back at " + root_ + ": " + std::strerror(e));
            }
        }
        fsyncDir(parent_);
        log("[cv_updater] install root was missing (swap cut between its renames); previous tree put back:",
            parked + " -> " + root_);
        return Restore::Restored;
    }

    // The lock of the tree at `tree` (its .cv_update.lock, which travels with it) held in `lock`.
    bool holdTreeLock(cv_update::FileLock& lock, const std::string& tree) {
        if (lock.held()) return true;
        const cv_update::LockResult lr = lock.tryAcquire(tree + "/" + kLockName);
        if (lr == cv_update::LockResult::Acquired) return true;
        log("[cv_updater] cannot take the lock of", tree + " (result " + std::to_string(static_cast<int>(lr)) + ")");
        return false;
    }

    // A refusal before the switch: the new tree goes, R stays as it is.
    int failBefore(const std::string& word, const std::string& message) {
        if (!newTree_.empty()) removeTree(newTree_);
        setStatus("failed", word, message);
        log("[cv_updater] failed:", word + " " + message);
        return kExitFailed;
    }

    std::string newTreeOf(const std::string& txid) const { return parent_ + "/." + name_ + ".cv_new." + txid; }
    std::string oldTreeOf(const std::string& txid) const { return parent_ + "/." + name_ + ".cv_old." + txid; }

    // A transaction folder inside R/.cv_tx (its txid in *txid).
    bool pendingMarker(std::string* txid) const {
        std::error_code ec;
        for (fs::directory_iterator it(paths_.txMarker(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().string();
            if (!n.empty() && n[0] != '.' && isDir(it->path().string())) {
                if (txid) *txid = n;
                return true;
            }
        }
        return false;
    }

    void cleanupSiblings(const std::string& infix, const std::string& keep) {
        const std::string prefix = "." + name_ + infix;
        std::error_code ec;
        for (fs::directory_iterator it(parent_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().string();
            if (n.compare(0, prefix.size(), prefix) == 0 && it->path().string() != keep) {
                log("[cv_updater] removing", it->path().string());
                removeTree(it->path().string());
            }
        }
    }

    // ---------------------------------------------------------------- the swap
    bool swapTrees(const std::string& a, const std::string& b, const std::string& parkPath, bool* viaRenames) {
        // a: the tree to put at b; b's content moves to parkPath.
        *viaRenames = false;
        if (testEnv("CV_UPDATER_TEST_SWAP") != "two_renames") {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
                fsyncDir(parent_);
                if (::rename(a.c_str(), parkPath.c_str()) != 0)
                    log("[cv_updater] cannot park the previous tree:", std::strerror(errno));
                fsyncDir(parent_);
                return true;
            }
            const int e = errno;
            if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
                log("[cv_updater] exchange failed:", std::strerror(e));
                return false;
            }
            log("[cv_updater] exchange refused by the file system:", std::string(std::strerror(e)) + " — two renames");
        }
        *viaRenames = true;
        if (::rename(b.c_str(), parkPath.c_str()) != 0) {
            log("[cv_updater] rename failed:", std::string(std::strerror(errno)) + " " + b);
            return false;
        }
        fsyncDir(parent_);
        pausePoint("between_renames");
        if (::rename(a.c_str(), b.c_str()) != 0) {
            log("[cv_updater] rename failed:", std::string(std::strerror(errno)) + " " + a);
            ::rename(parkPath.c_str(), b.c_str());
            fsyncDir(parent_);
            return false;
        }
        fsyncDir(parent_);
        return true;
    }

    // ---------------------------------------------------------------- --auto
    int autoRun() {
        txid_ = cv_update::newTxid();
        {
            std::lock_guard<std::mutex> g(mu_);
            st_.txid = txid_;
        }
        setStatus("checking");
        cleanupSiblings(".cv_new.", std::string());

        const std::string platform = cv_update::currentPlatform();
        const std::string work = paths_.updateDir() + "/work";
        std::error_code ec;
        fs::create_directories(work, ec);

        std::string why;
        if (!installedVersion(&current_, &why))
            return failBefore("version_unknown", "the installed version cannot be read: " + why);
        {
            std::lock_guard<std::mutex> g(mu_);
            st_.current = current_;
        }
        const std::string manifestPath = work + "/manifest.json";
        const std::string sigPath = work + "/manifest.json.sig";

        std::string base;
        int tier = 0;
        for (size_t i = 0; i < o_.updateBases.size(); ++i) {
            const std::string& b = o_.updateBases[i];
            const std::string url = cv_update::bucketUrl(b, "cv_apps", o_.app, o_.channel, platform, "manifest.json");
            if (fetch(url, manifestPath, static_cast<int64_t>(cv_update::kMaxManifestBytes)) &&
                fetch(url + ".sig", sigPath, 4096)) {
                base = b;
                tier = static_cast<int>(i) + 1;
                break;
            }
            log("[cv_updater] source unreachable:", url);
        }
        if (base.empty()) return failBefore("manifest_unavailable", "no update source answered");
        {
            std::lock_guard<std::mutex> g(mu_);
            st_.updateBaseUsed = base;
            st_.updateTierUsed = tier;
            st_.updateTierName = "tier" + std::to_string(tier);
        }

        std::string doc, sig;
        cv_update::readWholeFile(manifestPath, doc, nullptr);
        cv_update::readWholeFile(sigPath, sig, nullptr);
        if (cv_common::verifyManifestSignature(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(),
                                               reinterpret_cast<const uint8_t*>(sig.data()),
                                               sig.size()) != cv_common::SigError::Ok)
            return failBefore("signature_invalid", "manifest signature does not verify");
        cv_update::ReleaseManifest m;
        std::string err;
        if (cv_update::parseManifest(doc, m, &err) != cv_update::ManifestError::Ok)
            return failBefore("manifest_invalid", err);
        if (m.app != o_.app || m.channel != o_.channel || m.osArch != platform)
            return failBefore("manifest_invalid", "manifest is for " + m.app + "/" + m.channel + "/" + m.osArch);
        target_ = {m.version, m.buildText};
        {
            std::lock_guard<std::mutex> g(mu_);
            st_.target = target_;
        }

        if (!cv_common::isNewerRelease(m.version, m.buildText, current_.version, current_.build)) {
            setStatus("no_update", std::string(), "installed " + current_.version + " (" + current_.build + ")");
            return kExitOk;
        }
        std::string rejectedText;
        cv_update::VersionRef rejected;
        if (cv_update::readWholeFile(paths_.updateDir() + "/rejected_target.json", rejectedText, nullptr) &&
            cv_update::parseRejectedTarget(rejectedText, &rejected) && rejected.version == m.version &&
            rejected.build == m.buildText) {
            setStatus("no_update", std::string(), "target " + m.version + " (" + m.buildText + ") was rolled back");
            return kExitOk;
        }

        if (m.kind == cv_update::ReleaseKind::Reinstall) {
            {
                std::lock_guard<std::mutex> g(mu_);
                st_.kind = "reinstall";
                st_.installerUrl = m.installerUrl;
                st_.installerVersion = m.installerVersion;
                st_.installerBuild = m.hasInstallerBuild ? std::to_string(m.installerBuild) : std::string();
                st_.installerSize = m.installerSize;
                st_.installerSha256 = m.installerSha256;
            }
            setStatus("reinstall_required", std::string(), "release needs a full reinstall");
            return kExitOk;   // no relaunch: the prompt would come back at every start
        }
        if (m.kind != cv_update::ReleaseKind::InPlace || !m.hasPackage || m.packageName.empty() || m.entry.empty())
            return failBefore("manifest_invalid", "not an in-place release with a package");

        // ---- downloading
        const std::string pkg = paths_.updateDir() + "/download/" + o_.app + "-" + m.version + "-" + m.buildText + ".pkg";
        fs::create_directories(paths_.updateDir() + "/download", ec);
        cleanupDownloads(pkg);
        {
            std::lock_guard<std::mutex> g(mu_);
            st_.packageSize = m.packageSize;
        }
        setStatus("downloading");
        cv_update::HttpDownloadOptions d;
        d.url = cv_update::bucketUrl(base, "cv_apps", o_.app, o_.channel, m.version, platform, m.packageName);
        d.destPath = pkg;
        d.connectTimeoutMs = 10000;
        d.sendTimeoutMs = 60000;
        d.maxBytes = m.packageSize;
        d.progress = [this](int64_t received, int64_t total) {
            std::lock_guard<std::mutex> g(mu_);
            st_.packageDownloaded = received;
            st_.hasProgress = true;
            st_.progressReceived = received;
            st_.progressTotal = total > 0 ? total : 0;
            st_.progressPercent = total > 0 ? std::min<int64_t>(100, received * 100 / total) : 0;
        };
        const cv_update::HttpDownloadResult r = cv_update::httpDownloadFile(d);
        if (!r.ok) {
            if (r.error.compare(0, 16, "download exceeds") == 0) {
                ::unlink((pkg + ".part").c_str());
                return failBefore("size_mismatch", r.error);
            }
            if (isDiskFullErrno(static_cast<int>(r.systemError))) return failBefore("disk_full", r.error);
            return failBefore("download_failed", r.error);
        }

        // ---- verifying
        setStatus("verifying");
        struct stat pst{};
        if (::stat(pkg.c_str(), &pst) != 0 || pst.st_size != m.packageSize) {
            ::unlink(pkg.c_str());
            return failBefore("size_mismatch", "package size differs from the manifest");
        }
        std::string digest;
        if (!cv_common::sha256FileHex(pkg, digest)) return failBefore("io_error", "cannot read the package");
        if (cv_update::asciiLower(digest) != cv_update::asciiLower(m.packageSha256)) {
            ::unlink(pkg.c_str());
            return failBefore("sha256_mismatch", "package SHA-256 differs from the manifest");
        }

        // ---- extracting
        setStatus("extracting");
        newTree_ = newTreeOf(txid_);
        removeTree(newTree_);
        if (::mkdir(newTree_.c_str(), 0755) != 0)
            return failBefore(isDiskFullErrno(errno) ? "disk_full" : "io_error",
                              std::string("cannot create the new tree: ") + std::strerror(errno));
        if (!checkEntryKinds(pkg, &err)) return failBefore("package_invalid", err);
        uint64_t total = 0;
        for (const auto& f : m.files) total += static_cast<uint64_t>(f.size);
        cv_common::CvZip::ExtractLimits lim;
        lim.maxTotalBytes = total;
        lim.maxEntries = m.files.size() * 2 + 16;
        errno = 0;
        if (!cv_common::CvZip::extract(pkg, newTree_, lim, &err)) {
            const int e = errno;
            if (isDiskFullErrno(e) || lacksRoom(total)) return failBefore("disk_full", "no room to extract: " + err);
            return failBefore("package_invalid", err.empty() ? std::string("package cannot be extracted") : err);
        }

        // ---- validating
        setStatus("validating");
        if (!validateTree(m, &err)) return failBefore("package_invalid", err);
        if (!writeRecord(newTree_ + "/" + cv_update::kInstallRecordFileName, m, &err))
            return failBefore(lacksRoom(4096) ? "disk_full" : "io_error", err);
        if (!fs::create_directories(newTree_ + "/.cv_tx/" + txid_, ec))
            return failBefore("io_error", "cannot create the transaction folder");
        entry_ = m.entry;

        // ---- the console's decision
        setStatus("awaiting_decision");
        pausePoint("awaiting_decision");
        const std::string decision = awaitDecision();
        if (decision != "apply") {
            removeTree(newTree_);
            setStatus("cancelled", std::string(), decision.empty() ? "no decision" : "cancelled by the console");
            return kExitOk;
        }
        setStatus("applying");
        waitForConsole();
        return switchAndCheck();
    }

    bool fetch(const std::string& url, const std::string& dest, int64_t maxBytes) {
        cv_update::HttpDownloadOptions d;
        d.url = url;
        d.destPath = dest;
        d.resume = false;
        d.keepPartial = false;
        d.connectTimeoutMs = 5000;
        d.sendTimeoutMs = 15000;
        d.maxBytes = maxBytes;
        ::unlink(dest.c_str());
        const cv_update::HttpDownloadResult r = cv_update::httpDownloadFile(d);
        if (!r.ok) log("[cv_updater] fetch failed:", url + " " + r.error);
        return r.ok;
    }

    // Downloads of other releases are left-overs.
    void cleanupDownloads(const std::string& keep) {
        std::error_code ec;
        for (fs::directory_iterator it(paths_.updateDir() + "/download", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string p = it->path().string();
            if (p != keep && p != keep + ".part") ::unlink(p.c_str());
        }
    }

    bool lacksRoom(uint64_t needed) const {
        struct rlimit rl{};
        if (::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < needed) return true;
        struct statvfs sv{};
        if (::statvfs(parent_.c_str(), &sv) == 0 &&
            static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize < needed)
            return true;
        return false;
    }

    // Only plain files and folders: symbolic links and device entries are refused.
    static bool checkEntryKinds(const std::string& zipPath, std::string* error) {
        unzFile uf = unzOpen64(zipPath.c_str());
        if (!uf) {
            *error = "package is not a zip archive";
            return false;
        }
        bool ok = true;
        for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
            unz_file_info64 info{};
            char name[1024];
            if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
                *error = "unreadable zip entry";
                ok = false;
                break;
            }
            const uint32_t host = static_cast<uint32_t>(info.version >> 8);
            const uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16);
            if (host == 3 && (mode & S_IFMT) != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) {
                *error = std::string("zip entry is not a plain file: ") + name;
                ok = false;
                break;
            }
        }
        unzClose(uf);
        return ok;
    }

    bool validateTree(const cv_update::ReleaseManifest& m, std::string* error) {
        std::map<std::string, const cv_update::ReleaseFile*> want;
        for (const auto& f : m.files) want[f.path] = &f;
        std::error_code ec;
        size_t seen = 0;
        const size_t base = newTree_.size() + 1;
        for (fs::recursive_directory_iterator it(newTree_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string p = it->path().string();
            const std::string rel = p.substr(base);
            struct stat st{};
            if (::lstat(p.c_str(), &st) != 0) return fail(error, "cannot read " + rel);
            if (S_ISDIR(st.st_mode)) continue;
            if (!S_ISREG(st.st_mode)) return fail(error, "not a plain file: " + rel);
            auto w = want.find(rel);
            if (w == want.end()) return fail(error, "file not in the manifest: " + rel);
            if (st.st_size != w->second->size) return fail(error, "size differs: " + rel);
            std::string digest;
            if (!cv_common::sha256FileHex(p, digest) ||
                cv_update::asciiLower(digest) != cv_update::asciiLower(w->second->sha256))
                return fail(error, "SHA-256 differs: " + rel);
            const mode_t mode = w->second->mode != 0 ? static_cast<mode_t>(w->second->mode & 0777)
                                                     : (rel == m.entry ? 0755 : 0644);
            if (::chmod(p.c_str(), mode) != 0) return fail(error, "cannot set the mode of " + rel);
            ++seen;
        }
        if (ec) return fail(error, "cannot walk the new tree: " + ec.message());
        if (seen != want.size()) return fail(error, "files of the manifest are missing from the package");
        return true;
    }

    static bool fail(std::string* error, const std::string& t) {
        *error = t;
        return false;
    }

    bool writeRecord(const std::string& path, const cv_update::ReleaseManifest& m, std::string* error) {
        cv_update::InstallRecord rec;
        if (cv_update::readInstallRecord(root_ + "/" + cv_update::kInstallRecordFileName, &rec) !=
                cv_update::InstallRecordStatus::Ok ||
            rec.app != o_.app) {
            rec = cv_update::InstallRecord();
            rec.app = o_.app;
            rec.secondText = o_.channel;
            rec.thirdText = "in_place";
        }
        int a = 0, b = 0, c = 0;
        if (!cv_common::parseVersion(m.version, &a, &b, &c)) return fail(error, "bad target version");
        rec.versionA = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c),
                        static_cast<uint64_t>(m.build)};
        return cv_update::writeInstallRecord(path, rec, error);
    }

    bool processGone(int64_t pid) const { return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

    // "apply", "cancel", or "" when the console left without one or the time ran out.
    std::string awaitDecision() {
        const int64_t start = steadyMs();
        for (;;) {
            std::string text;
            cv_update::Decision d;
            if (cv_update::readWholeFile(paths_.decisionJson(), text, nullptr) &&
                cv_update::parseDecision(text, &d, nullptr) && d.txid == txid_) {
                log("[cv_updater] decision", d.action);
                return d.action;
            }
            if (o_.waitPid > 0 && processGone(o_.waitPid)) {
                log("[cv_updater] console exited without a decision", std::to_string(o_.waitPid));
                return std::string();
            }
            if (steadyMs() - start >= static_cast<int64_t>(o_.decisionTimeoutSec) * 1000) {
                log("[cv_updater] no decision within", std::to_string(o_.decisionTimeoutSec) + " s");
                return std::string();
            }
            sleepMs(200);
        }
    }

    bool drainDoneSeen() const {
        std::string text, t;
        return cv_update::readWholeFile(paths_.drainDone(), text, nullptr) &&
               cv_update::parseDrainDone(text, &t, nullptr, nullptr) && t == txid_;
    }

    // Until the console has drained and exited: SIGTERM after the kill time-out, SIGKILL 5 s later.
    void waitForConsole() {
        const int64_t pid = o_.waitPid;
        if (pid <= 0) {
            const int64_t start = steadyMs();
            while (!drainDoneSeen() && steadyMs() - start < static_cast<int64_t>(o_.killTimeoutSec) * 1000) sleepMs(100);
            return;
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        auto exited = [pidfd, pid, this](int ms) {
            if (pidfd >= 0) {
                struct pollfd p{pidfd, POLLIN, 0};
                return ::poll(&p, 1, ms) > 0;
            }
            const int64_t end = steadyMs() + ms;
            while (steadyMs() < end) {
                if (processGone(pid)) return true;
                sleepMs(50);
            }
            return processGone(pid);
        };
        bool drained = false;
        bool gone = false;
        const int64_t start = steadyMs();
        while (steadyMs() - start < static_cast<int64_t>(o_.killTimeoutSec) * 1000) {
            if (!drained && drainDoneSeen()) {
                drained = true;
                log("[cv_updater] drain.done", txid_);
            }
            if ((gone = exited(100))) break;
        }
        if (!gone) {
            log("[cv_updater] console still running after", std::to_string(o_.killTimeoutSec) + " s — SIGTERM");
            ::kill(static_cast<pid_t>(pid), SIGTERM);
            if (!exited(5000)) {
                log("[cv_updater] console ignored SIGTERM — SIGKILL", std::to_string(pid));
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                exited(5000);
            }
        }
        if (!drained && !drainDoneSeen()) log("[cv_updater] console exited without drain.done", std::to_string(pid));
        if (pidfd >= 0) ::close(pidfd);
    }

    cv_update::Journal journal(const std::string& phase) const {
        cv_update::Journal j;
        j.txid = txid_;
        j.phase = phase;
        j.root = root_;
        j.newTree = newTreeOf(txid_);
        j.oldTree = oldTreeOf(txid_);
        j.current = current_;
        j.target = target_;
        j.switchedAt = switchMs_;
        return j;
    }

    bool journalPhase(const std::string& phase) {
        std::string err;
        if (cv_update::writeJournal(paths_, journal(phase), &err)) return true;
        log("[cv_updater] journal write failed:", err);
        return false;
    }

    int switchAndCheck() {
        // R's lock file moves away with the previous tree: the new tree's own lock is taken
        // first, so that R stays locked across the swap and after it.
        if (!holdTreeLock(otherLock_, newTree_)) return failBefore("io_error", "cannot lock the new tree");
        if (!journalPhase("switching")) return failBefore("io_error", "cannot write the journal");
        pausePoint("switching");
        bool viaRenames = false;
        const std::string oldTree = oldTreeOf(txid_);
        removeTree(oldTree);
        if (!swapTrees(newTree_, root_, oldTree, &viaRenames)) {
            cv_update::removeJournal(paths_);
            return failBefore("io_error", "the install tree could not be switched");
        }
        switchMs_ = nowMs();
        journalPhase("switched");
        log("[cv_updater] switched", std::string(viaRenames ? "(two renames) " : "(exchange) ") + root_);
        pausePoint("switched");
        return checkNewTree();
    }

    int checkNewTree() {
        const std::string entry = root_ + "/" + entry_;
        const std::string outPath = paths_.updateDir() + "/work/child.out";
        setStatus("smoke_testing");
        int code = -1;
        std::string out, err;
        if (!runProgram(entry, {"--version", "--json"}, 15000, outPath, &code, &out, &err) || code != 0 ||
            out.find("\"app\":\"" + o_.app + "\"") == std::string::npos)
            return rollBack("smoke_failed", "smoke test failed: " + (err.empty() ? "exit " + std::to_string(code) : err));

        setStatus("health_pending");
        const std::string nonce = cv_update::newTxid();
        const std::string healthPath = paths_.healthMarker(txid_);
        ::unlink(healthPath.c_str());
        if (!runProgram(entry,
                        {"--self-check", "--txid", txid_, "--expect-version", target_.version, "--expect-build",
                         target_.build, "--nonce", nonce},
                        healthTimeoutMs(), outPath, &code, nullptr, &err))
            return rollBack("health_failed", "self-check did not finish: " + err);
        std::string text, why;
        cv_update::HealthRecord h;
        if (!cv_update::readWholeFile(healthPath, text, nullptr)) why = "no health file";
        else if (mtimeMs(healthPath) < switchMs_) why = "health file older than the switch";
        else if (!cv_update::parseHealthRecord(text, &h, &err)) why = err;
        else if (h.txid != txid_ || h.nonce != nonce) why = "health file of another run";
        else if (h.installVersion != target_.version || h.installBuild != target_.build)
            why = "install reads " + h.installVersion + " (" + h.installBuild + ")";
        else if (!h.allChecksTrue) why = "a check failed";
        if (!why.empty()) {
            std::string said;
            cv_update::readWholeFile(outPath + ".err", said, nullptr);
            if (said.size() > 2000) said = said.substr(said.size() - 2000);
            log("[cv_updater] self-check exit " + std::to_string(code) + ", its error output:", said);
            return rollBack("health_failed", "no healthy self-check for " + txid_ + ": " + why);
        }
        journalPhase("healthy");
        setStatus("healthy");
        pausePoint("healthy");
        return commit();
    }

    // 60 s; a test may shorten it (CV_UPDATER_TEST_HEALTH_TIMEOUT_MS).
    static int healthTimeoutMs() {
        int64_t v = 0;
        if (cv_common::parseNonNegativeInt64(testEnv("CV_UPDATER_TEST_HEALTH_TIMEOUT_MS"), &v) && v > 0 && v < 60000)
            return static_cast<int>(v);
        return 60000;
    }

    int commit() {
        setStatus("committing");
        const std::string marker = paths_.txMarker() + "/" + txid_;
        std::error_code ec;
        fs::remove_all(marker, ec);
        ::rmdir(paths_.txMarker().c_str());
        if (pathPresent(marker)) {
            setStatus("commit_blocked", "commit_blocked", "cannot remove " + marker);
            return kExitFailed;
        }
        cv_update::removeJournal(paths_);
        ::unlink(paths_.healthMarker(txid_).c_str());
        setStatus("committed", std::string(), target_.version + " (" + target_.build + ")");
        cleanupSiblings(".cv_old.", oldTreeOf(txid_));
        cleanupSiblings(".cv_new.", std::string());
        if (!relaunch()) {
            log("[cv_updater] relaunch of the new version failed", "— rolling back");
            return rollBackCommitted();
        }
        setStatus("done", std::string(), target_.version + " (" + target_.build + ")");
        return kExitOk;
    }

    bool relaunch(bool announce = true) {
        if (!o_.relaunch) return true;
        if (announce) setStatus("relaunching");
        std::string err;
        cv_common::ChildProcess child;
        if (!child.spawnDetached(root_ + "/" + entry_, {"--no-update"}, std::string(), std::string(), &err)) {
            log("[cv_updater] relaunch failed:", err);
            return false;
        }
        return true;
    }

    // Puts the previous tree back, removes the failed one and relaunches the previous version.
    int rollBack(const std::string& word, const std::string& message) {
        log("[cv_updater] rolling back:", word + " " + message);
        const std::string oldTree = pathPresent(oldTreeOf(txid_)) ? oldTreeOf(txid_) : newTreeOf(txid_);
        const std::string failed = newTreeOf(txid_) == oldTree ? oldTreeOf(txid_) : newTreeOf(txid_);
        bool viaRenames = false;
        if (!pathPresent(oldTree)) {
            setStatus("commit_blocked", "repair_required", "the previous tree could not be restored");
            return kExitFailed;
        }
        if (!holdTreeLock(otherLock_, oldTree)) {
            setStatus("failed", "lock_busy", "the previous tree is locked by another process");
            return kExitLockBusy;
        }
        // A cut from here on is recovered from the journal (after a commit it was removed).
        journalPhase("rolling_back");
        pausePoint("rolling_back");
        if (!swapTrees(oldTree, root_, failed, &viaRenames)) {
            setStatus("commit_blocked", "repair_required", "the previous tree could not be restored");
            return kExitFailed;
        }
        cv_update::VersionRef back;
        std::string why;
        if (!installedVersion(&back, &why))
            log("[cv_updater] restored tree:", why);
        else if (back.version != current_.version || back.build != current_.build)
            log("[cv_updater] restored tree reads", back.version + " (" + back.build + "), expected " +
                                                         current_.version + " (" + current_.build + ")");
        removeTree(failed);
        cv_update::removeJournal(paths_);
        ::unlink(paths_.healthMarker(txid_).c_str());
        std::string err;
        if (!target_.version.empty() &&
            !cv_update::writeRejectedTarget(paths_.updateDir() + "/rejected_target.json", target_, &err))
            log("[cv_updater] cannot record the rejected target:", err);
        if (!entry_.empty() && !relaunch(false)) {
            setStatus("relaunch_failed", "relaunch_failed", "the previous version could not be started");
            return kExitFailed;
        }
        setStatus("rolled_back", word, message);
        return kExitRolledBack;
    }

    // After a commit the previous tree is still kept beside R: it goes back the same way.
    int rollBackCommitted() { return rollBack("relaunch_failed", "the new version could not be started"); }

    // ---------------------------------------------------------------- --recover
    int recover() {
        cv_update::Journal j;
        std::string err;
        // A journal of another install root that shares this data root is not ours to act on.
        const bool haveJournal = cv_update::readJournal(paths_, &j, &err) && j.root == root_;
        std::string markerTx;
        if (haveJournal) txid_ = j.txid;
        else if (pendingMarker(&markerTx)) txid_ = markerTx;
        {
            std::lock_guard<std::mutex> g(mu_);
            st_.txid = txid_.empty() ? cv_update::newTxid() : txid_;
        }
        setStatus("recovering");
        if (txid_.empty()) {
            log("[cv_updater] recover: nothing pending", err);
            relaunchAfterRecovery();
            setStatus("done", std::string(), "nothing to recover");
            return kExitOk;
        }
        if (haveJournal) {
            current_ = j.current;
            target_ = j.target;
            switchMs_ = j.switchedAt;
        }
        newTree_ = newTreeOf(txid_);

        const bool rootIsNew = isDir(paths_.txMarker() + "/" + txid_);
        if (!rootIsNew) {
            removeTree(newTreeOf(txid_));
            if (haveJournal) cv_update::removeJournal(paths_);
            log("[cv_updater] recover: install root is the previous tree; new tree dropped", txid_);
        } else if (!haveJournal || j.phase != "healthy") {
            entry_ = entryOf();
            const int rc = rollBack("recovered", "interrupted update rolled back");
            (void)rc;
            return kExitOk;
        } else {
            log("[cv_updater] recover: finishing the commit of", txid_);
            entry_ = entryOf();
            return commit();
        }
        relaunchAfterRecovery();
        setStatus("rolled_back", std::string(), "interrupted update dropped");
        return kExitOk;
    }

    std::string entryOf() const { return o_.app; }

    // The version installed in R: its install record, or, for a copy installed without one, what
    // its entry answers to "--version --json". False with the reason when neither names it.
    bool installedVersion(cv_update::VersionRef* out, std::string* why) {
        const cv_update::InstallInfo rec = cv_update::installRecordOf(root_, o_.app, std::string(), std::string());
        if (rec.fromRecord) {
            *out = {rec.version, rec.build};
            return true;
        }
        cv_update::ProgramIdentity id;
        std::string code;
        std::error_code ec;
        fs::create_directories(paths_.updateDir() + "/work", ec);
        if (!cv_update::queryProgramIdentity(root_ + "/" + entryOf(), &id, why, &code,
                                             paths_.updateDir() + "/work/version.out"))
            return false;
        int a = 0, b = 0, c = 0;
        uint64_t n = 0;
        if (id.app != o_.app) {
            *why = "the installed entry is " + id.app;
            return false;
        }
        if (!cv_common::parseVersion(id.version, &a, &b, &c) || !cv_common::parseNonNegativeInt(id.build, &n)) {
            *why = "the installed entry reports " + id.version + " (" + id.build + ")";
            return false;
        }
        *out = {id.version, id.build};
        return true;
    }

    void relaunchAfterRecovery() {
        entry_ = entryOf();
        relaunch(false);
    }

    RunOptions o_;
    cv_update::UpdatePaths paths_;
    std::string root_, parent_, name_;
    std::string txid_, newTree_, entry_;
    cv_update::VersionRef current_, target_;
    int64_t switchMs_ = 0;
    cv_update::FileLock lock_;        // R's lock, taken at the start (it stays with that tree)
    cv_update::FileLock otherLock_;   // the lock of the other tree of the transaction
    int refusedCode_ = kExitFailed;
    static constexpr const char* kLockName = ".cv_update.lock";
    FILE* log_ = nullptr;
    std::mutex mu_;
    cv_update::UpdateStatus st_;
    std::thread beat_;
    std::atomic<bool> stop_{false};
};

} // namespace

int runUpdater(const RunOptions& options) {
    Run run(options);
    return run.run();
}

} // namespace cv_updater

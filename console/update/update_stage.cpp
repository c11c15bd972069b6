#include "console/update/update_stage.h"

#include "common/qt/cv_log_qt.h"
#include "common/update/install_tree.h"
#include "common/update/staged_updater.h"
#include "common/update/updater_bootstrap.h"
#include "common/child_process.h"
#include "common/cv_file.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace cv_update_qt {

namespace {

int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trimBlanks(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string joinComma(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Writes one compact object through an atomic save; the texts name the file in the log lines.
bool saveSmallJson(const cv_update::UpdatePaths& paths, const std::string& path, const QJsonObject& obj,
                   const char* dirText, const char* openText, const char* commitText) {
    if (!paths.isValid()) return false;
    const QString qpath = QString::fromStdString(path);
    if (!QDir().mkpath(QFileInfo(qpath).absolutePath())) {
        CVLOGQT_WARN << dirText << path;
        return false;
    }
    const QByteArray bytes = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    std::string err;
    if (!cv_common::CvFile::writeFileAtomic(path, bytes.toStdString(), &err)) {
        // The atomic writer reports opening and committing alike; its text tells them apart.
        if (err.find("open") != std::string::npos)
            CVLOGQT_WARN << openText << path;
        else
            CVLOGQT_WARN << commitText << path;
        return false;
    }
    return true;
}

cv_update::LockResult defaultProbeLock(const std::string& path) {
    cv_update::FileLock lock;
    const cv_update::LockResult r = lock.tryAcquire(path);
    lock.release();
    return r;
}

bool defaultSpawn(const std::string& exe, const std::vector<std::string>& args, std::string* error) {
    cv_common::ChildProcess child;
    return child.spawnDetached(exe, args, std::string(), std::string(), error);
}

void defaultSleep(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

UpdateStageHooks withDefaults(const UpdateStageHooks& in, const cv_update::UpdatePaths& paths) {
    UpdateStageHooks h = in;
    if (!h.probeLock) h.probeLock = defaultProbeLock;
    if (!h.isExecutable) {
        // An installed updater that does not match its sidecar is not run.
        h.isExecutable = [paths](const std::string& path) {
            if (!isExecutableFile(path)) return false;
            std::string err;
            if (!cv_update::verifyInstalledUpdater(paths, nullptr, &err)) {
                CVLOGQT_WARN << "[update-stage] installed updater does not match its sidecar:" << err;
                return false;
            }
            return true;
        };
    }
    if (!h.bootstrapUpdater) h.bootstrapUpdater = defaultBootstrapUpdater;
    if (!h.spawnUpdater) h.spawnUpdater = defaultSpawn;
    if (!h.readStatus) h.readStatus = cv_update::readStatus;
    if (!h.writeDecision) h.writeDecision = cv_update::writeDecision;
    if (!h.nowMs) h.nowMs = systemNowMs;
    if (!h.sleepMs) h.sleepMs = defaultSleep;
    if (!h.pumpEvents) h.pumpEvents = [] {};
    if (!h.writeDrainDone) h.writeDrainDone = [paths](const std::string& txid) { return writeDrainDone(paths, txid); };
    return h;
}

} // namespace

int updateStageExitCode(int kind) {
    switch (kind) {
    case UpdateStageOutcome::Continue:
    case UpdateStageOutcome::ExitQuietly: return 0;
    case UpdateStageOutcome::HandOff: return 75;
    case UpdateStageOutcome::LockBusy: return 23;
    case UpdateStageOutcome::NotWritable: return 14;
    case UpdateStageOutcome::Failed: return 24;
    case UpdateStageOutcome::RepairRequired: return 25;
    default: return 1;
    }
}

std::vector<std::string> effectiveBases(const Options& options) {
    const std::vector<std::string> raw =
        options.updateBases.empty() ? std::vector<std::string>{options.updateBase} : options.updateBases;
    std::vector<std::string> out;
    for (const std::string& entry : raw) {
        const std::string t = trimBlanks(entry);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(t);
    }
    return out;
}

std::vector<std::string> autoArguments(const Options& options, int64_t pid, const std::vector<std::string>& bases) {
    return {"--auto",         "--app",           options.app,
            "--channel",      options.channel,   "--install-root",
            options.installRoot, "--wait-pid",   std::to_string(pid),
            "--relaunch",     "--update-base",   joinComma(bases, ","),
            "--kill-timeout", "30"};
}

void writeLastFailure(const cv_update::UpdatePaths& paths, const std::string& reason, const std::string& message) {
    if (!paths.isValid()) return;
    QJsonObject o;
    o.insert(QStringLiteral("schema"), 1);
    o.insert(QStringLiteral("app"), QString::fromStdString(paths.app()));
    o.insert(QStringLiteral("reason"), QString::fromStdString(reason));
    o.insert(QStringLiteral("message"), QString::fromStdString(message));
    o.insert(QStringLiteral("at"), static_cast<double>(systemNowMs() / 1000));
    saveSmallJson(paths, paths.lastFailureJson(), o, "[update-stage] cannot create last_failure dir:",
                  "[update-stage] cannot write last_failure.json:", "[update-stage] commit last_failure.json failed:");
}

bool writeDrainDone(const cv_update::UpdatePaths& paths, const std::string& txid) {
    if (!paths.isValid()) return false;
    QJsonObject o;
    o.insert(QStringLiteral("txid"), QString::fromStdString(txid));
    o.insert(QStringLiteral("at"), static_cast<double>(systemNowMs() / 1000));
    return saveSmallJson(paths, paths.drainDone(), o, "[update-stage] cannot create drain.done dir:",
                         "[update-stage] cannot write drain.done:", "[update-stage] commit drain.done failed:");
}

bool isExecutableFile(const std::string& path) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void applyStagedUpdaterStep(const cv_update::UpdatePaths& paths) {
    std::string err;
    const cv_update::StagedApplyResult r = cv_update::applyStagedUpdater(paths, &err);
    if (r.applied) CVLOGQT_INFO << "[update-stage] applied staged updater" << r.message;
    else if (r.discarded) CVLOGQT_INFO << "[update-stage] dropped staged updater:" << r.message;
    if (!err.empty()) CVLOGQT_WARN << "[update-stage] apply staged updater failed:" << err;
}

bool defaultBootstrapUpdater(const Options& options, std::string* error) {
    const cv_update::UpdatePaths paths(options.installRoot, options.dataRoot, options.app);
    if (!paths.isValid()) {
        if (error) *error = "invalid install root / dirOrg / app";
        return false;
    }
    cv_update::UpdaterBootstrapOptions b;
    b.paths = paths;
    b.app = options.app;
    b.updateBase = options.updateBase;
    b.bases = options.updateBases;
    b.freshSeconds = 21600;
    // The updater this console was built with, when neither the sidecar nor the program itself
    // names the installed one.
    b.fallbackVersion = CV_UPDATER_VERSION;
    b.fallbackBuild = CV_UPDATER_BUILD;
    const cv_update::UpdaterEnsureResult r = cv_update::ensureUpdater(b);
    if (r.status == cv_update::UpdaterBootstrapStatus::Failed) {
        if (error) *error = r.message;
        CVLOGQT_DEBUG << "[update-stage] updater bootstrap failed:" << r.message;
        return false;
    }
    if (r.status == cv_update::UpdaterBootstrapStatus::Staged) {
        std::string err;
        cv_update::applyStagedUpdater(paths, &err);
        if (!err.empty()) {
            if (error) *error = "staged updater not applied: " + err;
            CVLOGQT_WARN << "[update-stage] staged updater not applied:" << err;
            return false;
        }
    }
    if (isExecutableFile(paths.updaterExe())) return true;
    if (error) *error = "updater missing after bootstrap: " + paths.updaterExe();
    return false;
}

UpdateStageOutcome runUpdateStage(const Options& options, const UpdateStageHooks& hooksIn) {
    if (options.noUpdate) {
        CVLOGQT_INFO << "[update-stage] --no-update — update stage skipped";
        return {};
    }
    if (hooksIn.checkUpdateBases) hooksIn.checkUpdateBases(options.updateBases);

    std::vector<std::string> signalList;
    if (cv_update::classifyInstallTree(options.installRoot, &signalList) == cv_update::InstallTreeKind::BuildTree) {
        CVLOGQT_WARN << "[update-stage] development build detected:" << joinComma(signalList, "; ")
                     << "— update stage skipped";
        return {};
    }

    const cv_update::UpdatePaths paths(options.installRoot, options.dataRoot, options.app);
    if (!paths.isValid()) {
        CVLOGQT_WARN << "[update-stage] invalid install root/dirOrg — skip update stage" << "(fail-open)";
        return {};
    }
    const UpdateStageHooks hooks = withDefaults(hooksIn, paths);

    const std::vector<std::string> bases = effectiveBases(options);
    if (bases.empty()) {
        CVLOGQT_WARN << "[update-stage] update_base missing — skip update (fail-open)";
        writeLastFailure(paths, "missing_update_base", "update_base is missing or empty");
        return {};
    }

    const int attempts = std::max(1, options.lockAttempts);
    for (const std::string& lockPath : {paths.updateLock(), paths.maintLock()}) {
        for (int made = 0;;) {
            const cv_update::LockResult r = hooks.probeLock(lockPath);
            if (r == cv_update::LockResult::Acquired) break;
            if (r == cv_update::LockResult::Busy) {
                ++made;
                if (made < attempts) {
                    hooks.sleepMs(options.lockRetryDelayMs);
                    continue;
                }
                CVLOGQT_WARN << "[update-stage] install-root lock busy:" << lockPath << "— another instance is updating";
                return {UpdateStageOutcome::LockBusy, {}};
            }
            if (r == cv_update::LockResult::Denied) {
                CVLOGQT_ERROR << "[update-stage] install-root lock denied:" << lockPath
                              << "— install root is not writable";
                return {UpdateStageOutcome::NotWritable, {}};
            }
            CVLOGQT_ERROR << "[update-stage] install-root lock IO error:" << lockPath;
            return {UpdateStageOutcome::Failed, {}};
        }
    }

    applyStagedUpdaterStep(paths);
    std::string bootstrapError;
    if (hooks.bootstrapUpdater(options, &bootstrapError))
        applyStagedUpdaterStep(paths);
    else
        CVLOGQT_DEBUG << "[update-stage] updater self-update not applied:" << bootstrapError;

    if (!hooks.isExecutable(options.updaterExe)) {
        CVLOGQT_WARN << "[update-stage] updater unavailable" << bootstrapError << "— skip update stage (fail-open)";
        writeLastFailure(paths, "updater_unavailable",
                         bootstrapError.empty() ? std::string("cv_updater is missing or not executable")
                                                : bootstrapError);
        return {};
    }

    for (const auto& stale : {std::make_pair(paths.statusJson(), "[update-stage] cannot remove stale status.json:"),
                              std::make_pair(paths.drainDone(), "[update-stage] cannot remove stale drain.done:")}) {
        if (::access(stale.first.c_str(), F_OK) == 0 && ::unlink(stale.first.c_str()) != 0)
            CVLOGQT_DEBUG << stale.second << stale.first;
    }

    const int64_t pid = options.waitPid > 0 ? options.waitPid : static_cast<int64_t>(::getpid());
    const std::vector<std::string> args = autoArguments(options, pid, bases);
    const int64_t spawnMs = hooks.nowMs();
    const int64_t spawnAt = spawnMs / 1000;

    std::string spawnError;
    if (!hooks.spawnUpdater(options.updaterExe, args, &spawnError)) {
        CVLOGQT_ERROR << "[update-stage] failed to spawn cv_updater --auto:" << spawnError << "— skip update (fail-open)";
        writeLastFailure(paths, "updater_spawn_failed", spawnError);
        return {};
    }
    CVLOGQT_INFO << "[update-stage] spawned cv_updater --auto (wait-pid=" << static_cast<long long>(pid)
                 << ", spawnAt=" << static_cast<long long>(spawnAt) << "), following status.json";
    return followUpdater(options, hooks, paths, spawnMs, spawnAt);
}

// ---------------------------------------------------------------------------------------------
// Following the updater
// ---------------------------------------------------------------------------------------------

bool isTerminalPhase(const std::string& phase) {
    return phase == "no_update" || phase == "done" || phase == "committed" || phase == "rolled_back" ||
           phase == "failed" || phase == "cancelled";
}

int failedErrorExitCode(const std::string& error) {
    if (error == "not_writable" || error == "access_denied" || error == "permission_denied") return 14;
    if (error == "lock_busy" || error == "business_busy") return 23;
    if (error == "commit_blocked" || error == "repair_required") return 24;
    if (error == "relaunch_failed") return 25;
    return 0;
}

ProgressView updateProgressView(const cv_update::UpdateStatus& status) {
    ProgressView v;
    if (status.phase == "downloading" && status.hasProgress && status.progressTotal > 0) {
        v.indeterminate = false;
        v.percent = static_cast<int>(std::min<int64_t>(100, std::max<int64_t>(0, status.progressPercent)));
        v.label = "正在下载更新包 " + std::to_string(v.percent) + "%";
        return v;
    }
    if (status.phase == "downloading") v.label = "正在下载更新包…";
    else if (status.phase == "verifying") v.label = "正在校验更新包…";
    else if (status.phase == "extracting") v.label = "正在解压更新包…";
    else if (status.phase == "validating") v.label = "正在校验更新文件…";
    else v.label = "正在检查更新…";
    return v;
}

namespace {

struct FollowState {
    std::string trackedTxid;
    bool statusSeen = false;
    int64_t lastUpdatedAt = -1;
    int64_t lastChangeMs = 0;
    int64_t lastStaleLogged = -1;
    int64_t decisionStartMs = -1;
};

class StatusWatchdog {
public:
    StatusWatchdog(const Options& o, const UpdateStageHooks& h, const cv_update::UpdatePaths& p, int64_t spawnMs,
                   const FollowState& s)
        : o_(o), h_(h), p_(p), spawnMs_(spawnMs), s_(s) {}

    bool tripped() const {
        const int64_t now = h_.nowMs();
        if (!s_.statusSeen && o_.vanishGraceMs > 0 && now - spawnMs_ >= o_.vanishGraceMs &&
            h_.probeLock(p_.updateLock()) == cv_update::LockResult::Acquired) {
            CVLOGQT_WARN << "[update-stage] updater vanished without status.json" << "(business lock free after"
                         << o_.vanishGraceMs << "ms) — treat as failed, continue startup (fail-open)";
            writeLastFailure(p_, "updater_vanished", "cv_updater exited before writing status.json");
            return true;
        }
        if (now - s_.lastChangeMs >= o_.statusIdleTimeoutMs) {
            CVLOGQT_WARN << "[update-stage] status.json idle for" << o_.statusIdleTimeoutMs
                         << "ms — continue startup (fail-open)";
            writeLastFailure(p_, "status_idle_timeout", "status.updated_at not refreshed within 120s");
            return true;
        }
        return false;
    }

private:
    const Options& o_;
    const UpdateStageHooks& h_;
    const cv_update::UpdatePaths& p_;
    int64_t spawnMs_;
    const FollowState& s_;
};

cv_update::Decision makeDecision(const Options& o, const UpdateStageHooks& h, const std::string& txid,
                                 const char* action) {
    cv_update::Decision d;
    d.app = o.app;
    d.txid = txid;
    d.action = action;
    d.at = h.nowMs() / 1000;
    return d;
}

UpdateStageOutcome failedOutcome(const cv_update::UpdateStatus& st) {
    const int code = failedErrorExitCode(st.error);
    if (code != 0) {
        CVLOGQT_ERROR << "[update-stage] updater failed (error=" << st.error << ") — exit" << code;
        switch (code) {
        case 14: return {UpdateStageOutcome::NotWritable, {}};
        case 23: return {UpdateStageOutcome::LockBusy, {}};
        case 25: return {UpdateStageOutcome::RepairRequired, {}};
        default: return {UpdateStageOutcome::Failed, {}};
        }
    }
    QString reason = QString::fromStdString(st.error.empty() ? st.message : st.error);
    if (reason.size() > 160) reason = reason.left(157) + QStringLiteral("...");
    if (reason.isEmpty()) reason = QStringLiteral("no reason reported");
    const QString tier = st.updateTierUsed > 0 ? QStringLiteral("; tier %1").arg(st.updateTierUsed) : QString();
    CVLOGQT_INFO << "[update-stage] updater failed (" << reason << tier << ") — continue startup (fail-open)";
    return {};
}

UpdateStageOutcome applyHandOff(const Options& o, const UpdateStageHooks& h, const cv_update::UpdatePaths& p,
                                const std::string& txid) {
    const int64_t drainStartMs = h.nowMs();
    std::string err;
    if (!h.writeDecision(p.decisionJson(), makeDecision(o, h, txid, "apply"), &err)) {
        CVLOGQT_WARN << "[update-stage] write decision.json failed:" << err << "— continue startup (fail-open)";
        return {};
    }
    if (h.beginDrain) h.beginDrain();
    if (h.drainServices && !h.drainServices())
        CVLOGQT_WARN << "[update-stage] beginTransition did not drain in time" << "— continue to exit 75 (best effort)";
    if (h.drainUploads && !h.drainUploads())
        CVLOGQT_WARN << "[update-stage] upload queue drain exceeded 3s"
                     << "— remaining tasks stay pending for next boot";
    if (!h.writeDrainDone(txid))
        CVLOGQT_WARN << "[update-stage] drain.done write failed" << "— updater will use process exit as fallback";
    const long long elapsed = static_cast<long long>(h.nowMs() - drainStartMs);
    if (elapsed <= 20000)
        CVLOGQT_INFO << "[update-stage] drain finished in" << elapsed << "ms — exit 75 for updater";
    else
        CVLOGQT_ERROR << "[update-stage] drain exceeded 20s hard budget:" << elapsed << "ms — exiting anyway";
    return {UpdateStageOutcome::HandOff, {}};
}

bool isProgressPhase(const std::string& phase) {
    return phase == "checking" || phase == "downloading" || phase == "verifying" || phase == "extracting" ||
           phase == "validating";
}

} // namespace

UpdateStageOutcome followUpdater(const Options& o, const UpdateStageHooks& h, const cv_update::UpdatePaths& p,
                                 int64_t spawnMs, int64_t spawnAt) {
    FollowState s;
    s.lastChangeMs = spawnMs;
    const StatusWatchdog watchdog(o, h, p, spawnMs, s);

    for (;;) {
        h.pumpEvents();
        cv_update::UpdateStatus st;
        std::string err;
        const cv_update::StatusReadStatus rs = h.readStatus(p.statusJson(), &st, &err);
        if (rs == cv_update::StatusReadStatus::Invalid) {
            CVLOGQT_DEBUG << "[update-stage] invalid status.json:" << err << "— ignore this sample";
        } else if (rs == cv_update::StatusReadStatus::Ok) {
            if (st.updatedAt < spawnAt - 2) {
                if (st.updatedAt != s.lastStaleLogged) {
                    s.lastStaleLogged = st.updatedAt;
                    CVLOGQT_DEBUG << "[update-stage] ignoring stale status.json" << "(updated_at="
                                  << static_cast<long long>(st.updatedAt) << "< spawnAt="
                                  << static_cast<long long>(spawnAt) << ")";
                }
            } else if (st.txid.empty() || (!s.trackedTxid.empty() && st.txid != s.trackedTxid)) {
                CVLOGQT_DEBUG << "[update-stage] ignoring status.json with empty/unexpected" << "txid:" << st.txid
                              << "(expected" << s.trackedTxid << ")";
            } else {
                s.statusSeen = true;
                if (s.trackedTxid.empty()) {
                    s.trackedTxid = st.txid;
                    CVLOGQT_DEBUG << "[update-stage] tracking txid from this spawn:" << st.txid;
                }
                if (st.updatedAt != s.lastUpdatedAt) {
                    s.lastUpdatedAt = st.updatedAt;
                    s.lastChangeMs = h.nowMs();
                }

                const std::string& phase = st.phase;
                if (phase == "failed") return failedOutcome(st);
                if (isProgressPhase(phase) && h.showProgress && h.showProgress(st)) {
                    if (!h.writeDecision(p.decisionJson(), makeDecision(o, h, st.txid, "cancel"), &err))
                        CVLOGQT_WARN << "[update-stage] write cancel decision failed:" << err;
                    CVLOGQT_INFO << "[update-stage] user cancelled update during" << phase
                                 << "— continue startup (fail-open)";
                    if (h.notifyCancelled) h.notifyCancelled();
                    return {};
                }
                if (phase == "recovering") {
                    CVLOGQT_WARN << "[update-stage] updater is recovering a transaction —"
                                 << "app exits; updater will relaunch with --no-update";
                    return {UpdateStageOutcome::ExitQuietly, {}};
                }
                if (isTerminalPhase(phase)) {
                    CVLOGQT_INFO << "[update-stage] terminal phase:" << phase << "— continue startup (fail-open)";
                    return {};
                }
                if (phase == "commit_blocked") {
                    CVLOGQT_ERROR << "[update-stage] commit_blocked — repair/reinstall required";
                    return {UpdateStageOutcome::Failed, {}};
                }
                if (phase == "relaunch_failed") {
                    CVLOGQT_ERROR << "[update-stage] relaunch_failed — repair/reinstall required";
                    return {UpdateStageOutcome::RepairRequired, {}};
                }
                if (phase == "reinstall_required") {
                    CVLOGQT_WARN << "[update-stage] reinstall required (installer_url=" << st.installerUrl
                                 << ") — not starting business";
                    if (h.showReinstall) h.showReinstall(st.target.version, st.target.build, st.installerUrl);
                    return {UpdateStageOutcome::ExitQuietly, {}};
                }
                if (phase == "awaiting_decision") {
                    const int64_t now = h.nowMs();
                    if (s.decisionStartMs < 0) s.decisionStartMs = now;
                    if (h.showDecision) {
                        h.showDecision(st.txid, st.target.version, st.target.build, o.decisionTimeoutMs / 1000);
                        return applyHandOff(o, h, p, st.txid);
                    }
                    if (o.decisionPolicy == DecisionPolicy::LeaveToUpdater) {
                        if (h.writeDecision(p.decisionJson(), makeDecision(o, h, st.txid, "cancel"), &err))
                            CVLOGQT_INFO << "[update-stage] no UI and policy=LeaveToUpdater —"
                                         << "wrote decision{cancel}; updater cancels with zero"
                                         << "changes, continue startup";
                        else
                            CVLOGQT_WARN << "[update-stage] write decision{cancel} failed:" << err
                                         << "— continue startup; updater will time out";
                        return {};
                    }
                    if (now - s.decisionStartMs >= o.decisionTimeoutMs) {
                        CVLOGQT_INFO << "[update-stage] decision timeout (" << o.decisionTimeoutMs
                                     << "ms) elapsed — applying by policy";
                        return applyHandOff(o, h, p, st.txid);
                    }
                }
            }
        }
        if (watchdog.tripped()) return {};
        h.sleepMs(o.pollIntervalMs);
    }
}

} // namespace cv_update_qt

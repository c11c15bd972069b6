// Turns a staged release of the agent into the running program: the staged metadata beside the
// executable (<exe>.new.meta), the digest check, the exam rule, the two renames with roll-back,
// the removal of <exe>.old at the next start and the relaunch with "--after-update".
//
//   UpdateInstaller installer;
//   installer.setExePath(currentExePath());
//   UpdateApplyResult r = installer.apply(force);
//   if (r.restart) ... end the agent, then relaunchAfterUpdate(installer.exePath(), &error)
//
// Every refusal is returned, stored in AgentUpdateStatus and logged; nothing throws.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cv_agent {

// The staged release's three lines: version, build, digest.
struct StagedUpdateMeta {
    std::string version;
    std::string build;
    std::string digest;
};

enum class ExamActivity : int { None = 0, InProgress = 1, Unknown = 2 };

struct UpdateApplyResult {
    bool ok = false;
    bool restart = false;
    int state = 0;
    std::string error;
};

using MoveOperation = std::function<bool(const std::string& from, const std::string& to, std::string& error)>;
using ExamActivityProbe = std::function<ExamActivity()>;
// Whether this machine itself is in an exam (the monitor armed, an operation session open).
using LocalExamGuard = std::function<bool()>;

// The full path of the running executable, taken once (later calls give the first answer).
std::string currentExePath();
std::string stagingPathFor(const std::string& path);
std::string oldPathFor(const std::string& path);
std::string metaPathFor(const std::string& path);
std::string normalizeDigest(const std::string& text);

// Parses the bytes of a meta file: three lines, each trimmed of spaces, tabs and carriage returns.
StagedUpdateMeta parseStagedUpdateMeta(const std::string& bytes);
bool writeStagedUpdateMeta(const std::string& exePath, const std::string& version, const std::string& build,
                           const std::string& digest, std::string& error);
bool readStagedUpdateMeta(const std::string& exePath, std::string& version, std::string& build, std::string& digest);

bool verifyFileSha256(const std::string& path, const std::string& expected, std::string& computed,
                      std::string& error);
// rename(2) over the target, then the target's folder synced.
bool moveFileReplace(const std::string& from, const std::string& to, std::string& error);
// The arguments of the relaunch after an update: those this run was started with (argv without
// the program name and without an earlier "--after-update"), then "--after-update".
std::vector<std::string> relaunchArguments(int argc, char** argv);
// Starts the executable with `args` (detached; no shell).
bool relaunchAfterUpdate(const std::string& exePath, const std::vector<std::string>& args, std::string& error);

// Parses one reply of the exam-state endpoint (status and body).
ExamActivity examActivityFromReply(int status, const std::string& body);
// GET of the URL with a time-out of 3000 ms; never throws.
ExamActivity fetchExamActivity(const std::string& url);
// A probe that calls fetchExamActivity on base + "/api/exam/affair/exam".
ExamActivityProbe probeExamActivity(const std::string& teacherBase);

class UpdateInstaller {
public:
    UpdateInstaller();

    void setExePath(const std::string& path) { exePath_ = path; }
    std::string exePath() const;
    std::string stagedPath() const { return stagingPathFor(exePath()); }
    bool hasPendingUpdate() const;
    bool readStagedMeta(std::string& version, std::string& build, std::string& digest) const;
    bool recordStaged(const std::string& version, const std::string& build, const std::string& digest,
                      std::string& error) const;
    void setExamActivityProbe(ExamActivityProbe probe) { probe_ = std::move(probe); }
    void setLocalExamGuard(LocalExamGuard guard) { localGuard_ = std::move(guard); }
    void setMoveOperation(MoveOperation move) { move_ = std::move(move); }
    void cleanupPreviousBinary() const;
    UpdateApplyResult apply(bool force);

private:
    std::string exePath_;
    MoveOperation move_;
    ExamActivityProbe probe_;
    LocalExamGuard localGuard_;
    std::mutex applyMu_;
};

} // namespace cv_agent

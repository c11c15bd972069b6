#include "agent/update/update_installer.h"

#include "agent/monitor/monitor.h"
#include "agent/relay/op_ctx.h"
#include "agent/update/update_checker.h"
#include "agent/update/update_status.h"
#include "common/build_info.h"
#include "common/child_process.h"
#include "common/cv_file.h"
#include "common/cv_http.h"
#include "common/cv_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace cv_agent {

using cv_common::CvFile;

namespace {

std::string trimLine(const std::string& s) {
    const char* blanks = " \t\r";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::string readExeLink() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n <= 0) return std::string();
        if (static_cast<size_t>(n) < buf.size() - 1) return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() > (1u << 20)) return std::string();
        buf.resize(buf.size() * 2);
    }
}

bool localExamDefault() {
    return Monitor::instance().isArmed() || !liveOpCtxs().empty();
}

} // namespace

std::string currentExePath() {
    // Taken once: after the running file is renamed, /proc/self/exe names the new place.
    static const std::string path = readExeLink();
    return path;
}

std::string stagingPathFor(const std::string& path) {
    return path.empty() ? std::string() : path + ".new";
}

std::string oldPathFor(const std::string& path) {
    return path.empty() ? std::string() : path + ".old";
}

std::string metaPathFor(const std::string& path) {
    return path.empty() ? std::string() : path + ".new.meta";
}

std::string normalizeDigest(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    std::string t = text.substr(b, text.find_last_not_of(blanks) - b + 1);
    if (t.size() >= 7 && cv_update::asciiLower(t.substr(0, 7)) == "sha256:") t = t.substr(7);
    return t;
}

StagedUpdateMeta parseStagedUpdateMeta(const std::string& bytes) {
    StagedUpdateMeta m;
    std::string* fields[3] = {&m.version, &m.build, &m.digest};
    size_t pos = 0;
    for (int i = 0; i < 3 && pos <= bytes.size(); ++i) {
        const size_t nl = bytes.find('\n', pos);
        const std::string line = bytes.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        *fields[i] = trimLine(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return m;
}

bool writeStagedUpdateMeta(const std::string& exePath, const std::string& version, const std::string& build,
                           const std::string& digest, std::string& error) {
    const std::string meta = metaPathFor(exePath);
    if (meta.empty()) {
        error = "empty exe path";
        return false;
    }
    if (!CvFile::writeFile(meta, version + "\n" + build + "\n" + digest + "\n")) {
        error = "cannot write " + meta;
        return false;
    }
    return true;
}

bool readStagedUpdateMeta(const std::string& exePath, std::string& version, std::string& build, std::string& digest) {
    version.clear();
    build.clear();
    digest.clear();
    const std::string meta = metaPathFor(exePath);
    std::string bytes;
    if (meta.empty() || !CvFile::readFile(meta, bytes)) return false;
    const StagedUpdateMeta m = parseStagedUpdateMeta(bytes);
    version = m.version;
    build = m.build;
    digest = m.digest;
    return true;
}

bool verifyFileSha256(const std::string& path, const std::string& expected, std::string& computed,
                      std::string& error) {
    computed.clear();
    error.clear();
    if (normalizeDigest(expected).empty()) {
        error = "empty expected digest";
        return false;
    }
    if (!cv_common::sha256FileHex(path, computed)) {
        computed.clear();
        error = "cannot read file for sha256: " + path;
        return false;
    }
    if (digestsEqual(computed, expected)) return true;
    error = "digest mismatch: expected " + normalizeDigest(expected) + ", got " + computed;
    return false;
}

bool moveFileReplace(const std::string& from, const std::string& to, std::string& error) {
    error.clear();
    if (from.empty() || to.empty()) {
        error = "invalid utf8 path";
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = "rename failed err=" + std::to_string(errno) + " (" + std::strerror(errno) + ")";
        return false;
    }
    const int fd = ::open(parentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

std::vector<std::string> relaunchArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc && argv && argv[i]; ++i)
        if (std::strcmp(argv[i], "--after-update") != 0) args.emplace_back(argv[i]);
    args.emplace_back("--after-update");
    return args;
}

bool relaunchAfterUpdate(const std::string& exePath, const std::vector<std::string>& args, std::string& error) {
    error.clear();
    if (exePath.empty()) {
        error = "empty exe path";
        return false;
    }
    cv_common::ChildProcess child;
    std::string why;
    if (!child.spawnDetached(exePath, args, std::string(), std::string(), &why)) {
        error = "spawn failed: " + why;
        return false;
    }
    return true;
}

ExamActivity examActivityFromReply(int status, const std::string& body) {
    if (status != 200) return ExamActivity::Unknown;
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return ExamActivity::Unknown;
    const auto code = doc.find("code");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "0") return ExamActivity::Unknown;
    const auto dataIt = doc.find("data");
    const nlohmann::json data = dataIt == doc.end() ? nlohmann::json::object() : *dataIt;
    if (!data.is_object()) return ExamActivity::Unknown;
    const auto exam = data.find("exam");
    if (exam == data.end() || !exam->is_object()) return ExamActivity::Unknown;
    const auto state = exam->find("state");
    if (state == exam->end() || !state->is_number_integer()) return ExamActivity::Unknown;
    if (state->is_number_unsigned()) {
        const auto v = state->get<uint64_t>();
        return v == 1 ? ExamActivity::InProgress : v == 0 ? ExamActivity::None : ExamActivity::Unknown;
    }
    const auto v = state->get<int64_t>();
    return v == 1 ? ExamActivity::InProgress : v == 0 ? ExamActivity::None : ExamActivity::Unknown;
}

ExamActivity fetchExamActivity(const std::string& url) {
    try {
        const cv_common::Http::Response res = cv_common::Http::Call::get(url).timeout(3000).clearSavePath().execute();
        if (res.errorType != cv_common::Http::NoError) return ExamActivity::Unknown;
        return examActivityFromReply(res.httpStatus, res.body);
    } catch (...) {
        return ExamActivity::Unknown;
    }
}

ExamActivityProbe probeExamActivity(const std::string& teacherBase) {
    const std::string url = teacherBase + "/api/exam/affair/exam";
    return [url] { return fetchExamActivity(url); };
}

// ---- the installer -----------------------------------------------------------------------------

UpdateInstaller::UpdateInstaller() : move_(&moveFileReplace), localGuard_(&localExamDefault) {}

std::string UpdateInstaller::exePath() const {
    return exePath_.empty() ? currentExePath() : exePath_;
}

bool UpdateInstaller::hasPendingUpdate() const {
    const std::string staged = stagedPath();
    return !staged.empty() && CvFile::isFile(staged) && CvFile::fileSize(staged) > 0;
}

bool UpdateInstaller::readStagedMeta(std::string& version, std::string& build, std::string& digest) const {
    return readStagedUpdateMeta(exePath(), version, build, digest);
}

bool UpdateInstaller::recordStaged(const std::string& version, const std::string& build, const std::string& digest,
                                   std::string& error) const {
    return writeStagedUpdateMeta(exePath(), version, build, digest, error);
}

void UpdateInstaller::cleanupPreviousBinary() const {
    const std::string exe = exePath();
    if (exe.empty()) return;
    const std::string old = oldPathFor(exe);
    if (!CvFile::exists(old)) return;
    if (CvFile::remove(old) && !CvFile::exists(old))
        CVLOG_INFO << "[update] removed previous binary" << old;
    else
        CVLOG_WARN << "[update] cannot remove previous binary" << old << "(will retry on next start)";
}

UpdateApplyResult UpdateInstaller::apply(bool force) {
    std::lock_guard<std::mutex> lock(applyMu_);
    std::string metaVersion, metaBuild, metaDigest;
    readStagedMeta(metaVersion, metaBuild, metaDigest);
    const std::string version = metaVersion.empty() ? AgentUpdateStatus::instance().snapshot().version : metaVersion;

    UpdateApplyResult result;
    auto fail = [&](const std::string& message) {
        result.ok = false;
        result.restart = false;
        result.state = UpdateFailed;
        result.error = message;
        AgentUpdateStatus::instance().set(UpdateFailed, version, message);
        CVLOG_ERROR << "[update] apply failed:" << message;
        return result;
    };

    const std::string exe = exePath();
    if (exe.empty()) return fail("cannot resolve executable path");
    const std::string staged = exe + ".new";
    const std::string old = exe + ".old";
    if (!CvFile::exists(exe)) return fail("current executable missing: " + exe);
    if (!CvFile::exists(staged) || CvFile::fileSize(staged) <= 0) return fail("no staged update at " + staged);

    std::string computed, verifyError;
    if (!verifyFileSha256(staged, metaDigest, computed, verifyError)) {
        CvFile::remove(staged);
        CvFile::remove(metaPathFor(exe));
        return fail("staged file failed re-verification: " + verifyError);
    }

    // An exam on this machine itself blocks the swap whatever force says.
    if (localGuard_ && localGuard_()) return fail("exam in progress on this machine; update refused (force ignored)");
    const ExamActivity activity = probe_ ? probe_() : ExamActivity::Unknown;
    if (activity == ExamActivity::InProgress) return fail("exam in progress on teacher app; update refused (force ignored)");
    if (activity == ExamActivity::Unknown) {
        if (!force)
            return fail("exam state unknown (no read-only exam-state endpoint available to the agent); refusing "
                        "without force=true");
        CVLOG_WARN << "[update] forcing apply while exam state is unknown (risk: an exam may be running)";
    }

    AgentUpdateStatus::instance().set(UpdateApplying, version, std::string());

    if (CvFile::exists(old)) {
        CvFile::remove(old);
        if (CvFile::exists(old)) return fail("stale backup cannot be removed: " + old);
    }
    std::string moveError;
    if (!move_(exe, old, moveError))
        return fail("rename current exe -> .old failed: " + moveError + " (staged file kept: " + staged + ")");
    if (!move_(staged, exe, moveError)) {
        std::string rollbackError;
        if (move_(old, exe, rollbackError))
            return fail("rename .new -> exe failed: " + moveError + " (rolled back to the previous binary)");
        CVLOG_ERROR << "[update] rollback FAILED, manual recovery required:" << "rename" << old << "->" << exe
                    << "(" << rollbackError << ")";
        return fail("rename .new -> exe failed: " + moveError + " AND rollback failed: " + rollbackError +
                    "; previous binary left at " + old);
    }
    CvFile::remove(metaPathFor(exe));
    AgentUpdateStatus::instance().set(UpdateIdle, version, std::string());
    CVLOG_INFO << "[update] binary replaced:" << exe << "(previous kept as" << old << "until next start)";
    result.ok = true;
    result.restart = true;
    result.state = UpdateIdle;
    result.error.clear();
    return result;
}

} // namespace cv_agent

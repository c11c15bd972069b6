// The resource folder of a session: which folder it is, its drive-letter form, its window in the
// file manager and its packing into "resource.zip".
#include "op/session/capability_impl.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/cv_zip.h"
#include "op/api_op_message_keys.h"
#include "op/session/op_fs.h"
#include "op/session/vdisk.h"
#include "webpage/platform_ops.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

namespace cv_op {

namespace {

using WindowSet = std::set<uintptr_t>;

struct ResourceLayout {
    std::string workingCopy;   // the folder under vdiskRoot
    std::string mappedRoot;    // what the drive letter maps when it shows this folder
    bool authorOffice = false; // the drive-letter form ends in "resource"
};

ResourceLayout layoutFor(const std::string& vdiskRoot, int32_t questionType, int32_t role) {
    ResourceLayout l;
    if (isWebQuestionType(questionType)) {
        l.workingCopy = vdiskRoot + "/web/resource";
        l.mappedRoot = l.workingCopy;
    } else if (role == kRoleAuthor) {
        l.workingCopy = vdiskRoot + "/wps/resource";
        l.mappedRoot = vdiskRoot + "/wps";
        l.authorOffice = true;
    } else {
        l.workingCopy = vdiskRoot + "/resource";
        l.mappedRoot = l.workingCopy;
    }
    return l;
}

int32_t questionTypeOf(const SessionPtr& session) {
    std::lock_guard<std::mutex> g(session->lock);
    return session->questionType;
}

// The file-manager windows that exist now. The desktop's file managers here have no window of the
// Windows file manager's class, so the set is always empty.
WindowSet collectExplorerWindows() { return WindowSet(); }

// Brings the first file-manager window that was not there before to the front; gives up after 40
// looks 100 ms apart.
void focusWindowThread(WindowSet before) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (uintptr_t w : collectExplorerWindows()) {
            if (before.count(w) == 0) return;   // found: nothing more to do on this desktop
        }
    }
}

} // namespace

std::string comparablePath(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string Capability::Impl::resolveResourceDir(const SessionPtr& session) const {
    std::string sid, runId;
    int32_t type;
    {
        std::lock_guard<std::mutex> g(session->lock);
        type = session->questionType;
        sid = session->sid;
        runId = session->runId;
    }
    if (!config.vdiskRoot.empty()) {
        const std::string copy = layoutFor(config.vdiskRoot, type, config.role).workingCopy;
        if (fs::isDir(copy)) return copy;
    }
    return roleDir(config.workRoot, sid, runId, "resource");
}

std::string Capability::Impl::resourceDisplayPath(const SessionPtr& session, const std::string& folder) const {
    if (config.vdiskRoot.empty() || config.vdiskDrive.empty()) return folder;
    std::string target;
    if (!vdisk::queryTarget(config.vdiskDrive, &target)) return folder;
    const ResourceLayout l = layoutFor(config.vdiskRoot, questionTypeOf(session), config.role);
    if (comparablePath(target) != comparablePath(l.mappedRoot)) return folder;
    const std::string letter(1, vdisk::driveLetter(config.vdiskDrive));
    return letter + ":\\" + (l.authorOffice ? "resource" : "");
}

bool Capability::Impl::openFolderWindow(const SessionPtr& session, std::string* shownPath) {
    const std::string folder = resolveResourceDir(session);
    const std::string shown = resourceDisplayPath(session, folder);
    if (shownPath) *shownPath = shown;
    if (!fs::isDir(folder)) return false;
    const WindowSet before = collectExplorerWindows();
    // The drive-letter form is what the user reads; the shell is handed the folder it stands for.
    std::string path;
    if (!vdisk::resolvePath(shown, &path) || !fs::isDir(path)) {
        CVLOG_WARN << "[op_session] resource dir not resolvable: " + shown;
        return false;
    }
    std::string error;
    const bool opened = config.shellOpen ? config.shellOpen(path, &error)
                                         : cv_webpage::defaultPlatformOps().shellOpen &&
                                               cv_webpage::defaultPlatformOps().shellOpen(path, &error);
    if (!opened) {
        if (!error.empty()) CVLOG_WARN << "[op_session] shell open failed: " + error;
        return false;
    }
    std::thread(focusWindowThread, before).detach();
    return true;
}

void Capability::Impl::openResourceDir(const SessionPtr& session) {
    std::string shown, sid;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sid = session->sid;
    }
    if (openFolderWindow(session, &shown)) {
        CVLOG_INFO << "[op_session] resource dir opened sid=" + sid + " dir=" + shown;
        noteEvent(session, "resource_open", std::string());
        return;
    }
    CVLOG_WARN << "[op_session] open resource dir failed sid=" + sid + " dir=" + shown;
    noteEvent(session, "resource_open_failed", "resource dir=" + shown);
    showAddinFailure(session, kApiOpVdiskUnavailable, std::string());
}

std::string Capability::Impl::packResourceDir(const std::string& folder, const std::string& sid,
                                              const std::string& runId, std::string* error) const {
    return packFolder(folder, sid, runId, "resource.zip", error);
}

std::string Capability::Impl::packFolder(const std::string& folder, const std::string& sid, const std::string& runId,
                                         const std::string& packageName, std::string* error) const {
    if (error) error->clear();
    if (folder.empty() || !fs::isDir(folder)) return std::string();
    if (cv_common::CvFile::listFilesRecursive(folder, true).empty()) {
        CVLOG_INFO << "[op_session] resource dir empty, nothing to pack dir=" + folder;
        return std::string();
    }
    const std::string uploadDir = roleDir(config.workRoot, sid, runId, "upload");
    if (!fs::makeDirs(uploadDir)) {
        if (error) *error = "ensureDir failed: " + uploadDir;
        return std::string();
    }
    const std::string package = uploadDir + "/" + packageName;
    fs::removeIfExists(package);
    if (!cv_common::CvZip::compressDir(folder, package)) {
        fs::removeIfExists(package);
        if (error) *error = "compressDir failed: " + folder;
        return std::string();
    }
    const std::vector<std::string> entries = cv_common::CvZip::list(package);
    if (entries.empty()) {
        fs::removeIfExists(package);
        return std::string();
    }
    const int64_t size = fs::fileSize(package);
    const int64_t limit = config.maxResourceZipBytes;
    if (size >= 0 && (limit <= 0 || size <= limit)) {
        CVLOG_INFO << "[op_session] resource packed dir=" + folder + " entries=" + std::to_string(entries.size()) +
                          " bytes=" + std::to_string(size);
        return package;
    }
    fs::removeIfExists(package);
    if (error) *error = "resource package too large: " + std::to_string(size) + " > " + std::to_string(limit);
    return std::string();
}

std::string Capability::Impl::uploadResourceDir(const SessionPtr& session, std::string* error) const {
    return packSessionFolder(session, "resource.zip", error);
}

std::string Capability::Impl::packSessionFolder(const SessionPtr& session, const std::string& packageName,
                                                std::string* error) const {
    if (error) error->clear();
    std::string sid, runId;
    int32_t type;
    {
        std::lock_guard<std::mutex> g(session->lock);
        type = session->questionType;
        sid = session->sid;
        runId = session->runId;
    }
    std::vector<std::string> candidates;
    if (!config.vdiskRoot.empty()) candidates.push_back(layoutFor(config.vdiskRoot, type, config.role).workingCopy);
    candidates.push_back(roleDir(config.workRoot, sid, runId, "resource"));
    for (const std::string& folder : candidates) {
        std::string err;
        const std::string package = packFolder(folder, sid, runId, packageName, &err);
        if (!err.empty()) {
            if (error) *error = err;
            return std::string();
        }
        if (!package.empty()) return package;
    }
    return std::string();
}

json Capability::Impl::resourceOpen(const SessionPtr& session) {
    const std::string dir = resolveResourceDir(session);
    if (!fs::isDir(dir)) {
        noteEvent(session, "resource_open_failed", "resource dir not found: " + dir);
        return makeOpErrorEmpty(kApiOpNotInWorkdir, "resource dir not found");
    }
    std::string shown;
    if (openFolderWindow(session, &shown)) {
        noteEvent(session, "resource_open", std::string());
        return makeOpSuccess(json{{"opened", true}});
    }
    std::string sid;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sid = session->sid;
    }
    CVLOG_ERROR << "[op_session] open resource dir failed, sid=" + sid + " dir=" + dir;
    noteEvent(session, "resource_open_failed", "resource dir=" + dir);
    return makeOpErrorEmpty(kApiOpInternal, "failed to open resource dir");
}

json Capability::Impl::uploadRoleNow(const SessionPtr& session, const std::string& role, bool* attempted) {
    uint64_t seq0;
    {
        std::lock_guard<std::mutex> g(session->lock);
        seq0 = session->uploadSeq;
    }
    collectAndUpload(session, role, false);
    json record;
    {
        std::lock_guard<std::mutex> g(session->lock);
        auto it = session->assets.find(role);
        if (it != session->assets.end()) record = it->second;
    }
    uint64_t seq = 0;
    if (record.is_object()) {
        auto it = record.find("uploadSeq");
        if (it != record.end() && it->is_number_integer()) seq = it->get<uint64_t>();
    }
    *attempted = record.is_object() && seq > seq0;
    return record;
}

json Capability::Impl::answerSave(const SessionPtr& session) {
    if (!isWebQuestionType(questionTypeOf(session)))
        return makeOpErrorEmpty(kApiOpRoleNotAllowed, "session/save is for web questions");
    bool attempted = false;
    json record = uploadRoleNow(session, "answer", &attempted);
    if (attempted && jsonText(record, "uploadState") == "ok") {
        noteEvent(session, "answer_saved", std::string());
        record["uploaded"] = true;
        return makeOpSuccess(record);
    }
    if (attempted) {
        const std::string err = jsonText(record, "error");
        return makeOpError(kApiOpUploadFailed, err.empty() ? "answer upload failed" : err, record);
    }
    return makeOpError(kApiOpInvalidRequest, "the web folder is empty, nothing uploaded", json{{"reason", "empty"}});
}

json Capability::Impl::resourceUpload(const SessionPtr& session) {
    bool attempted = false;
    const json record = uploadRoleNow(session, "resource", &attempted);
    if (attempted && jsonText(record, "uploadState") == "ok") {
        noteEvent(session, "resource_saved", std::string());
        json data = record;
        data["uploaded"] = true;
        return makeOpSuccess(data);
    }
    if (attempted) {
        const std::string err = jsonText(record, "error");
        noteEvent(session, "resource_saved_failed", err);
        return makeOpError(kApiOpUploadFailed, err.empty() ? "resource upload failed" : err, record);
    }
    noteEvent(session, "resource_saved_skipped", "nothing to upload");
    return makeOpError(kApiOpInvalidRequest, "resource dir is empty, nothing uploaded", json{{"reason", "empty"}});
}

// --- the engine's entries -----------------------------------------------------------------

std::string Capability::resolveResourceDir(const std::shared_ptr<Session>& session) const {
    return impl_->resolveResourceDir(session);
}

std::string Capability::resourceDisplayPath(const std::shared_ptr<Session>& session, const std::string& folder) const {
    return impl_->resourceDisplayPath(session, folder);
}

bool Capability::openFolderWindow(const std::shared_ptr<Session>& session, std::string* shownPath) {
    return impl_->openFolderWindow(session, shownPath);
}

std::string Capability::packResourceDir(const std::string& folder, const std::string& sid, const std::string& runId,
                                        std::string* error) const {
    return impl_->packResourceDir(folder, sid, runId, error);
}

std::string Capability::uploadResourceDir(const std::shared_ptr<Session>& session, std::string* error) const {
    return impl_->uploadResourceDir(session, error);
}

} // namespace cv_op

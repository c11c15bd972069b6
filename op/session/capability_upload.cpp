// Collecting and uploading one role's document: found, encrypted, sent through the transport and
// recorded on the session and its asset record.
#include "op/session/capability_impl.h"

#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/file_lock_diag.h"
#include "common/key_store.h"
#include "common/question_kinds.h"
#include "op/api_op_message_keys.h"
#include "op/session/open_helpers.h"
#include "op/session/op_fs.h"
#include "op/session/url_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace cv_op {

namespace {

std::string fileNameOf(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// recordAssetFailure: the caller does not hold the lock.
void recordAssetFailure(Session& s, const std::string& role, const json& built, const std::string& error) {
    std::lock_guard<std::mutex> g(s.lock);
    json base;
    auto it = s.assets.find(role);
    if (it != s.assets.end() && it->second.is_object() && !jsonText(it->second, "url").empty()) {
        base = it->second;
        for (const char* k : {"name", "size", "mtime"}) {
            if (built.is_object() && built.contains(k)) base[k] = built[k];
        }
    } else {
        base = built;
    }
    if (!base.is_object()) base = json::object();
    base["role"] = role;
    base["uploadState"] = "failed";
    base["uploadSeq"] = ++s.uploadSeq;
    base["savedAt"] = wallNowMs();
    if (!error.empty()) base["error"] = error;
    s.assets[role] = base;
    s.bumpRev();
}

} // namespace

int64_t mtimeMs(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string joinFirst(const std::vector<std::string>& list, size_t n) {
    std::string out;
    for (size_t i = 0; i < list.size() && i < n; ++i) {
        if (i) out += ",";
        out += list[i];
    }
    return out;
}

bool listVdiskCandidates(const std::string& vdiskRoot, const std::string& questionId,
                         std::vector<std::string>* paths, std::string* error) {
    if (paths) paths->clear();
    if (error) error->clear();
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (vdiskRoot.empty()) return fail("vdiskRoot empty");
    if (questionId.empty()) return fail("qid empty");
    const std::string folder = vdiskRoot + "/material";
    if (!fs::isDir(folder)) return fail("dir missing: " + folder);
    std::vector<std::string> names;
    if (!cv_common::CvFile::listDir(folder, &names)) return fail("list failed: " + folder);
    const std::string prefix = questionId + "_";
    std::vector<std::pair<int64_t, std::string>> found;
    for (const std::string& name : names) {
        if (!startsWith(name, prefix) || startsWith(name, ".~") || startsWith(name, "~$")) continue;
        const std::string p = folder + "/" + name;
        if (fs::isDir(p) || fs::fileSize(p) <= 0) continue;
        found.emplace_back(mtimeMs(p), p);
    }
    if (found.empty()) return fail("no candidate prefix=" + prefix + " dir=" + folder);
    std::stable_sort(found.begin(), found.end(),
                     [](const std::pair<int64_t, std::string>& a, const std::pair<int64_t, std::string>& b) {
                         return a.first > b.first;
                     });
    if (paths) {
        for (const auto& f : found) paths->push_back(f.second);
    }
    return true;
}

std::string newestVdiskCandidate(const std::string& vdiskRoot, const std::string& questionId, std::string* error) {
    std::vector<std::string> paths;
    if (!listVdiskCandidates(vdiskRoot, questionId, &paths, error) || paths.empty()) return std::string();
    return paths.front();
}

std::string Capability::Impl::downloadedResourcePackage(const SessionPtr& session) const {
    if (config.workRoot.empty()) return std::string();
    std::string sid, runId;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sid = session->sid;
        runId = session->runId;
    }
    const std::string upload = roleDir(config.workRoot, sid, runId, "upload");
    for (const std::string& p : {upload + "/resource.zip", upload + "/resource.zip_enz"}) {
        if (fs::exists(p)) return p;
    }
    return std::string();
}

void Capability::Impl::collectAndUpload(const SessionPtr& session, const std::string& role,
                                        bool allowPackageFallback) {
    try {
        doCollectAndUpload(session, role, allowPackageFallback);
    } catch (const std::exception& e) {
        CVLOG_ERROR << "[op_session] collectAndUpload(" + role + ") exception: " + e.what();
    } catch (...) {
        CVLOG_ERROR << "[op_session] collectAndUpload(" + role + ") exception: unknown";
    }
}

// One role's upload as its steps find, encrypt and send the document.
struct Capability::Impl::UploadJob {
    std::string role;
    std::string sid, runId, questionId, questionName;
    int32_t questionType = 0;
    int32_t mode = 0;
    std::map<std::string, std::string> authFields;
    std::string dirName;       // the role's folder
    std::string expected;      // the document's name without extension (material and stddoc)
    std::string prefix;        // the names a material or stddoc may start with
    std::string expectation;   // what was looked for, for the log
    std::string path;          // the document found
    bool viaVdisk = false;     // found on the drive, the role folder being empty
    std::string encrypted;     // the encrypted copy that is sent
    int64_t size = 0;
};

void Capability::Impl::doCollectAndUpload(const SessionPtr& session, const std::string& role,
                                          bool allowPackageFallback) {
    UploadJob job = uploadJobOf(*session, role);
    if (!locateRoleFile(session, job, allowPackageFallback) || !openEncryptedSource(*session, job)) return;
    const std::string via = job.viaVdisk ? "vdisk-fallback" : role == "answer" ? "answer-dir" : "role-dir";
    CVLOG_INFO << "[op_session] upload locate ok sid=" + job.sid + " role=" + role + " path=" + job.path +
                      " via=" + via;
    if (!encryptForUpload(*session, job)) return;
    json built = json::object();
    built["role"] = role;
    built["name"] = fileNameOf(job.path) + "_enz";
    built["size"] = job.size;
    built["mtime"] = mtimeMs(job.encrypted);
    built["url"] = "";
    std::string target;
    if (!checkUploadTarget(session, job, built, &target)) return;
    std::string url;
    if (!sendUpload(*session, job, built, target, &url)) return;
    built["url"] = url;
    if (role == "answer") {
        CVLOG_INFO << "[op_session] upload result sid=" + job.sid + " role=answer state=ok via=" +
                          (job.viaVdisk ? "vdisk-fallback" : "answer-dir") + " url=" + url;
    }
    recordAssetSaved(*session, role, built);
}

// The session as the upload needs it, the role's folder and the name looked for.
Capability::Impl::UploadJob Capability::Impl::uploadJobOf(Session& session, const std::string& role) {
    UploadJob job;
    job.role = role;
    {
        std::lock_guard<std::mutex> g(session.lock);
        job.sid = session.sid;
        job.runId = session.runId;
        job.questionId = session.questionId;
        job.questionName = session.questionName;
        job.questionType = session.questionType;
        job.mode = session.mode;
        job.authFields = session.authFields;
    }
    const bool known = role == "material" || role == "stddoc" || role == "answer" || role == "resource";
    job.dirName = known ? role : "upload";
    if (role == "material" || role == "stddoc") {
        job.expected = job.questionId + "_" + safeFileName(job.questionName) + (role == "material" ? "_1" : "_2");
        job.prefix = job.questionId + "_";
        job.expectation = job.expected;
    } else if (role == "answer") {
        job.expectation = job.sid + "_" + std::to_string(job.questionType) + "_" + job.questionId + ".* (any newest)";
    }
    return job;
}

// The file to send: the packed resource folder (or the downloaded package), a web answer's
// packed folder, or the role's document (the drive's newest candidate for an answer whose folder
// is empty). False when there is none: skipped, or the session's error says why.
bool Capability::Impl::locateRoleFile(const SessionPtr& session, UploadJob& job, bool allowPackageFallback) {
    if (job.role == "resource") {
        std::string packError;
        job.path = uploadResourceDir(session, &packError);
        if (!packError.empty()) {
            session->setError(kApiOpUploadFailed, "role=resource pack failed: " + packError, "resource_pack_failed");
            return false;
        }
        if (job.path.empty() && allowPackageFallback) job.path = downloadedResourcePackage(session);
        if (job.path.empty()) {
            CVLOG_INFO << "[op_session] resource skipped sid=" + job.sid +
                              " (vdisk resource dir empty and no downloaded package)";
            return false;
        }
        return true;
    }
    if (job.role == "answer" && job.mode == kModeAnswer && cv_kind::isWeb(job.questionType)) {
        // A web question's answer is its folder as the student left it, packed.
        std::string packError;
        job.path = packSessionFolder(session, "answer.zip", &packError);
        if (!packError.empty()) {
            session->setError(kApiOpUploadFailed, "role=answer pack failed: " + packError, "answer_pack_failed");
            return false;
        }
        if (job.path.empty()) {
            CVLOG_INFO << "[op_session] answer skipped sid=" + job.sid + " (web folder empty)";
            return false;
        }
        return true;
    }
    if (!findRoleFile(config.workRoot, job.sid, job.runId, job.dirName, job.expected, job.prefix, &job.path)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!findRoleFile(config.workRoot, job.sid, job.runId, job.dirName, job.expected, job.prefix, &job.path))
            job.path.clear();
    }
    std::string reason;
    if (job.path.empty() && job.role == "answer" && job.mode == kModeAnswer) {
        job.path = newestVdiskCandidate(config.vdiskRoot, job.questionId, &reason);
        if (!job.path.empty()) {
            job.viaVdisk = true;
            CVLOG_WARN << "[op_session] asset fallback sid=" + job.sid + " role=answer src=" + job.path +
                              " reason=role-dir-empty";
        }
    }
    if (!job.path.empty()) return true;
    reportMissingAsset(*session, job, reason);
    return false;
}

// What the role folder and the drive hold, logged, and the session's asset_missing error.
void Capability::Impl::reportMissingAsset(Session& session, const UploadJob& job, std::string reason) const {
    std::vector<std::string> names;
    cv_common::CvFile::listDir(roleDir(config.workRoot, job.sid, job.runId, job.dirName), &names);
    std::vector<std::string> candidates;
    std::string holders = "-";
    if (!config.vdiskRoot.empty()) {
        std::string listError;
        listVdiskCandidates(config.vdiskRoot, job.questionId, &candidates, &listError);
        if (!candidates.empty()) holders = cv_common::FileLockDiag::holders(candidates.front());
        for (std::string& c : candidates) c = fileNameOf(c);
        if (reason.empty()) reason = listError;
    } else if (reason.empty()) {
        reason = "vdiskRoot empty";
    }
    CVLOG_WARN << "[op_session] asset missing sid=" + job.sid + " role=" + job.role + " dir=" + job.dirName +
                      " expect=" + job.expectation;
    CVLOG_WARN << "[op_session] asset missing detail sid=" + job.sid + " role=" + job.role +
                      " roleDirCount=" + std::to_string(names.size()) + " roleDirNames=" + joinFirst(names, 5) +
                      " vdiskCount=" + std::to_string(candidates.size()) + " vdiskNames=" + joinFirst(candidates, 5) +
                      " vdiskHolders=" + (holders.empty() ? std::string("-") : holders) + " why=" + reason;
    std::string detail = "role=" + job.role + " dir=" + job.dirName + " expect=" + job.expectation;
    if (!reason.empty()) detail += " fallback=" + reason;
    session.setError(std::string(), detail, "asset_missing");
}

// An encrypted source is opened first.
bool Capability::Impl::openEncryptedSource(Session& session, UploadJob& job) {
    const std::string& path = job.path;
    if (!(path.size() > 3 && (fs::endsWith(path, ".enz") || fs::endsWith(path, "_enz")))) return true;
    std::string plain, err;
    if (!decryptEnz(path, &plain, &err) || !fs::exists(plain)) {
        session.setError(std::string(), "role=" + job.role + " decrypt " + path + " -> " + plain, "asset_missing");
        return false;
    }
    job.path = plain;
    return true;
}

// The encrypted copy in the session's upload folder.
bool Capability::Impl::encryptForUpload(Session& session, UploadJob& job) const {
    const std::string uploadDir = roleDir(config.workRoot, job.sid, job.runId, "upload");
    fs::makeDirs(uploadDir);
    job.encrypted = uploadDir + "/" + job.role + "_" + fileNameOf(job.path) + "_enz";
    cv_common::KeyStore& keys = cv_common::KeyStore::instance();
    keys.init();
    std::string encError;
    if (!cv_common::CvEncrypt::encryptFile(job.path, job.encrypted, keys.documentKey(), &encError)) {
        const std::string holders = cv_common::FileLockDiag::holders(job.path);
        session.setError(kApiOpInternal,
                         "role=" + job.role + " encrypt " + job.path + " -> " + job.encrypted +
                             " err=" + (encError.empty() ? std::string("unknown") : encError) +
                             " stat=" + cv_common::FileLockDiag::identity(job.path) +
                             " holders=" + (holders.empty() ? std::string("-") : holders),
                         "encrypt_failed");
        return false;
    }
    job.size = fs::fileSize(job.encrypted);
    return true;
}

// The upload target: without one (or without a transport) the asset stays local only. The
// same-origin reference is the configured add-in page (the session's own page only when none is
// configured), so a page cannot name its own upload host.
bool Capability::Impl::checkUploadTarget(const SessionPtr& session, const UploadJob& job, const json& built,
                                         std::string* target) const {
    *target = resolveUploadUrl(session);
    if (target->empty() || !config.transport) {
        CVLOG_WARN << "[op_session] upload target missing sid=" + job.sid + " role=" + job.role +
                          " transport=" + (config.transport ? "yes" : "no");
        recordAssetFailure(*session, job.role, built, std::string());
        std::lock_guard<std::mutex> g(session->lock);
        session->lastEvent = "asset_local_only";
        session->assets[job.role]["uploadState"] = "local_only";
        session->bumpRev();
        return false;
    }
    std::string sessionPluginUrl;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sessionPluginUrl = session->pluginUrl;
    }
    const std::string origin = originOf(!config.pluginUrl.empty() ? config.pluginUrl : sessionPluginUrl);
    std::string denied;
    if (!checkUrl(*target, true, &denied, false, origin)) {
        recordAssetFailure(*session, job.role, built, "upload_target_denied");
        session->setError(kApiOpUploadTargetDenied, "role=" + job.role + " target=" + *target + " err=" + denied,
                          "upload_target_denied");
        return false;
    }
    return true;
}

UploadSpec Capability::Impl::uploadForm(const UploadJob& job, const std::string& target) const {
    UploadSpec request;
    request.url = target;
    request.fields = job.authFields;
    request.fields.emplace("questionId", job.questionId);
    request.fields.emplace("description", job.questionName);
    if (job.mode == kModeAnswer) {
        request.fields.emplace("questionType", std::to_string(job.questionType));
        request.fields.emplace("studentCode", job.sid);
    } else {
        request.fields.emplace("fileType", job.role == "material" ? "1" : job.role == "resource" ? "2" : "3");
    }
    request.filePath = job.encrypted;
    request.fileField = config.uploadField;
    return request;
}

// The form sent within the size limit; the platform's reply gives the document's address. False
// with the asset's failure and the session's error recorded.
bool Capability::Impl::sendUpload(Session& session, const UploadJob& job, const json& built, const std::string& target,
                                  std::string* url) const {
    const UploadSpec request = uploadForm(job, target);
    if (job.size < 0 || job.size > config.maxFileBytes) {
        CVLOG_WARN << "[op_session] upload file too large sid=" + job.sid + " role=" + job.role + " size=" +
                          std::to_string(job.size) + " max=" + std::to_string(config.maxFileBytes);
        recordAssetFailure(session, job.role, built, "file_too_large");
        session.setError(kApiOpUploadFailed, "file_too_large", "upload_failed");
        return false;
    }
    CVLOG_INFO << "[op_session] upload post sid=" + job.sid + " role=" + job.role + " target=" + target;
    const std::shared_ptr<IDocTransport> transport = config.transport;
    std::string body, error;
    if (!transport->upload(request, &body, &error)) {
        CVLOG_WARN << "[op_session] upload transport failed sid=" + job.sid + " role=" + job.role +
                          " target=" + target + " err=" + error;
        recordAssetFailure(session, job.role, built, "transport: " + error);
        session.setError(kApiOpUploadFailed, "role=" + job.role + " target=" + target + " err=" + error,
                         "upload_failed");
        return false;
    }
    json reply;
    const bool isJson = parseJsonText(body, &reply);
    std::string code;
    if (isJson && reply.is_object()) {
        auto it = reply.find("code");
        if (it != reply.end()) {
            if (it->is_string()) code = it->get<std::string>();
            else if (it->is_number_integer()) code = it->dump();
        }
    }
    if (!code.empty() && code != "0") {
        const std::string msgKey = jsonText(reply, "msgKey");
        const std::string msg = jsonText(reply, "msg");
        CVLOG_WARN << "[op_session] upload rejected sid=" + job.sid + " role=" + job.role + " target=" + target +
                          " code=" + code + " msgKey=" + (msgKey.empty() ? "-" : msgKey) +
                          " msg=" + (msg.empty() ? "-" : msg) + " resp=" + body.substr(0, 512);
        recordAssetFailure(session, job.role, built, "code=" + code + (msgKey.empty() ? "" : " " + msgKey));
        std::string detail = "role=" + job.role + " target=" + target + " code=" + code;
        if (!msgKey.empty()) detail += " msgKey=" + msgKey;
        if (!msg.empty()) detail += " msg=" + msg;
        session.setError(kApiOpUploadFailed, detail, "upload_failed");
        return false;
    }
    if (isJson && reply.is_object()) {
        const json data = jsonObjectMember(reply, "data");
        if (data.contains("url")) *url = jsonText(data, "url");
        else if (reply.contains("url")) *url = jsonText(reply, "url");
    }
    return true;
}

// The asset saved: its record on the session, and an upload failure it had cleared.
void Capability::Impl::recordAssetSaved(Session& session, const std::string& role, json built) {
    std::lock_guard<std::mutex> g(session.lock);
    built["uploadState"] = "ok";
    built["uploadSeq"] = ++session.uploadSeq;
    built["savedAt"] = wallNowMs();
    session.assets[role] = built;
    if (session.lastError == kApiOpUploadFailed) {
        session.lastError.clear();
        session.lastErrorDetail.clear();
    }
    session.lastEvent = "asset_saved";
    session.bumpRev();
}

void Capability::collectAndUpload(const std::shared_ptr<Session>& session, const std::string& role,
                                  bool allowPackageFallback) {
    impl_->collectAndUpload(session, role, allowPackageFallback);
}

} // namespace cv_op

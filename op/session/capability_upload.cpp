// Collecting and uploading one role's document: found, encrypted, sent through the transport and
// recorded on the session and its asset record.
#include "op/session/capability_impl.h"

#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/file_lock_diag.h"
#include "common/key_store.h"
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

void Capability::Impl::doCollectAndUpload(const SessionPtr& session, const std::string& role,
                                          bool allowPackageFallback) {
    // 1. snapshot
    std::string sid, runId, questionId, questionName;
    int32_t questionType, mode;
    std::map<std::string, std::string> authFields;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sid = session->sid;
        runId = session->runId;
        questionId = session->questionId;
        questionName = session->questionName;
        questionType = session->questionType;
        mode = session->mode;
        authFields = session->authFields;
    }

    // 2. role folder and the name looked for
    const bool known = role == "material" || role == "stddoc" || role == "answer" || role == "resource";
    const std::string dirName = known ? role : "upload";
    std::string expected, prefix, expectation;
    if (role == "material" || role == "stddoc") {
        expected = questionId + "_" + safeFileName(questionName) + (role == "material" ? "_1" : "_2");
        prefix = questionId + "_";
        expectation = expected;
    } else if (role == "answer") {
        expectation = sid + "_" + std::to_string(questionType) + "_" + questionId + ".* (any newest)";
    }
    const std::string folder = roleDir(config.workRoot, sid, runId, dirName);

    // 3./4. the file
    std::string path, reason;
    bool viaVdisk = false;
    if (role == "resource") {
        std::string packError;
        path = uploadResourceDir(session, &packError);
        if (!packError.empty()) {
            session->setError(kApiOpUploadFailed, "role=resource pack failed: " + packError, "resource_pack_failed");
            return;
        }
        if (path.empty() && allowPackageFallback) path = downloadedResourcePackage(session);
        if (path.empty()) {
            CVLOG_INFO << "[op_session] resource skipped sid=" + sid +
                              " (vdisk resource dir empty and no downloaded package)";
            return;
        }
    } else if (role == "answer" && mode == kModeAnswer && isWebQuestionType(questionType)) {
        // A web question's answer is its folder as the student left it, packed.
        std::string packError;
        path = packSessionFolder(session, "answer.zip", &packError);
        if (!packError.empty()) {
            session->setError(kApiOpUploadFailed, "role=answer pack failed: " + packError, "answer_pack_failed");
            return;
        }
        if (path.empty()) {
            CVLOG_INFO << "[op_session] answer skipped sid=" + sid + " (web folder empty)";
            return;
        }
    } else {
        if (!findRoleFile(config.workRoot, sid, runId, dirName, expected, prefix, &path)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!findRoleFile(config.workRoot, sid, runId, dirName, expected, prefix, &path)) path.clear();
        }
        if (path.empty() && role == "answer" && mode == kModeAnswer) {
            path = newestVdiskCandidate(config.vdiskRoot, questionId, &reason);
            if (!path.empty()) {
                viaVdisk = true;
                CVLOG_WARN << "[op_session] asset fallback sid=" + sid + " role=answer src=" + path +
                                  " reason=role-dir-empty";
            }
        }
        if (path.empty()) {
            // 5. missing
            std::vector<std::string> names;
            cv_common::CvFile::listDir(folder, &names);
            std::vector<std::string> candidates;
            std::string holders = "-";
            if (!config.vdiskRoot.empty()) {
                std::string listError;
                listVdiskCandidates(config.vdiskRoot, questionId, &candidates, &listError);
                if (!candidates.empty()) holders = cv_common::FileLockDiag::holders(candidates.front());
                for (std::string& c : candidates) c = fileNameOf(c);
                if (reason.empty()) reason = listError;
            } else if (reason.empty()) {
                reason = "vdiskRoot empty";
            }
            CVLOG_WARN << "[op_session] asset missing sid=" + sid + " role=" + role + " dir=" + dirName +
                              " expect=" + expectation;
            CVLOG_WARN << "[op_session] asset missing detail sid=" + sid + " role=" + role +
                              " roleDirCount=" + std::to_string(names.size()) + " roleDirNames=" + joinFirst(names, 5) +
                              " vdiskCount=" + std::to_string(candidates.size()) +
                              " vdiskNames=" + joinFirst(candidates, 5) + " vdiskHolders=" +
                              (holders.empty() ? std::string("-") : holders) + " why=" + reason;
            std::string detail = "role=" + role + " dir=" + dirName + " expect=" + expectation;
            if (!reason.empty()) detail += " fallback=" + reason;
            session->setError(std::string(), detail, "asset_missing");
            return;
        }
    }

    // 6. an encrypted source is opened first
    if (path.size() > 3 && (fs::endsWith(path, ".enz") || fs::endsWith(path, "_enz"))) {
        std::string plain, err;
        if (!decryptEnz(path, &plain, &err) || !fs::exists(plain)) {
            session->setError(std::string(), "role=" + role + " decrypt " + path + " -> " + plain, "asset_missing");
            return;
        }
        path = plain;
    }

    // 7.
    const std::string via = viaVdisk ? "vdisk-fallback" : role == "answer" ? "answer-dir" : "role-dir";
    CVLOG_INFO << "[op_session] upload locate ok sid=" + sid + " role=" + role + " path=" + path + " via=" + via;

    // 8. encrypting
    const std::string fileName = fileNameOf(path);
    const std::string uploadDir = roleDir(config.workRoot, sid, runId, "upload");
    fs::makeDirs(uploadDir);
    const std::string encrypted = uploadDir + "/" + role + "_" + fileName + "_enz";
    cv_common::KeyStore& keys = cv_common::KeyStore::instance();
    keys.init();
    std::string encError;
    if (!cv_common::CvEncrypt::encryptFile(path, encrypted, keys.documentKey(), &encError)) {
        const std::string holders = cv_common::FileLockDiag::holders(path);
        session->setError(kApiOpInternal,
                          "role=" + role + " encrypt " + path + " -> " + encrypted +
                              " err=" + (encError.empty() ? std::string("unknown") : encError) +
                              " stat=" + cv_common::FileLockDiag::identity(path) +
                              " holders=" + (holders.empty() ? std::string("-") : holders),
                          "encrypt_failed");
        return;
    }

    // 9. the record being built
    const int64_t size = fs::fileSize(encrypted);
    json built = json::object();
    built["role"] = role;
    built["name"] = fileName + "_enz";
    built["size"] = size;
    built["mtime"] = mtimeMs(encrypted);
    built["url"] = "";

    // 10. target
    const std::string target = resolveUploadUrl(session);
    const std::shared_ptr<IDocTransport> transport = config.transport;
    if (target.empty() || !transport) {
        CVLOG_WARN << "[op_session] upload target missing sid=" + sid + " role=" + role +
                          " transport=" + (transport ? "yes" : "no");
        recordAssetFailure(*session, role, built, std::string());
        std::lock_guard<std::mutex> g(session->lock);
        session->lastEvent = "asset_local_only";
        session->assets[role]["uploadState"] = "local_only";
        session->bumpRev();
        return;
    }

    // 11. target check: the same-origin reference is the configured add-in page (the session's
    // own page only when none is configured), so a page cannot name its own upload host.
    std::string sessionPluginUrl;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sessionPluginUrl = session->pluginUrl;
    }
    const std::string origin = originOf(!config.pluginUrl.empty() ? config.pluginUrl : sessionPluginUrl);
    std::string denied;
    if (!checkUrl(target, true, &denied, false, origin)) {
        recordAssetFailure(*session, role, built, "upload_target_denied");
        session->setError(kApiOpUploadTargetDenied, "role=" + role + " target=" + target + " err=" + denied,
                          "upload_target_denied");
        return;
    }

    // 12. the form
    UploadSpec request;
    request.url = target;
    request.fields = authFields;
    request.fields.emplace("questionId", questionId);
    request.fields.emplace("description", questionName);
    if (mode == kModeAnswer) {
        request.fields.emplace("questionType", std::to_string(questionType));
        request.fields.emplace("studentCode", sid);
    } else {
        request.fields.emplace("fileType", role == "material" ? "1" : role == "resource" ? "2" : "3");
    }
    request.filePath = encrypted;
    request.fileField = config.uploadField;

    // 13. size limit
    if (size < 0 || size > config.maxFileBytes) {
        CVLOG_WARN << "[op_session] upload file too large sid=" + sid + " role=" + role + " size=" +
                          std::to_string(size) + " max=" + std::to_string(config.maxFileBytes);
        recordAssetFailure(*session, role, built, "file_too_large");
        session->setError(kApiOpUploadFailed, "file_too_large", "upload_failed");
        return;
    }

    // 14. sending
    CVLOG_INFO << "[op_session] upload post sid=" + sid + " role=" + role + " target=" + target;
    std::string body, error;
    if (!transport->upload(request, &body, &error)) {
        CVLOG_WARN << "[op_session] upload transport failed sid=" + sid + " role=" + role + " target=" + target +
                          " err=" + error;
        recordAssetFailure(*session, role, built, "transport: " + error);
        session->setError(kApiOpUploadFailed, "role=" + role + " target=" + target + " err=" + error,
                          "upload_failed");
        return;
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
        CVLOG_WARN << "[op_session] upload rejected sid=" + sid + " role=" + role + " target=" + target + " code=" +
                          code + " msgKey=" + (msgKey.empty() ? "-" : msgKey) + " msg=" + (msg.empty() ? "-" : msg) +
                          " resp=" + body.substr(0, 512);
        recordAssetFailure(*session, role, built, "code=" + code + (msgKey.empty() ? "" : " " + msgKey));
        std::string detail = "role=" + role + " target=" + target + " code=" + code;
        if (!msgKey.empty()) detail += " msgKey=" + msgKey;
        if (!msg.empty()) detail += " msg=" + msg;
        session->setError(kApiOpUploadFailed, detail, "upload_failed");
        return;
    }
    std::string url;
    if (isJson && reply.is_object()) {
        const json data = jsonObjectMember(reply, "data");
        if (data.contains("url")) url = jsonText(data, "url");
        else if (reply.contains("url")) url = jsonText(reply, "url");
    }
    built["url"] = url;
    if (role == "answer") {
        CVLOG_INFO << "[op_session] upload result sid=" + sid + " role=answer state=ok via=" +
                          (viaVdisk ? "vdisk-fallback" : "answer-dir") + " url=" + url;
    }
    std::lock_guard<std::mutex> g(session->lock);
    built["uploadState"] = "ok";
    built["uploadSeq"] = ++session->uploadSeq;
    built["savedAt"] = wallNowMs();
    session->assets[role] = built;
    if (session->lastError == kApiOpUploadFailed) {
        session->lastError.clear();
        session->lastErrorDetail.clear();
    }
    session->lastEvent = "asset_saved";
    session->bumpRev();
}

void Capability::collectAndUpload(const std::shared_ptr<Session>& session, const std::string& role,
                                  bool allowPackageFallback) {
    impl_->collectAndUpload(session, role, allowPackageFallback);
}

} // namespace cv_op

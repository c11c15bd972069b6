// The add-in's reports on a session's document and what each one does, and the short texts the
// add-in shows after a save.
#include "op/session/capability_impl.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "op/api_op_message_keys.h"
#include "op/driver/addin_messages.h"
#include "op/driver/json_for_log.h"
#include "op/session/open_helpers.h"
#include "op/session/op_fs.h"

#include <chrono>
#include <thread>

namespace cv_op {

namespace {

// A driver's own event names and the add-in message each one stands for.
std::string addinNameFor(const std::string& event) {
    static const std::pair<const char*, const char*> kRewrite[] = {
        {"open-finished", "OpenFileFinished"},
        {"material-saved", "UploadMaterial"},
        {"resource-saved", "SaveResource"},
        {"stddoc-saved", "UploadStd"},
        {"answer-saved", "QuestionAnswer"},
        {"answer-ready", "QuestionAnswer"},
        {"answer-quit", "QuitQuestionAnswer"},
        {"user-closed", "QuitWps"},
        {"edit-closed", "QuitEditAnswer"},
        {"answer-file-reset", "InitAnswerFile"},
        {"answer-file-reset-rule-items", "InitAnswerFileAndRuleItems"},
        {"resource-open", "ShowResource"},
    };
    for (const auto& r : kRewrite) {
        if (event == r.first) return r.second;
    }
    return event;
}

bool isKnownEvent(const std::string& event) {
    static const char* const kKnown[] = {
        "open-finished", "material-saved", "resource-saved", "stddoc-saved", "answer-saved", "answer-quit",
        "answer-ready", "user-closed", "edit-closed", "asset-missing", "OpenFileFinished", "UploadMaterial",
        "SaveAnswer", "QuitEditAnswer", "UploadStd", "QuestionAnswer", "QuitQuestionAnswer", "QuestionTest",
        "SaveResource", "AddResource", "ShowResource", "InitAnswerFile", "InitAnswerFileAndRuleItems",
        "answer-file-reset", "answer-file-reset-rule-items", "resource-open", "SaveMaterial", "QuitWps",
        "AddMaterial", "ShowMaterial",
    };
    for (const char* k : kKnown) {
        if (event == k) return true;
    }
    return false;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool hasHighByte(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

} // namespace

void Capability::Impl::notify(const std::string& sid, const std::string& event, const json& payload) {
    const SessionPtr session = findSession(sid);
    if (!session) return;
    post([this, session, event, payload] { handleNotify(session, event, payload); });
}

void Capability::Impl::handleNotify(const SessionPtr& session, const std::string& event, const json& payload) {
    if (session) {
        std::string sid;
        {
            std::lock_guard<std::mutex> g(session->lock);
            sid = session->sid;
        }
        CVLOG_INFO << "[op_session] notify sid=" + sid + " event=" + event + " payload=" + jsonForLog(payload, 200);
    }
    if (!isKnownEvent(event)) CVLOG_WARN << "[op_session] notify not handled yet: " + event;
    try {
        applyNotification(session, event, payload);
    } catch (const std::exception& e) {
        CVLOG_ERROR << std::string("[op_session] handleNotify exception: ") + e.what();
    } catch (...) {
        CVLOG_ERROR << "[op_session] handleNotify exception: unknown";
    }
}

void Capability::Impl::applyNotification(const SessionPtr& session, const std::string& event, const json& payload) {
    if (!session) return;
    const std::string name = addinNameFor(event);
    {
        std::unique_lock<std::mutex> g(session->lock);
        if (session->state == kStateClosed) {
            const std::string sid = session->sid;
            g.unlock();
            CVLOG_INFO << "[op_session] notify dropped (session closed) sid=" + sid + " event=" + name;
            return;
        }
        session->lastActivityMs = nowMs();
        session->lastEvent = name;
        session->bumpRev();
    }

    if (name == "OpenFileFinished") {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->state == kStateOpening) session->state = kStateReady;
        session->bumpRev();
    } else if (name == "asset-missing" || name == "asset_missing") {
        std::string detail;
        if (payload.is_object()) {
            const std::string role = jsonText(payload, "role"), expected = jsonText(payload, "expected"),
                              scanned = jsonText(payload, "scannedDir"), target = jsonText(payload, "targetDir"),
                              err = jsonText(payload, "err");
            if (!role.empty()) detail += "role=" + role + " ";
            if (!expected.empty()) detail += "expected=" + expected + " ";
            if (!scanned.empty()) detail += "scannedDir=" + scanned + " ";
            if (!target.empty()) detail += "targetDir=" + target + " ";
            if (!err.empty()) detail += "err=" + err;
        }
        std::string sid;
        {
            std::lock_guard<std::mutex> g(session->lock);
            sid = session->sid;
        }
        CVLOG_WARN << "[op_session] asset-missing sid=" + sid + " " + detail;
    } else if (name == "QuitWps" || name == "QuitEditAnswer") {
        bool close = false;
        {
            std::lock_guard<std::mutex> g(session->lock);
            session->quitSeen = true;
            if (!session->closeRequested && session->state != kStateClosed) {
                session->closeRequested = true;
                close = true;
            }
        }
        if (close) closeSession(session, false, true, name == "QuitEditAnswer" ? "edit_closed" : "user", false, false, false);
    } else if (name == "QuestionAnswer" || name == "QuitQuestionAnswer") {
        handleAnswerResult(session, name, payload);
    } else if (name == "ShowResource" || name == "AddResource" || name == "ShowMaterial" || name == "AddMaterial") {
        post([this, session] { openResourceDir(session); });
    } else if (name == "InitAnswerFile" || name == "InitAnswerFileAndRuleItems") {
        const bool ruleItems = name == "InitAnswerFileAndRuleItems";
        post([this, session, ruleItems] { resetDocument(session, ruleItems); });
    } else if (name == "SaveResource" || name == "SaveMaterial") {
        post([this, session] { saveResource(session); });
    } else if (name == "UploadMaterial" || name == "UploadStd") {
        const bool isStddoc = name == "UploadStd";
        post([this, session, isStddoc] { uploadAfterAuthorSave(session, isStddoc); });
    }
}

void Capability::Impl::handleAnswerResult(const SessionPtr& session, const std::string& name, const json& payload) {
    json result;
    if (payload.is_object() && payload.contains("result")) {
        result = payload["result"];
    } else if (payload.is_object() &&
               (payload.contains("answerList") || payload.contains("items") || payload.contains("answer"))) {
        result = payload;
    } else {
        std::string sid;
        {
            std::lock_guard<std::mutex> g(session->lock);
            sid = session->sid;
        }
        CVLOG_WARN << std::string("[op_session] notification has no result and no recognizable ") +
                          "answer keys, sid=" + sid + " name=" + name;
    }
    if (result.is_string()) {
        json parsed;
        if (parseJsonText(result.get<std::string>(), &parsed)) result = std::move(parsed);
    }

    const bool quit = name == "QuitQuestionAnswer";
    if (config.role == kRoleAuthor && quit) {
        std::lock_guard<std::mutex> g(session->lock);
        if (!result.is_null()) session->storeResult(result);
        session->lastEvent = "doc_closed";
        session->bumpRev();
        return;
    }
    bool closeWaits = false, mustClose = false;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (!result.is_null()) session->storeResult(result);
        if (!quit) {
            session->answerReady = true;
            session->lastEvent = "answer_ready";
            closeWaits = session->closeWaitsResult;
        } else {
            session->quitSeen = true;
            session->lastEvent = "answer_quit";
            if (!session->closeRequested && session->state != kStateClosed) {
                session->closeRequested = true;
                mustClose = true;
            }
        }
        session->bumpRev();
    }
    if (!quit && !closeWaits) {
        post([this, session] { uploadAfterAnswerSave(session); });
    } else if (!quit) {
        resumeClose(session, true);
    } else if (mustClose) {
        closeSession(session, false, true, "doc_closed", false, false, false);
    } else {
        resumeClose(session, true);
    }
}

void Capability::Impl::uploadAfterAuthorSave(const SessionPtr& session, bool isStddoc) {
    if (isStddoc) {
        collectAndUpload(session, "stddoc", true);
        if (session->assetUploaded("stddoc")) showAddinMessage(session, "addinMsgStddocSaved");
        else showAddinFailure(session, session->lastErrorCopy(), session->assetError("stddoc"));
        return;
    }
    int32_t mode;
    {
        std::lock_guard<std::mutex> g(session->lock);
        mode = session->mode;
    }
    if (mode != kModeAnswer) collectAndUpload(session, "resource", true);
    collectAndUpload(session, "material", true);
    if (session->assetUploaded("material")) showAddinMessage(session, "addinMsgMaterialSaved");
    else showAddinFailure(session, session->lastErrorCopy(), session->assetError("material"));
}

void Capability::Impl::uploadAfterAnswerSave(const SessionPtr& session) {
    collectAndUpload(session, "answer", true);
    if (session->assetUploaded("answer")) showAddinMessage(session, "addinMsgAnswerSaved");
    else showAddinFailure(session, session->lastErrorCopy(), session->assetError("answer"));
}

void Capability::Impl::saveResource(const SessionPtr& session) {
    const std::string dir = resolveResourceDir(session);
    const bool hasFiles =
        !dir.empty() && fs::isDir(dir) && !cv_common::CvFile::listFilesRecursive(dir, true).empty();
    if (!hasFiles && downloadedResourcePackage(session).empty()) {
        std::lock_guard<std::mutex> g(session->lock);
        CVLOG_INFO << "[op_session] resource save skipped sid=" + session->sid +
                          " (nothing to upload: vdisk dir empty and no downloaded package)";
        session->lastEvent = "resource_saved_skipped";
        session->lastErrorDetail = "vdisk resource dir empty";
        session->bumpRev();
        return;
    }
    uint64_t seq0;
    {
        std::lock_guard<std::mutex> g(session->lock);
        seq0 = session->uploadSeq;
    }
    collectAndUpload(session, "resource", true);
    bool ok;
    {
        std::lock_guard<std::mutex> g(session->lock);
        auto it = session->assets.find("resource");
        ok = it != session->assets.end() && it->second.is_object() && jsonText(it->second, "uploadState") == "ok" &&
             session->uploadSeq > seq0;
        if (ok) {
            if (startsWith(session->lastErrorDetail, "role=resource")) session->lastErrorDetail.clear();
            session->lastEvent = "resource_saved";
        } else {
            session->lastEvent = "resource_saved_failed";
            if (session->lastErrorDetail.empty()) {
                session->lastErrorDetail = "role=resource: nothing uploaded (vdisk dir empty and no downloaded package)";
            }
        }
        session->bumpRev();
    }
    if (ok) {
        showAddinMessage(session, "addinMsgResourceSaved");
        return;
    }
    std::string key, detail;
    {
        std::lock_guard<std::mutex> g(session->lock);
        key = session->lastError;
        detail = session->lastErrorDetail;
        auto it = session->assets.find("resource");
        if (startsWith(detail, "role=resource") && it != session->assets.end() && it->second.is_object() &&
            it->second.contains("error")) {
            detail = jsonText(it->second, "error");
        }
    }
    showAddinFailure(session, key, detail);
}

void Capability::Impl::resetDocument(const SessionPtr& session, bool ruleItems) {
    std::string materialUrl, sid, runId, questionId, questionName;
    int32_t questionType, mode;
    {
        std::lock_guard<std::mutex> g(session->lock);
        materialUrl = session->materialUrl;
        sid = session->sid;
        runId = session->runId;
        questionId = session->questionId;
        questionName = session->questionName;
        questionType = session->questionType;
        mode = session->mode;
    }
    if (mode == kModeAnswer) {
        CVLOG_WARN << "[op_session] ignore answer-file reset in answer mode sid=" + sid;
        return;
    }
    const std::string tag = ruleItems ? " ruleItems=1" : " ruleItems=0";
    const std::string failEvent = ruleItems ? "doc_items_reset_failed" : "doc_reset_failed";
    const std::string okEvent = ruleItems ? "doc_items_reset" : "doc_reset";
    auto fail = [&](const std::string& key, const std::string& detail) {
        session->setError(key, detail + tag, failEvent);
    };
    const std::shared_ptr<IDocTransport> transport = config.transport;
    if (materialUrl.empty() || !transport) {
        fail(kApiOpInternal, "reset stddoc: materialUrl empty or no transport");
        return;
    }
    const std::string suffix = downloadSuffix(materialUrl, questionType);
    if (suffix.empty()) {
        fail(kApiOpInvalidRequest, "reset stddoc: cannot derive suffix from " + materialUrl);
        return;
    }
    const std::string safeName = safeFileName(questionName);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (const std::shared_ptr<IOpDriver> driver = driverFor(questionType)) {
        CloseRequest request;
        request.sendEndExam = false;
        request.resetEnvironment = true;
        driver->close(request, [](OpResult r) {
            if (!r.ok) {
                CVLOG_WARN << "[op_session] reset: reclaim environment failed: " +
                                  (r.msgKey.empty() ? std::string("unknown") : r.msgKey);
            }
        });
    }
    const std::string materialDir = roleDir(config.workRoot, sid, runId, "material");
    const std::string stddocDir = roleDir(config.workRoot, sid, runId, "stddoc");
    for (const char* role : {"material", "stddoc", "resource"}) fs::removeAll(roleDir(config.workRoot, sid, runId, role));
    {
        std::lock_guard<std::mutex> g(session->lock);
        session->clientId = 0;
        session->state = kStateClosed;
        session->closeReason = "reset";
        session->bumpRev();
    }
    if (!fs::makeDirs(materialDir)) {
        fail(kApiOpInternal, "reset stddoc: ensureDir " + materialDir);
        return;
    }
    const std::string downloaded = materialDir + "/" + questionId + "_" + safeName + "_1" + suffix;
    fs::removeIfExists(downloaded);
    std::string err;
    if (!transport->download(materialUrl, downloaded, &err)) {
        fail(kApiOpDownloadFailed, "reset stddoc download url=" + materialUrl + " err=" + err);
        return;
    }
    std::string plain = downloaded;
    if (isEnzName(downloaded)) {
        if (!decryptEnz(downloaded, &plain, &err)) {
            fail(kApiOpDownloadFailed, "reset stddoc decrypt " + downloaded + " err=" + err);
            return;
        }
    }
    if (!fs::makeDirs(stddocDir)) {
        fail(kApiOpInternal, "reset stddoc: ensureDir " + stddocDir);
        return;
    }
    fs::clearDir(stddocDir);
    const size_t sep = plain.find_last_of("/\\");
    const std::string plainName = sep == std::string::npos ? plain : plain.substr(sep + 1);
    const std::string target = stddocDir + "/" + questionId + "_" + safeName + "_2" + urlFileExtension(plainName);
    if (!fs::copyFile(plain, target, nullptr)) {
        fail(kApiOpInternal, "reset stddoc: copy " + plain + " -> " + target);
        return;
    }
    CVLOG_INFO << "[op_session] stddoc reset from material sid=" + sid + " file=" + target +
                      " ruleItems=" + (ruleItems ? "1" : "0");
    collectAndUpload(session, "stddoc", true);
    std::lock_guard<std::mutex> g(session->lock);
    auto it = session->assets.find("stddoc");
    const bool ok = it != session->assets.end() && it->second.is_object() && jsonText(it->second, "uploadState") == "ok";
    if (ok) {
        if (startsWith(session->lastErrorDetail, "reset stddoc")) {
            session->lastError.clear();
            session->lastErrorDetail.clear();
        }
        session->lastEvent = okEvent;
    } else {
        session->lastEvent = failEvent;
        if (session->lastErrorDetail.empty()) session->lastErrorDetail = "reset stddoc: upload failed" + tag;
    }
    session->bumpRev();
}

void Capability::Impl::showAddinMessage(const SessionPtr& session, const std::string& key) {
    sendShowMsg(session, addinMessageText(key));
}

void Capability::Impl::showAddinFailure(const SessionPtr& session, const std::string& msgKey, const std::string& detail) {
    std::string text;
    if (msgKey == kApiOpFileTooLarge) {
        text = addinMessageText("addinMsgFileTooLarge");
    } else if (msgKey == kApiOpVdiskUnavailable) {
        text = addinMessageText("addinMsgVdiskUnavailable");
    } else {
        text = addinMessageText("addinMsgSaveFailed");
        // A detail written for people (not ASCII) is shown after the text.
        if (hasHighByte(detail)) text += "：" + detail;
    }
    sendShowMsg(session, text);
}

void Capability::Impl::sendShowMsg(const SessionPtr& session, const std::string& text) {
    if (!session || text.empty()) return;
    std::string sid;
    int32_t type;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->state != kStateReady && session->state != kStateClosing) return;
        const int64_t now = nowMs();
        if (session->lastShowMsgMs != 0 && now - session->lastShowMsgMs < 500) return;
        session->lastShowMsgMs = now;
        sid = session->sid;
        type = session->questionType;
    }
    const std::shared_ptr<IOpDriver> driver = driverFor(type);
    if (!driver) return;
    driver->emitAction(sid, "ShowMsg", json{{"msg", text}});
}

void Capability::notify(const std::string& sid, const std::string& event, const nlohmann::json& payload) {
    impl_->notify(sid, event, payload);
}

} // namespace cv_op

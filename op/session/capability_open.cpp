// The open job: the session's documents downloaded, checked, decrypted and unpacked, its rule
// fetched, and the question handed to its driver.
#include "op/session/capability_impl.h"

#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "common/question_kinds.h"
#include "op/api_op_message_keys.h"
#include "op/session/op_fs.h"
#include "op/session/open_helpers.h"

namespace cv_op {

namespace {

constexpr int64_t kMaxEntriesOffice = 2000;
constexpr int64_t kMaxEntriesWeb = 20000;
constexpr uint64_t kMaxUnpackedBytes = 209715200;   // 200 MiB
constexpr uint64_t kMaxRatio = 100;

std::string masked(const std::string& url) { return cv_common::hideUrlSecrets(url); }

} // namespace

bool Capability::Impl::fetchRule(const SessionPtr& session, std::string* rule, std::string* detail) {
    std::string url, questionId;
    std::map<std::string, std::string> fields;
    {
        std::lock_guard<std::mutex> g(session->lock);
        url = session->ruleUrl;
        fields = session->ruleFields;
        questionId = session->questionId;
    }
    if (url.empty()) url = config.ruleUrl;
    std::string postError;
    if (config.transport && !url.empty()) {
        json body = json::object();
        for (const auto& f : fields) body[f.first] = f.second;
        if (!body.contains("questionId")) body["questionId"] = questionId;
        std::string response;
        // A failed post leaves its error text for the detail.
        if (config.transport->postJson(url, body, {}, &response, &postError) && ruleFromReply(response, rule)) {
            return true;
        }
    }
    *detail = "rule url=" + (url.empty() ? std::string("<empty>") : url) +
              " err=" + (postError.empty() ? std::string("no ruleString in response") : postError);
    return false;
}

void Capability::Impl::prepareOpen(const SessionPtr& session) {
    // 1. what the job needs, copied once
    std::string sid, runId, questionId, questionName, materialUrl, resourceUrl, stddocUrl;
    int32_t mode, questionType;
    OpenRequest request;
    json ruleString;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sid = session->sid;
        runId = session->runId;
        mode = session->mode;
        questionType = session->questionType;
        questionId = session->questionId;
        questionName = session->questionName;
        materialUrl = session->materialUrl;
        resourceUrl = session->resourceUrl;
        stddocUrl = session->stddocUrl;
        ruleString = session->ruleString;
        request.content = session->content;
        request.pro = session->pro;
        request.baseContent = session->baseContent;
        request.pluginName = session->pluginName.empty() ? config.pluginName : session->pluginName;
        request.pluginUrl = session->pluginUrl.empty() ? config.pluginUrl : session->pluginUrl;
    }
    const bool isWeb = cv_kind::isWeb(questionType);
    const std::shared_ptr<IDocTransport> transport = config.transport;

    // 2. role folders
    const std::string materialDir = roleDir(config.workRoot, sid, runId, "material");
    const std::string resourceDir = roleDir(config.workRoot, sid, runId, "resource");
    const std::string stddocDir = roleDir(config.workRoot, sid, runId, "stddoc");
    const std::string uploadDir = roleDir(config.workRoot, sid, runId, "upload");
    const std::string answerDir = roleDir(config.workRoot, sid, runId, "answer");
    for (const std::string* d : {&materialDir, &resourceDir, &stddocDir, &uploadDir, &answerDir}) fs::makeDirs(*d);
    const std::string safeName = safeFileName(questionName);

    // Download, size check and decryption of one document; false after failing the session.
    auto fetch = [&](const char* what, const std::string& url, const std::string& dest, std::string* plain) {
        std::string err;
        if (!transport->download(url, dest, &err)) {
            failSession(session, kApiOpDownloadFailed,
                        std::string(what) + " url=" + url + " -> " + dest + " err=" + err,
                        "download_failed");
            return false;
        }
        const int64_t size = fs::fileSize(dest);
        if (size > config.maxFileBytes) {
            fs::removeIfExists(dest);
            failSession(session, kApiOpFileTooLarge,
                        std::string(what) + " url=" + url + " size=" + std::to_string(size) +
                            " limit=" + std::to_string(config.maxFileBytes),
                        "file_too_large");
            return false;
        }
        if (!decryptEnz(dest, plain, &err)) {
            failSession(session, kApiOpDownloadFailed, std::string(what) + " decrypt " + dest + " err=" + err,
                        "decrypt_failed");
            return false;
        }
        return true;
    };

    // 3. material
    if (mode == kModeEditStddoc || isWeb) {
        if (!materialUrl.empty()) {
            CVLOG_INFO << "[op_session] material download skipped (mode=" + modeName(mode) +
                              (isWeb ? ", browser question" : "") + ") url=" + masked(materialUrl);
        }
    } else if (!materialUrl.empty() && transport) {
        const std::string dest = materialDir + "/" + questionId + "_" + safeName + "_1" +
                                 downloadSuffix(materialUrl, questionType);
        if (!fetch("material", materialUrl, dest, &request.materialPath)) return;
    }

    // 4. resource archive
    if (!resourceUrl.empty() && transport) {
        const std::string dest = uploadDir + (isEnzName(resourceUrl) ? "/resource.zip_enz" : "/resource.zip");
        std::string zipPath;
        if (!fetch("resource", resourceUrl, dest, &zipPath)) return;
        std::string err;
        if (!extractResourceZip(zipPath, resourceDir, isWeb ? kMaxEntriesWeb : kMaxEntriesOffice, kMaxUnpackedBytes,
                                kMaxRatio, &err)) {
            failSession(session, kApiOpArchiveInvalid, "resource extract " + zipPath + " err=" + err, "extract_failed");
            return;
        }
    }

    // 5. standard document
    if (!stddocUrl.empty() && transport) {
        const std::string dest = stddocDir + "/" + questionId + "_" + safeName + "_2" +
                                 downloadSuffix(stddocUrl, questionType);
        if (!fetch("stddoc", stddocUrl, dest, &request.stddocPath)) return;
    }

    // 6. marking rule
    if (mode == kModeAnswer && !isWeb && isEmptyJson(ruleString)) {
        std::string rule, detail;
        if (!fetchRule(session, &rule, &detail)) {
            failSession(session, kApiOpRuleMissing, detail, "rule_missing");
            return;
        }
        ruleString = rule;
        std::lock_guard<std::mutex> g(session->lock);
        session->ruleString = ruleString;
        session->bumpRev();
    }

    // 7. the driver's request
    request.sid = sid;
    request.questionType = questionType;
    request.questionId = questionId;
    request.questionName = questionName;
    request.resourceDir = resourceDir;
    request.sessionDir = fs::join3(config.workRoot, sid, runId);
    request.vdiskRoot = config.vdiskRoot;
    request.ruleString = ruleString;
    request.mode = mode;

    // 8. still opening?
    const std::shared_ptr<IOpDriver> driver = driverFor(questionType);
    {
        std::unique_lock<std::mutex> g(session->lock);
        if (session->state != kStateOpening) {
            const std::string state = stateName(session->state);
            g.unlock();
            CVLOG_WARN << "[op_session] skip driver->open, session no longer opening sid=" + sid + " state=" + state;
            return;
        }
        session->openStartedMs = nowMs();
    }

    // 9. hand over
    if (!driver) {
        failSession(session, kApiOpQuestionTypeUnsupported,
                    "questionType=" + std::to_string(questionType) + " (no driver registered)",
                    "question_type_unsupported");
        return;
    }
    std::string relayError;
    relay.acquire(OpRelay::lockFilePath(), &relayError);
    // An engine left attached to an owner that has gone takes the relay over.
    if (relay.role() == OpRelay::kAttached) relay.retryOwnership();
    request.relayRole = relay.role();
    std::weak_ptr<Impl> weak = weak_from_this();
    driver->open(request, [weak, session](OpResult r) {
        if (auto self = weak.lock()) self->onDriverOpened(session, r);
    });
}

void Capability::Impl::onDriverOpened(const SessionPtr& session, const OpResult& result) {
    std::string sid, failKey, failDetail;
    bool failed = false, webReady = false;
    int32_t type = 0;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sid = session->sid;
        type = session->questionType;
        if (session->state != kStateOpening) {
            session->bumpRev();
            return;
        }
        if (!result.ok) {
            session->state = kStateError;
            session->lastError = result.msgKey.empty() ? kApiOpInternal : result.msgKey;
            session->lastErrorDetail = result.detail;
            session->lastEvent = "open_failed";
            session->bumpRev();
            failed = true;
            failKey = session->lastError;
            failDetail = result.detail.empty()
                             ? (result.retryable ? "driver open failed (retryable)" : "driver open failed")
                             : result.detail;
        } else {
            if (result.data.is_object()) {
                auto it = result.data.find("clientId");
                if (it != result.data.end() && (it->is_number_integer() || it->is_number_unsigned())) {
                    session->clientId = static_cast<int32_t>(it->get<int64_t>());
                }
            }
            session->lastActivityMs = nowMs();
            session->docOpen = true;
            if (cv_kind::isWeb(type)) {
                session->state = kStateReady;
                session->lastEvent = "open_finished";
                webReady = true;
            }
            session->bumpRev();
        }
    }
    if (failed) logSessionEvent(sid, failKey, failDetail, "open_failed");
    if (webReady) CVLOG_INFO << "[op_session] open ready (web question) sid=" + sid + " qtype=" + std::to_string(type);
}

} // namespace cv_op

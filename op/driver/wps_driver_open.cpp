// Opening an office question: the work area, the drive mapping, the add-in's registration and
// relay, a free client slot and the first action of the mode (see wps_driver.h).
#include "op/driver/wps_driver.h"

#include "common/cv_log.h"
#include "op/api_op_message_keys.h"
#include "op/driver/op_relay.h"
#include "op/driver/wps_files.h"
#include "op/session/op_fs.h"
#include "op/session/op_http.h"
#include "op/session/open_helpers.h"
#include "op/session/op_types.h"
#include "op/session/url_check.h"
#include "op/session/vdisk.h"
#include "op/wpssdk/wps_sdk.h"

#include <functional>
#include <mutex>

namespace cv_op {

namespace {

constexpr int32_t kMaxSlots = 15;

// One deployment of the add-in's files and one relay restart at a time in this process.
std::mutex& deploymentLock() {
    static std::mutex m;
    return m;
}

std::mutex& pauseLock() {
    static std::mutex m;
    return m;
}

std::function<void()>& pauseHook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()> openPause() {
    std::lock_guard<std::mutex> g(pauseLock());
    return pauseHook();
}

std::mutex& relayLock() {
    static std::mutex m;
    return m;
}

std::string applicationFor(int32_t questionType) {
    switch (questionType) {
    case 21: return "wps";
    case 22: return "et";
    case 23: return "wpp";
    default: return std::string();
    }
}

const char* actionFor(int32_t mode) {
    switch (mode) {
    case kModeEditMaterial: return "EditMaterial";
    case kModeEditStddoc: return "EditAnswer";
    case kModeTest: return "QuestionTest";
    case kModeAnswer: return "QuestionAnswer";
    default: return nullptr;
    }
}

std::string ruleText(const nlohmann::json& rule) {
    if (rule.is_string()) return rule.get<std::string>();
    return rule.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string normalHost(const std::string& host) { return asciiLower(stripPort(host)); }

// The add-in is loaded into the office suite and runs there, so it may only come from the
// configured teacher's host or from this machine. A configured address without a host leaves the
// decision to the engine's own check of the request.
bool pluginUrlAllowed(const std::string& configured, const std::string& url) {
    UrlParts trusted;
    if (!parseUrl(configured, &trusted) || trusted.host.empty()) return true;
    UrlParts parts;
    if (!parseUrl(url, &parts)) return false;
    if (parts.scheme != "http" && parts.scheme != "https") return false;
    if (isLoopbackHost(parts.host)) return true;
    return normalHost(parts.host) == normalHost(trusted.host);
}

void failOpen(OpCompletion& completion, const std::string& msgKey, const std::string& detail) {
    invokeCompletion(completion, OpResult::fail(msgKey, detail, false));
}

} // namespace

void WpsDriver::heartbeat() {
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_ ? impl_->sdk : nullptr;
    if (!sdk) return;
    const nlohmann::json kept = sdk->keepRelay();
    if (resultCode(kept) != "0") CVLOG_WARN << "wps driver: relay restart failed:" << resultMessage(kept);
}

void WpsDriver::setOpenPauseForTest(std::function<void()> pause) {
    std::lock_guard<std::mutex> g(pauseLock());
    pauseHook() = std::move(pause);
}

void WpsDriver::openImpl(const OpenRequest& request, OpCompletion& completion) {
    // 1-5: nothing is touched before the request has passed these.
    const std::string application = applicationFor(request.questionType);
    if (application.empty())
        return failOpen(completion, kApiOpQuestionTypeUnsupported, "questionType=" + std::to_string(request.questionType));
    const char* cmdName = actionFor(request.mode);
    if (!cmdName) return failOpen(completion, kApiOpInvalidRequest, "mode=" + std::to_string(request.mode));
    if (request.sid.empty()) return failOpen(completion, kApiOpInvalidRequest, "key empty");
    // The sid and the question id end up in file names: only the forms the engine admits.
    if (!isValidSid(request.sid)) return failOpen(completion, kApiOpInvalidRequest, "invalid sid");
    if (!request.questionId.empty() && !isValidQuestionId(request.questionId))
        return failOpen(completion, kApiOpInvalidRequest, "invalid questionId");
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_->sdk;
    if (!sdk) return failOpen(completion, kApiOpPluginUnavailable, "wps_sdk_unavailable");
    const std::string root = request.vdiskRoot.empty() ? impl_->vdiskRoot : request.vdiskRoot;
    if (root.empty()) return failOpen(completion, kApiOpInvalidRequest, "vdiskRoot empty");
    const bool answer = request.mode == kModeAnswer;
    if (answer && isEmptyJson(request.ruleString))
        return failOpen(completion, kApiOpRuleMissing, "questionRuleString empty");

    // 6-7: a clean office suite and empty work folders.
    const std::string safeName = safeFileName(request.questionName);
    recycleWpsProcesses("before deploying addin");
    const std::string materialDir = joinPath(root, "material");
    const std::string stddocDir = joinPath(root, "stddoc");
    const std::string resourceDir = joinPath(root, impl_->authorRole ? "wps/resource" : "resource");
    for (const char* name : {"material", "stddoc", "resource", "wps/resource"}) clearDirChecked(joinPath(root, name));

    // 8: the document the add-in opens.
    const std::string materialName = request.questionId + "_" + safeName + "_1" + extensionOf(request.materialPath);
    const std::string stddocName = request.questionId + "_" + safeName + "_2" + extensionOf(request.stddocPath);
    std::string filePath;
    std::string fileName;
    if (request.mode == kModeEditStddoc) {
        if (request.stddocPath.empty()) return failOpen(completion, kApiOpInvalidRequest, "stddocPath empty");
        if (request.questionId.empty()) return failOpen(completion, kApiOpInvalidRequest, "questionId empty");
        if (!fs::makeDirs(stddocDir)) return failOpen(completion, kApiOpInternal, "mkdir failed: " + stddocDir);
        filePath = joinPath(stddocDir, stddocName);
        fileName = stddocName;
        if (!fs::copyFile(request.stddocPath, filePath))
            return failOpen(completion, kApiOpDownloadFailed, "copy stddoc failed: " + filePath);
    } else {
        if (request.materialPath.empty()) return failOpen(completion, kApiOpInvalidRequest, "materialPath empty");
        if (!fs::makeDirs(materialDir)) return failOpen(completion, kApiOpInternal, "mkdir failed: " + materialDir);
        if (request.questionId.empty()) return failOpen(completion, kApiOpInvalidRequest, "questionId empty");
        filePath = joinPath(materialDir, materialName);
        fileName = materialName;
        if (!fs::copyFile(request.materialPath, filePath))
            return failOpen(completion, kApiOpDownloadFailed, "copy material failed: " + filePath);
    }

    // 9: the question's resource files.
    if (!request.resourceDir.empty()) {
        if (!fs::isDir(request.resourceDir) || !fs::makeDirs(resourceDir) ||
            !copyDirRecursive(request.resourceDir, resourceDir))
            return failOpen(completion, kApiOpInternal, "copy resource failed: " + resourceDir);
    }

    // 10: the drive letter; from here on a failure releases it again.
    const std::string mapped = impl_->authorRole ? joinPath(root, "wps") : joinPath(root, "resource");
    if (!fs::makeDirs(mapped)) return rollbackOpen(kApiOpInternal, "mkdir failed: " + mapped, completion);
    {
        std::string ignored;
        vdisk::unmount(impl_->drive, &ignored);
        std::string err;
        if (!vdisk::mount(impl_->drive, mapped, &err)) return rollbackOpen(kApiOpVdiskUnavailable, err, completion);
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->mounted = true;
    }

    // 11: the add-in.
    const std::string pluginName = request.pluginName.empty() ? impl_->pluginName : request.pluginName;
    const std::string pluginUrl = request.pluginUrl.empty() ? impl_->pluginUrl : request.pluginUrl;
    if (pluginName.empty() || pluginUrl.empty())
        return rollbackOpen(kApiOpPluginUnavailable, "addin: pluginName or pluginUrl empty", completion);
    if (!pluginUrlAllowed(impl_->pluginUrl, pluginUrl)) {
        CVLOG_WARN << "wps driver: addin pluginUrl host not allowed origin=" << originOf(pluginUrl);
        return rollbackOpen(kApiOpPluginUnavailable, "addin: pluginUrl host not allowed", completion);
    }
    const nlohmann::json plugin = {{"pluginName", pluginName}, {"pluginUrl", pluginUrl}};

    // 12: its registration files.
    {
        std::unique_lock<std::mutex> deploy(deploymentLock());
        const nlohmann::json publish = sdk->createPublishXml(plugin);
        if (resultCode(publish) != "0") {
            deploy.unlock();
            return rollbackOpen(kApiOpPluginUnavailable, "addin: publish.xml failed: " + resultMessage(publish),
                                completion);
        }
        const nlohmann::json website = sdk->createAuthwebsiteXml(plugin);
        if (resultCode(website) != "0") {
            deploy.unlock();
            return rollbackOpen(kApiOpPluginUnavailable,
                                "addin: authwebsite.xml failed: " + resultMessage(website), completion);
        }
        const nlohmann::json authaddin = sdk->checkAuthaddinJson(plugin);
        if (resultCode(authaddin) != "0")
            CVLOG_WARN << "wps driver: authaddin.json enable skipped: " << resultMessage(authaddin);
        CVLOG_INFO << "wps driver: addin deployed name=" << pluginName << " url=" << pluginUrl;
    }

    // 13-14: the relay for this add-in: a running healthy relay is kept (another engine may hold
    // sessions on it); only the owning engine restarts an absent or unhealthy one. The clients of
    // earlier opens of this driver are gone with the SDK's new server.
    const nlohmann::json info = sdk->setPluginInfo(pluginName, pluginUrl);
    if (resultCode(info) != "0") return rollbackOpen(kApiOpPluginUnavailable, resultMessage(info), completion);
    {
        std::unique_lock<std::mutex> relay(relayLock());
        CVLOG_INFO << "wps driver: start relay for addin name=" << pluginName << " url=" << pluginUrl;
        nlohmann::json startCfg = plugin;
        if (request.relayRole == OpRelay::kAttached) startCfg["attach"] = true;
        const nlohmann::json started = sdk->init(startCfg);
        if (resultCode(started) != "0") {
            relay.unlock();
            return rollbackOpen(kApiOpPluginUnavailable, resultMessage(started), completion);
        }
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->clients.clear();
        impl_->slotBySid.clear();
        impl_->currentSid.clear();
    }

    // 15-16: the first free slot.
    std::set<int32_t> busy;
    if (!liveClients(&busy)) {
        CVLOG_WARN << "wps driver: getClientsInfo probe failed, treating all 15 slots as busy";
        return rollbackOpen(kApiOpPluginUnavailable, "wps client probe failed", completion);
    }
    int32_t slot = 0;
    std::string lastError;
    for (int32_t candidate = 1; candidate <= kMaxSlots && slot == 0; ++candidate) {
        {
            std::lock_guard<std::mutex> g(impl_->mutex);
            if (impl_->clients.count(candidate)) continue;
        }
        if (busy.count(candidate)) continue;
        const nlohmann::json created = sdk->createClient(candidate, application);
        if (resultCode(created) == "0") slot = candidate;
        else lastError = resultMessage(created);
    }
    if (slot == 0)
        return rollbackOpen(kApiOpPluginUnavailable, lastError.empty() ? "no free wps client slot" : lastError,
                            completion);

    // 17: the first action of the mode.
    nlohmann::json params = {{"questionId", request.questionId},
                             {"questionType", request.questionType},
                             {"filePath", filePath},
                             {"fileName", fileName},
                             {"content", request.content}};
    nlohmann::json baseParams = params;
    baseParams["baseContent"] = request.baseContent;
    switch (request.mode) {
    case kModeEditMaterial:
    case kModeEditStddoc:
        params["pro"] = request.pro;
        if (!request.baseContent.empty()) params["baseContent"] = request.baseContent;
        break;
    case kModeTest: params["pro"] = request.pro; break;
    default:
        params["baseContent"] = request.baseContent;
        params["questionRuleString"] = ruleText(request.ruleString);
        baseParams["questionRuleString"] = params["questionRuleString"];
        break;
    }
    // 18: the session, stored before the action goes out: a fast add-in reports the opened
    // document before sendAction returns, and that report must find its session.
    ClientSession session;
    session.sid = request.sid;
    session.questionId = request.questionId;
    session.questionType = request.questionType;
    session.application = application;
    session.mode = request.mode;
    session.filePath = filePath;
    session.fileName = fileName;
    session.sessionDir = request.sessionDir;
    session.vdiskRoot = root;
    session.safeName = safeName;
    session.materialName = materialName;
    session.stddocName = stddocName;
    if (answer)
        session.answerName =
            makeAnswerName(request.sid, request.questionType, request.questionId, extensionOf(request.materialPath));
    session.content = request.content;
    session.baseContent = request.baseContent;
    session.pro = request.pro;
    session.baseParams = baseParams;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->clients[slot] = std::move(session);
        impl_->slotBySid[request.sid] = slot;
        impl_->currentSid = request.sid;
    }
    const nlohmann::json action = {{"cmdType", 2}, {"clientId", slot}, {"cmdName", cmdName}, {"params", params}};
    const nlohmann::json sent = sendAction(*sdk, slot, action);
    if (resultCode(sent) != "0") {
        removeClient(slot);
        sdk->deleteClient(slot);
        return rollbackOpen(kApiOpPluginUnavailable, resultMessage(sent), completion);
    }

    if (const std::function<void()> pause = openPause()) pause();
    invokeCompletion(completion, OpResult::success(nlohmann::json{{"clientId", slot}}));
}

} // namespace cv_op

// Closing the office driver's session: a graceful end of the exam that keeps the client, or a hard
// release of the client and the drive, with an optional environment reset (see wps_driver.h).
#include "op/driver/wps_driver.h"

#include "common/cv_log.h"
#include "op/api_op_message_keys.h"
#include "op/driver/wps_files.h"
#include "op/session/vdisk.h"
#include "op/wpssdk/wps_sdk.h"

namespace cv_op {

void WpsDriver::closeImpl(const std::string& sid, const CloseRequest& request, OpCompletion& completion) {
    int32_t slot = 0;
    ClientSession session;
    if (!findClient(sid, &slot, &session)) {
        releaseDrive(*impl_, "wps driver: close fallback unmount failed");
        invokeCompletion(completion, OpResult::success(nlohmann::json{{"released", false}}));
        return;
    }
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_->sdk;
    if (!sdk) {
        removeClient(slot);
        invokeCompletion(completion, OpResult::fail(kApiOpPluginUnavailable, "wps_sdk_unavailable", false));
        return;
    }

    if (request.sendEndExam) {
        {
            std::lock_guard<std::mutex> g(impl_->mutex);
            auto it = impl_->clients.find(slot);
            if (it != impl_->clients.end() && it->second.ending) {
                invokeCompletion(completion, OpResult::success(nlohmann::json{{"released", false}, {"ending", true}}));
                return;
            }
        }
        const nlohmann::json action = {
            {"cmdType", 2},
            {"clientId", slot},
            {"cmdName", "EndExam"},
            {"params", {{"questionId", session.questionId}, {"questionType", session.questionType}}}};
        const nlohmann::json sent = sdk->sendAction(slot, action);
        if (resultCode(sent) != "0") {
            invokeCompletion(completion, OpResult::fail(kApiOpPluginUnavailable, resultMessage(sent), false));
            return;
        }
        {
            std::lock_guard<std::mutex> g(impl_->mutex);
            auto it = impl_->clients.find(slot);
            if (it != impl_->clients.end()) it->second.ending = true;
        }
        invokeCompletion(completion, OpResult::success(nlohmann::json{{"released", false}, {"ending", true}}));
        return;
    }

    removeClient(slot);
    std::string failure;
    const nlohmann::json deleted = sdk->deleteClient(slot);
    if (resultCode(deleted) != "0") {
        // A client the relay no longer has is as good as deleted.
        const std::string msg = resultMessage(deleted);
        if (!msg.empty() && msg.find("not found") == std::string::npos) failure = msg;
    }
    releaseDrive(*impl_, "wps driver close: vdisk unmount failed");
    if (request.resetEnvironment) {
        recycleWpsProcesses("environment reset");
        // Without a configured root there is no work area to empty (the names alone would be
        // folders of the current directory).
        if (!impl_->vdiskRoot.empty())
            for (const char* name : {"material", "stddoc", "resource", "wps/resource"})
                clearDirChecked(joinPath(impl_->vdiskRoot, name));
        CVLOG_INFO << "wps driver: environment reclaimed drive=" << impl_->drive;
    }
    if (!failure.empty()) {
        invokeCompletion(completion, OpResult::fail(kApiOpPluginUnavailable, failure, false));
        return;
    }
    invokeCompletion(completion, OpResult::success(nlohmann::json{{"released", true}}));
}

} // namespace cv_op

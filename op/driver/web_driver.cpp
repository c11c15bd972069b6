#include "op/driver/web_driver.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/question_kinds.h"
#include "op/api_op_message_keys.h"
#include "op/session/op_fs.h"
#include "op/session/op_types.h"
#include "op/session/vdisk.h"

#include <sys/stat.h>

#include <vector>

namespace cv_op {

WebDriver::WebDriver(const WebDriverSettings& settings) : settings_(settings) {}

WebDriver::~WebDriver() {
    std::lock_guard<std::mutex> g(mutex_);
    if (mounted_ && !settings_.drive.empty()) {
        vdisk::unmount(settings_.drive, nullptr);
        mounted_ = false;
    }
}

std::string WebDriver::webDir() const { return settings_.vdiskRoot + "/web"; }

std::string WebDriver::resourceDir() const { return webDir() + "/resource"; }

DriverInfo WebDriver::describe() {
    DriverInfo info;
    info.name = "web";
    for (int32_t t = cv_kind::WebFirst; t <= cv_kind::WebLast; ++t) info.questionTypes.push_back(t);
    info.modes = {kModeEditMaterial, kModeEditStddoc, kModeTest, kModeAnswer};
    info.maxSessions = settings_.maxSessions;
    return info;
}

bool WebDriver::checkEnvironment(std::string* reason) {
    if (settings_.vdiskRoot.empty()) {
        if (reason) *reason = "vdiskRoot is empty";
        return false;
    }
    if (!settings_.drive.empty() && vdisk::isValidDrive(settings_.drive)) return true;
    if (reason) *reason = "invalid vdisk drive: " + settings_.drive;
    return false;
}

void WebDriver::open(const OpenRequest& request, OpCompletion completion) {
    const std::string web = webDir();
    const std::string resource = resourceDir();
    // 1. the folders
    if (!fs::makeDirs(web) || !fs::makeDirs(resource)) {
        rollbackMount(kApiOpInternal, "mkdir failed: " + resource, completion);
        return;
    }
    // 2. the previous site goes
    fs::clearDir(resource);
    // 3. this question's site; without a package the folder stays empty
    if (!request.resourceDir.empty() &&
        (!fs::isDir(request.resourceDir) || !copyTree(request.resourceDir, resource))) {
        rollbackMount(kApiOpInternal, "copy resource failed: " + request.resourceDir, completion);
        return;
    }
    // 4, 5. the letter, whatever it mapped before, now maps the resource folder
    vdisk::unmount(settings_.drive, nullptr);
    std::string error;
    if (!vdisk::mount(settings_.drive, resource, &error)) {
        rollbackMount(kApiOpVdiskUnavailable, error, completion);
        return;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        mounted_ = true;
        mountedDir_ = resource;
    }
    CVLOG_INFO << "[web_driver] mounted " + settings_.drive + ": -> " + resource + " (X:\\index.html, session=" +
                      request.sid + ")";
    invokeCompletion(completion,
                     OpResult::success(nlohmann::json{{"drive", settings_.drive}, {"resourceDir", resource}}));
}

bool WebDriver::takeMount() {
    std::lock_guard<std::mutex> g(mutex_);
    const bool wasMounted = mounted_;
    mounted_ = false;
    mountedDir_.clear();
    return wasMounted;
}

void WebDriver::rollbackMount(const std::string& msgKey, const std::string& detail, OpCompletion& completion) {
    if (takeMount()) {
        std::string error;
        if (!vdisk::unmount(settings_.drive, &error)) {
            CVLOG_WARN << "[web_driver] rollback unmount failed drive=" + settings_.drive + " err=" + error;
        }
    }
    invokeCompletion(completion, OpResult::fail(msgKey, detail, false));
}

void WebDriver::save(const SaveRequest&, OpCompletion completion) {
    invokeCompletion(completion, OpResult::fail(kApiOpRoleNotAllowed, "web question has no document save", false));
}

void WebDriver::assess(const AssessRequest&, OpCompletion completion) {
    invokeCompletion(completion, OpResult::fail(kApiOpRoleNotAllowed, "web question has no local assess", false));
}

void WebDriver::close(const CloseRequest&, OpCompletion completion) {
    if (takeMount()) {
        std::string error;
        if (vdisk::unmount(settings_.drive, &error)) {
            CVLOG_INFO << "[web_driver] unmounted " + settings_.drive;
        } else {
            CVLOG_WARN << "[web_driver] unmount failed drive=" + settings_.drive + " err=" + error;
        }
    }
    // Released from the driver's side in every case; a failed unmount is only logged.
    invokeCompletion(completion, OpResult::success(nlohmann::json{{"released", true}}));
}

void WebDriver::onNotification(const AddinMessage& message) {
    CVLOG_INFO << "[web_driver] notification ignored: clientId=" + std::to_string(message.clientIndex) +
                      " name=" + message.msgName;
}

bool WebDriver::copyTree(const std::string& source, const std::string& target) {
    if (!fs::makeDirs(target)) return false;
    const std::vector<std::string> entries = cv_common::CvFile::listFilesRecursive(source);
    for (const std::string& entry : entries) {
        const std::string from = source + "/" + entry;
        const std::string to = target + "/" + entry;
        struct stat st {};
        const bool known = ::lstat(from.c_str(), &st) == 0;
        // A link could name anything on the machine: it is left behind, and a linked folder is
        // never entered by the listing.
        if (known && S_ISLNK(st.st_mode)) continue;
        if (known && S_ISDIR(st.st_mode)) {
            if (!fs::makeDirs(to)) return false;
            continue;
        }
        const size_t slash = to.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : to.substr(0, slash);
        if (!parent.empty() && !fs::makeDirs(parent)) return false;
        if (!fs::copyFile(from, to)) {
            CVLOG_WARN << "[web_driver] copy failed: " + from + " -> " + to;
            return false;
        }
    }
    return true;
}

std::shared_ptr<IOpDriver> makeWebDriver(const WebDriverSettings& settings) {
    return std::make_shared<WebDriver>(settings);
}

} // namespace cv_op

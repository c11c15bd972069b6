// The operation engine's settings, copied into the engine when it is built.
#pragma once

#include "op/session/doc_transport.h"
#include "op/session/op_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv_op {

struct CapabilityConfig {
    int32_t role = kRoleAuthor;
    std::string appId;                         // names the embedding program; nothing reads it
    std::string workRoot;                      // root of the per-session work folders
    std::string vdiskRoot;                     // root of the virtual-drive folders (workRoot/vdisk)
    std::string vdiskDrive = "X";
    std::string pluginName = "ZozEdedazu";     // default add-in client type of new sessions
    std::string pluginUrl;                     // default add-in page address
    std::string authorUploadUrl;               // upload address of the author modes
    std::string uploadField = "fileToUpload";  // multipart file field of uploads
    std::string answerUploadUrl;               // upload address or path of the answer mode
    std::string ruleUrl;                       // default rule address of answer sessions
    bool requireOpToken = false;               // session.open needs an opToken
    std::vector<std::string> downloadHosts;    // host allow-list of downloads and uploads
    std::vector<std::string> allowedUploadPaths = {"/question/uploadMaterial", "/api/mivo/student/op/ques/upload"};
    int32_t openTimeoutSec = 30;
    int32_t openStalledSec = 900;
    int32_t openAssumedSec = 5;
    int32_t statusMaxWaitMs = 30000;
    int32_t assessWaitSec = 120;
    int32_t closeWaitSec = 9;
    int32_t idleSec = 0;
    int32_t maxLifetimeSecAuthor = 43200;
    int32_t maxLifetimeSecAnswer = 10800;
    int32_t retentionHours = 24;
    int32_t reopenWindowMs = 2000;
    int64_t maxFileBytes = 67108864;           // 64 MiB
    int64_t maxResourceZipBytes = 10485760;    // 10 MiB
    int32_t maxSessionsAuthor = 1;
    int32_t maxSessionsAnswer = 1;
    std::shared_ptr<IDocTransport> transport;  // may be absent; every use checks
    // Opens a folder in the desktop's file manager (the path, an error out); empty: the platform's
    // shell open (xdg-open).
    std::function<bool(const std::string& path, std::string* error)> shellOpen;

    int32_t maxSessionsFor(int32_t r) const { return r == kRoleAnswer ? maxSessionsAnswer : maxSessionsAuthor; }
    int32_t maxLifetimeFor(int32_t r) const { return r == kRoleAnswer ? maxLifetimeSecAnswer : maxLifetimeSecAuthor; }
};

} // namespace cv_op

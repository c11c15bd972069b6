#include "op/api_op_message_keys.h"

namespace cv_op {

const std::vector<const char*>& apiOpMessageKeys() {
    static const std::vector<const char*> keys = {
        kApiOpUnknownMode,       kApiOpRoleNotAllowed,    kApiOpQuestionTypeUnsupported,
        kApiOpSessionNotFound,   kApiOpSessionExpired,    kApiOpSessionBusy,
        kApiOpClosingInProgress, kApiOpSessionConflict,   kApiOpPluginUnavailable,
        kApiOpRelayUnavailable,  kApiOpOpenTimeout,       kApiOpSaveTimeout,
        kApiOpAssessTimeout,     kApiOpDownloadFailed,    kApiOpUploadTargetDenied,
        kApiOpNotInWorkdir,      kApiOpNoAnswerYet,       kApiOpNoAssetYet,
        kApiOpRuleMissing,       kApiOpFileTooLarge,      kApiOpInvalidRequest,
        kApiOpUploadFailed,      kApiOpResultInvalid,     kApiOpArchiveInvalid,
        kApiOpInternal,          kApiOpTokenRequired,     kApiOpVdiskUnavailable,
    };
    return keys;
}

} // namespace cv_op

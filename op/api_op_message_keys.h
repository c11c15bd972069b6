// The operation engine's error keys, shared by both programs' message catalogues and by every
// handler that answers with one of them.
#pragma once

#include <vector>

namespace cv_op {

// The keys in their fixed order. Each constant's text is the key.
inline constexpr char kApiOpUnknownMode[] = "apiOpUnknownMode";
inline constexpr char kApiOpRoleNotAllowed[] = "apiOpRoleNotAllowed";
inline constexpr char kApiOpQuestionTypeUnsupported[] = "apiOpQuestionTypeUnsupported";
inline constexpr char kApiOpSessionNotFound[] = "apiOpSessionNotFound";
inline constexpr char kApiOpSessionExpired[] = "apiOpSessionExpired";
inline constexpr char kApiOpSessionBusy[] = "apiOpSessionBusy";
inline constexpr char kApiOpClosingInProgress[] = "apiOpClosingInProgress";
inline constexpr char kApiOpSessionConflict[] = "apiOpSessionConflict";
inline constexpr char kApiOpPluginUnavailable[] = "apiOpPluginUnavailable";
inline constexpr char kApiOpRelayUnavailable[] = "apiOpRelayUnavailable";
inline constexpr char kApiOpOpenTimeout[] = "apiOpOpenTimeout";
inline constexpr char kApiOpSaveTimeout[] = "apiOpSaveTimeout";
inline constexpr char kApiOpAssessTimeout[] = "apiOpAssessTimeout";
inline constexpr char kApiOpDownloadFailed[] = "apiOpDownloadFailed";
inline constexpr char kApiOpUploadTargetDenied[] = "apiOpUploadTargetDenied";
inline constexpr char kApiOpNotInWorkdir[] = "apiOpNotInWorkdir";
inline constexpr char kApiOpNoAnswerYet[] = "apiOpNoAnswerYet";
inline constexpr char kApiOpNoAssetYet[] = "apiOpNoAssetYet";
inline constexpr char kApiOpRuleMissing[] = "apiOpRuleMissing";
inline constexpr char kApiOpFileTooLarge[] = "apiOpFileTooLarge";
inline constexpr char kApiOpInvalidRequest[] = "apiOpInvalidRequest";
inline constexpr char kApiOpUploadFailed[] = "apiOpUploadFailed";
inline constexpr char kApiOpResultInvalid[] = "apiOpResultInvalid";
inline constexpr char kApiOpArchiveInvalid[] = "apiOpArchiveInvalid";
inline constexpr char kApiOpInternal[] = "apiOpInternal";
inline constexpr char kApiOpTokenRequired[] = "apiOpTokenRequired";
inline constexpr char kApiOpVdiskUnavailable[] = "apiOpVdiskUnavailable";

// All 27 keys above, in that order; built once on first use, read only.
const std::vector<const char*>& apiOpMessageKeys();

} // namespace cv_op

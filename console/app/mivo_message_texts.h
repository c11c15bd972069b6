// The console's own message texts and the operation engine's message keys.
//
// registerMivoMessageTexts fills MsgCatalog once, in the logging start-up step, before any
// dialog, tray item or HTTP reply exists: every "mivo." text of the console (HTTP API errors,
// tray, start-up dialogs, configuration checks, update dialogs, maintenance), the prefix rules and
// scoped entries that turn the exam services' raw English errors into keys, and the texts of the
// operation error keys. It then checks that every operation key has a user-facing text and logs
// the catalogue counters.
#pragma once

#include <vector>

namespace cv_op {

// The operation engine's error keys, in their fixed order. Each constant's text is the key.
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

namespace cv_mivo {

// The scope under which the service-creation endpoint looks up its errors.
inline constexpr char kServiceCreateScope[] = "mivo.service.create";

// Registers every text (see above); call once on the GUI thread after logging is up.
void registerMivoMessageTexts();

// Warns "op msgkey has no user-facing text:" for each key the catalogue cannot turn into a text
// of its own, then one summary warning when any was missing. Returns the number missing.
int checkOpMessageKeys(const std::vector<const char*>& keys);

} // namespace cv_mivo

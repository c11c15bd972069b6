// The console's own message texts (the operation engine's keys are op/api_op_message_keys.h).
//
// registerMivoMessageTexts fills MsgCatalog once, in the logging start-up step, before any
// dialog, tray item or HTTP reply exists: every "mivo." text of the console (HTTP API errors,
// tray, start-up dialogs, configuration checks, update dialogs, maintenance), the prefix rules and
// scoped entries that turn the exam services' raw English errors into keys, and the texts of the
// operation error keys. It then checks that every operation key has a user-facing text and logs
// the catalogue counters.
#pragma once

#include "op/api_op_message_keys.h"

#include <vector>

namespace cv_mivo {

// The scope under which the service-creation endpoint looks up its errors.
inline constexpr char kServiceCreateScope[] = "mivo.service.create";

// Registers every text (see above); call once on the GUI thread after logging is up.
void registerMivoMessageTexts();

// Warns "op msgkey has no user-facing text:" for each key the catalogue cannot turn into a text
// of its own, then one summary warning when any was missing. Returns the number missing.
int checkOpMessageKeys(const std::vector<const char*>& keys);

} // namespace cv_mivo

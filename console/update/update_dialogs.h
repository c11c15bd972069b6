// The console's start-up dialogs of the update subsystem. Every text is the caller's; the
// widgets hold none of their own. GUI thread only; every dialog runs through
// cv_common_qt::UiPrompter, so tests answer them with a script.
#pragma once

#include <QString>

namespace cv_update_qt {

// The twelve texts of the server-address dialog, in order.
struct ServerConfigDialogTexts {
    QString title;
    QString headline;          // bold first line
    QString detail;            // selectable detail, shown when not empty
    QString currentAddress;    // initial text of the input
    QString hint;              // shown above the input when not empty
    QString fieldLabel;
    QString placeholder;       // shown in the empty input
    QString saveButton;
    QString quitButton;
    QString errEmpty;
    QString errInvalidChars;
    QString errSchemeRequired;
};

// The address rule: trims, removes every trailing "/"; refuses an empty address (errEmpty) and
// any blank, ",", "，", "。" or "\" (errInvalidChars); puts "http://" in front when there is no
// "://"; accepts only "http://" or "https://" (case-sensitive; else errSchemeRequired).
// Either output may be null.
bool normalizeServerAddress(const QString& input, const QString& errEmpty, const QString& errInvalidChars,
                            const QString& errSchemeRequired, QString* normalized, QString* errorText);

// Asks for the central platform's address in a modal dialog without parent. Save accepts only an
// address that passes the rule (otherwise the error shows under the input and the dialog stays
// open); true then, with the normalised address in `address` when given. Quit, Esc and closing
// the window return false and leave `address` untouched.
bool showServerConfigDialog(const ServerConfigDialogTexts& texts, QString* address);

} // namespace cv_update_qt

// The console's start-up dialogs of the update subsystem. Every text is the caller's; the
// widgets hold none of their own. GUI thread only; every dialog runs through
// cv_common_qt::UiPrompter, so tests answer them with a script.
#pragma once

#include <QString>

class QProgressDialog;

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

// The decision dialog's texts; seconds <= 0 counts from 0 (accepted at the first tick).
struct DecisionDialogTexts {
    QString title;
    QString headline;          // bold first line
    QString body;              // word-wrapped explanation
    QString countdownFormat;   // button text while counting, %1 = seconds left
    QString startingText;      // button text at 0
    int seconds = 30;
};
// Modal, stays on top, one button counting down once a second. The button, Enter, Esc, closing
// the window and the end of the countdown all confirm: there is no way to refuse.
void showDecisionDialog(const DecisionDialogTexts& texts);

struct InstallerPromptTexts {
    QString title;
    QString bodyWithUrl;   // %1 version, %2 build, %3 URL
    QString bodyNoUrl;     // %1 version, %2 build
    QString openButton;
    QString quitButton;
    QString failTitle;
    QString failBody;      // %1 URL
    QString version;
    QString build;
    QString installerUrl;
};
// True for an URL that parses strictly with the scheme https and a host: the only kind the
// reinstall prompt offers to open (the address comes from a file any process of the user can
// write).
bool isOpenableInstallerUrl(const QString& url);
// A warning box on top with the quit button and, for an openable installer URL, a button that
// opens it in the desktop's browser (an information box tells when that fails). Any other URL
// is only shown as text.
void showInstallerPrompt(const InstallerPromptTexts& texts);

// A modeless progress window, shown at once, that neither closes nor resets by itself.
class UpdateProgressDialog {
public:
    UpdateProgressDialog(const QString& label, const QString& title, const QString& cancelText);
    ~UpdateProgressDialog();
    UpdateProgressDialog(const UpdateProgressDialog&) = delete;
    UpdateProgressDialog& operator=(const UpdateProgressDialog&) = delete;

    // An empty label keeps the previous one; percent < 0: busy bar; else 0..100 (capped).
    void setProgress(int percent, const QString& label);
    void processEvents();   // at most 20 ms
    bool wasCanceled() const;
    void close();
    QProgressDialog* widget() const { return dialog_; }

private:
    QProgressDialog* dialog_ = nullptr;
};

} // namespace cv_update_qt

// UiPrompter: the one way the console puts a message box or a modal dialog in front of the user.
//
// Every box and dialog goes through UiPrompter::current(). The default (QtUiPrompter) shows real
// Qt widgets; tests install a ScriptedUiPrompter, which answers from a script and records what
// was shown, so start-up and dialog code runs unattended.
//
//   cv_common_qt::warningBox(title, text);                       // modal warning, one OK button
//   MessageBoxRequest r{QMessageBox::Warning, title, body};
//   r.buttons = {{openText, QMessageBox::ActionRole}, {quitText, QMessageBox::RejectRole}};
//   const int pressed = UiPrompter::current().messageBox(r);    // index into r.buttons, -1 none
//   const int code = UiPrompter::current().execDialog(myDialog); // QDialog::Accepted / Rejected
//   UiPrompter::current().showMessage(r);                        // not modal: returns at once
//
// In a test:
//   cv_common_qt::ScriptedUiPrompter ui;
//   cv_common_qt::ScopedUiPrompter use(ui);
//   ui.answerDialog(ScriptedUiPrompter::typeAndAccept({"10.0.0.5:8080"}));
//   ui.answerMessageBox(0);
//
// GUI thread only.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

class QDialog;

namespace cv_common_qt {

// One button of a message box: a standard button (OK, Yes, ...) or a text with a role.
struct PromptButton {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    QMessageBox::StandardButton standard = QMessageBox::NoButton;
};

struct MessageBoxRequest {
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text;
    QList<PromptButton> buttons;   // empty: one standard OK button
    int defaultButton = -1;        // index into buttons
    bool stayOnTop = false;
    bool fixedSizeDialog = false;  // window flags of a dialog with a fixed-size hint
    QString styleSheet;            // applied to the box when not empty
};

class UiPrompter {
public:
    virtual ~UiPrompter();

    // A modal message box without parent; returns the index of the pressed button in
    // request.buttons (0 for the implicit OK button), -1 when it was closed without one.
    virtual int messageBox(const MessageBoxRequest& request) = 0;
    // Runs a modal dialog; returns its result (QDialog::Accepted or QDialog::Rejected).
    virtual int execDialog(QDialog& dialog) = 0;
    // A message box without parent that blocks nothing: shown, and gone when the user closes it.
    // Returns at once.
    virtual void showMessage(const MessageBoxRequest& request) = 0;

    // The prompter in use (the Qt one unless a test installed another).
    static UiPrompter& current();
    // Installs `prompter` (not owned); nullptr goes back to the Qt one.
    static void setCurrent(UiPrompter* prompter);
};

// Real widgets: QMessageBox and QDialog::exec.
class QtUiPrompter : public UiPrompter {
public:
    int messageBox(const MessageBoxRequest& request) override;
    int execDialog(QDialog& dialog) override;
    void showMessage(const MessageBoxRequest& request) override;
};

// Answers from a script, in the order the prompts come, and records every prompt. A prompt
// without a scripted answer is counted in unansweredCount(): a message box then gets its default
// button (else -1) and a dialog is rejected.
class ScriptedUiPrompter : public UiPrompter {
public:
    // Acts on the dialog as a user would and returns its result.
    using DialogScript = std::function<int(QDialog&)>;

    struct Record {
        enum Kind { MessageBox, Dialog, NonModalMessage } kind = MessageBox;
        QMessageBox::Icon icon = QMessageBox::NoIcon;   // message boxes
        QString title;
        QString text;           // message boxes: the text; dialogs: every label's text, "\n"-joined
        QStringList buttons;    // button texts (standard buttons by name: "Ok", "Yes", ...)
        int answer = -1;        // the index or dialog result given back
        bool stayOnTop = false;       // message boxes: how the box was asked to look
        bool fixedSizeDialog = false;
        QString styleSheet;
    };

    void answerMessageBox(int buttonIndex);
    void answerDialog(DialogScript script);

    // Types each text into the dialog's first line edit and accepts, until the dialog takes one;
    // rejects it when none was taken.
    static DialogScript typeAndAccept(const QStringList& texts);
    // Closes the dialog as the quit button or Esc would.
    static DialogScript reject();

    const QList<Record>& records() const { return records_; }
    int unansweredCount() const { return unanswered_; }
    int pendingAnswers() const { return static_cast<int>(boxAnswers_.size() + dialogAnswers_.size()); }

    int messageBox(const MessageBoxRequest& request) override;
    int execDialog(QDialog& dialog) override;
    // Recorded as NonModalMessage; it takes no answer.
    void showMessage(const MessageBoxRequest& request) override;

private:
    static Record recordOf(const MessageBoxRequest& request);

    std::deque<int> boxAnswers_;
    std::deque<DialogScript> dialogAnswers_;
    QList<Record> records_;
    int unanswered_ = 0;
};

// Installs a prompter for the lifetime of the object, then puts the previous one back.
class ScopedUiPrompter {
public:
    explicit ScopedUiPrompter(UiPrompter& prompter);
    ~ScopedUiPrompter();
    ScopedUiPrompter(const ScopedUiPrompter&) = delete;
    ScopedUiPrompter& operator=(const ScopedUiPrompter&) = delete;

private:
    UiPrompter* previous_;
};

// Shortcuts on UiPrompter::current(): a modal box with one OK button.
void warningBox(const QString& title, const QString& text);
void informationBox(const QString& title, const QString& text);

} // namespace cv_common_qt

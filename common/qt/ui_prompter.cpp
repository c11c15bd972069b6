#include "common/qt/ui_prompter.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>
#include <QPushButton>

namespace cv_common_qt {

namespace {

UiPrompter* g_current = nullptr;

UiPrompter& qtPrompter() {
    static QtUiPrompter prompter;
    return prompter;
}

QString standardButtonText(QMessageBox::StandardButton b) {
    // The button's name ("Ok", "Yes", ...), for the record of a scripted prompt; needs no widget.
    const QMetaObject& mo = QMessageBox::staticMetaObject;
    const QMetaEnum e = mo.enumerator(mo.indexOfEnumerator("StandardButton"));
    return QString::fromLatin1(e.valueToKey(b));
}

} // namespace

UiPrompter::~UiPrompter() = default;

UiPrompter& UiPrompter::current() {
    return g_current ? *g_current : qtPrompter();
}

void UiPrompter::setCurrent(UiPrompter* prompter) {
    g_current = prompter;
}

// Sets up a box as the request asks; its buttons in request order.
static QList<QAbstractButton*> prepareBox(QMessageBox& box, const MessageBoxRequest& request) {
    if (request.fixedSizeDialog)
        box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    if (request.stayOnTop)
        box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    if (!request.styleSheet.isEmpty())
        box.setStyleSheet(request.styleSheet);

    QList<QAbstractButton*> buttons;
    if (request.buttons.isEmpty()) {
        buttons << box.addButton(QMessageBox::Ok);
    } else {
        for (const PromptButton& b : request.buttons) {
            if (b.standard != QMessageBox::NoButton)
                buttons << box.addButton(b.standard);
            else
                buttons << box.addButton(b.text, b.role);
        }
    }
    if (request.defaultButton >= 0 && request.defaultButton < buttons.size()) {
        if (auto* push = qobject_cast<QPushButton*>(buttons.at(request.defaultButton)))
            box.setDefaultButton(push);
    }
    return buttons;
}

int QtUiPrompter::messageBox(const MessageBoxRequest& request) {
    QMessageBox box(request.icon, request.title, request.text, QMessageBox::NoButton, nullptr);
    const QList<QAbstractButton*> buttons = prepareBox(box, request);
    box.exec();
    return buttons.indexOf(box.clickedButton());
}

void QtUiPrompter::showMessage(const MessageBoxRequest& request) {
    auto* box = new QMessageBox(request.icon, request.title, request.text, QMessageBox::NoButton, nullptr);
    prepareBox(*box, request);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

int QtUiPrompter::execDialog(QDialog& dialog) {
    return dialog.exec();
}

void ScriptedUiPrompter::answerMessageBox(int buttonIndex) {
    boxAnswers_.push_back(buttonIndex);
}

void ScriptedUiPrompter::answerDialog(DialogScript script) {
    dialogAnswers_.push_back(std::move(script));
}

ScriptedUiPrompter::DialogScript ScriptedUiPrompter::typeAndAccept(const QStringList& texts) {
    return [texts](QDialog& dialog) {
        QLineEdit* edit = dialog.findChild<QLineEdit*>();
        for (const QString& t : texts) {
            if (edit)
                edit->setText(t);
            dialog.setResult(QDialog::Rejected);
            dialog.accept();   // the dialog's own accept may refuse and stay open
            if (dialog.result() == QDialog::Accepted)
                return static_cast<int>(QDialog::Accepted);
        }
        dialog.reject();
        return static_cast<int>(QDialog::Rejected);
    };
}

ScriptedUiPrompter::DialogScript ScriptedUiPrompter::reject() {
    return [](QDialog& dialog) {
        dialog.reject();
        return static_cast<int>(QDialog::Rejected);
    };
}

ScriptedUiPrompter::Record ScriptedUiPrompter::recordOf(const MessageBoxRequest& request) {
    Record rec;
    rec.kind = Record::MessageBox;
    rec.icon = request.icon;
    rec.title = request.title;
    rec.text = request.text;
    rec.stayOnTop = request.stayOnTop;
    rec.fixedSizeDialog = request.fixedSizeDialog;
    rec.styleSheet = request.styleSheet;
    if (request.buttons.isEmpty()) {
        rec.buttons << standardButtonText(QMessageBox::Ok);
    } else {
        for (const PromptButton& b : request.buttons)
            rec.buttons << (b.standard != QMessageBox::NoButton ? standardButtonText(b.standard) : b.text);
    }
    return rec;
}

void ScriptedUiPrompter::showMessage(const MessageBoxRequest& request) {
    Record rec = recordOf(request);
    rec.kind = Record::NonModalMessage;
    records_.append(rec);
}

int ScriptedUiPrompter::messageBox(const MessageBoxRequest& request) {
    Record rec = recordOf(request);

    int answer = -1;
    if (!boxAnswers_.empty()) {
        answer = boxAnswers_.front();
        boxAnswers_.pop_front();
    } else {
        ++unanswered_;
        answer = request.buttons.isEmpty() ? 0 : request.defaultButton;
    }
    if (answer >= rec.buttons.size())
        answer = -1;
    rec.answer = answer;
    records_.append(rec);
    return answer;
}

int ScriptedUiPrompter::execDialog(QDialog& dialog) {
    Record rec;
    rec.kind = Record::Dialog;
    rec.title = dialog.windowTitle();
    for (const QAbstractButton* b : dialog.findChildren<QAbstractButton*>())
        rec.buttons << b->text();

    int result = QDialog::Rejected;
    if (!dialogAnswers_.empty()) {
        DialogScript script = std::move(dialogAnswers_.front());
        dialogAnswers_.pop_front();
        result = script(dialog);
    } else {
        ++unanswered_;
        dialog.reject();
    }
    // The labels as the script left them, so an error shown under a field is in the record.
    QStringList labels;
    for (const QLabel* l : dialog.findChildren<QLabel*>()) {
        if (!l->text().isEmpty())
            labels << l->text();
    }
    rec.text = labels.join(QLatin1Char('\n'));
    rec.answer = result;
    records_.append(rec);
    return result;
}

ScopedUiPrompter::ScopedUiPrompter(UiPrompter& prompter) : previous_(g_current) {
    UiPrompter::setCurrent(&prompter);
}

ScopedUiPrompter::~ScopedUiPrompter() {
    UiPrompter::setCurrent(previous_);
}

void warningBox(const QString& title, const QString& text) {
    MessageBoxRequest r;
    r.icon = QMessageBox::Warning;
    r.title = title;
    r.text = text;
    UiPrompter::current().messageBox(r);
}

void informationBox(const QString& title, const QString& text) {
    MessageBoxRequest r;
    r.icon = QMessageBox::Information;
    r.title = title;
    r.text = text;
    UiPrompter::current().messageBox(r);
}

} // namespace cv_common_qt

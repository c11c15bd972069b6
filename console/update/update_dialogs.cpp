#include "console/update/update_dialogs.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/ui_prompter.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>
#include <QUrl>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace cv_update_qt {

namespace {

QFont headlineFont(const QLabel& label) {
    QFont f = label.font();
    f.setWeight(75);
    if (f.pointSize() > 0)
        f.setPointSize(f.pointSize() + 1);
    else if (f.pixelSize() > 0)
        f.setPixelSize(f.pixelSize() + 1);
    return f;
}

class ServerConfigDialog : public QDialog {
public:
    explicit ServerConfigDialog(const ServerConfigDialogTexts& texts) : QDialog(nullptr), texts_(texts) {
        setWindowTitle(texts_.title);
        setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
        setModal(true);
        setMinimumWidth(440);

        auto* layout = new QVBoxLayout(this);

        auto* headline = new QLabel(texts_.headline, this);
        headline->setFont(headlineFont(*headline));
        layout->addWidget(headline);

        if (!texts_.detail.isEmpty()) {
            auto* detail = new QLabel(texts_.detail, this);
            detail->setTextFormat(Qt::PlainText);
            detail->setWordWrap(true);
            detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(detail);
        }
        if (!texts_.hint.isEmpty()) {
            auto* hint = new QLabel(texts_.hint, this);
            hint->setTextFormat(Qt::PlainText);
            hint->setWordWrap(true);
            layout->addWidget(hint);
        }
        layout->addSpacing(6);
        layout->addWidget(new QLabel(texts_.fieldLabel, this));

        lineEdit_ = new QLineEdit(texts_.currentAddress, this);
        lineEdit_->setPlaceholderText(texts_.placeholder);
        layout->addWidget(lineEdit_);

        errorLabel_ = new QLabel(this);
        errorLabel_->setWordWrap(true);
        errorLabel_->setStyleSheet(QStringLiteral("color:#c0392b;"));
        errorLabel_->hide();
        layout->addWidget(errorLabel_);

        auto* row = new QHBoxLayout();
        row->addStretch();
        auto* quit = new QPushButton(texts_.quitButton, this);
        quit->setMinimumHeight(32);
        quit->setAutoDefault(false);
        row->addWidget(quit);
        saveButton_ = new QPushButton(texts_.saveButton, this);
        saveButton_->setMinimumHeight(32);
        saveButton_->setDefault(true);
        row->addWidget(saveButton_);
        layout->addLayout(row);

        connect(quit, &QPushButton::clicked, this, &QDialog::reject);
        connect(saveButton_, &QPushButton::clicked, this, &QDialog::accept);
        connect(lineEdit_, &QLineEdit::returnPressed, this, &QDialog::accept);

        lineEdit_->setFocus();
        lineEdit_->selectAll();
    }

    QString normalizedAddress() const { return normalizedAddress_; }

    void accept() override {
        QString normalized;
        QString error;
        if (normalizeServerAddress(lineEdit_->text(), texts_.errEmpty, texts_.errInvalidChars,
                                   texts_.errSchemeRequired, &normalized, &error)) {
            normalizedAddress_ = normalized;
            QDialog::accept();
            return;
        }
        errorLabel_->setText(error);
        errorLabel_->show();
        lineEdit_->setFocus();
        CVLOGQT_WARN << "server-config dialog: invalid address:" << error;
    }

private:
    ServerConfigDialogTexts texts_;
    QLineEdit* lineEdit_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QString normalizedAddress_;
};

// Every way out of it confirms: the button, Esc, closing the window, the end of the countdown.
class DecisionDialog : public QDialog {
public:
    explicit DecisionDialog(const DecisionDialogTexts& t)
        : countdownFormat_(t.countdownFormat), startingText_(t.startingText), seconds_(std::max(0, t.seconds)) {
        setWindowTitle(t.title);
        setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        auto* headline = new QLabel(t.headline, this);
        headline->setFont(headlineFont(*headline));
        layout->addWidget(headline);
        auto* body = new QLabel(t.body, this);
        body->setWordWrap(true);
        layout->addWidget(body);
        button_ = new QPushButton(this);
        button_->setObjectName(QStringLiteral("confirmButton"));
        button_->setDefault(true);
        button_->setMinimumHeight(34);
        layout->addWidget(button_);
        updateButtonText();
        connect(button_, &QPushButton::clicked, this, &QDialog::accept);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (seconds_ > 0) --seconds_;
            updateButtonText();
            if (seconds_ <= 0) accept();
        });
        timer_.start(1000);
    }

    // Esc lands here: it confirms too.
    void reject() override { accept(); }

protected:
    void closeEvent(QCloseEvent* e) override {
        e->accept();
        accept();
    }

private:
    void updateButtonText() { button_->setText(seconds_ >= 1 ? countdownFormat_.arg(seconds_) : startingText_); }

    QString countdownFormat_;
    QString startingText_;
    int seconds_;
    QPushButton* button_ = nullptr;
    QTimer timer_;
};

} // namespace

void showDecisionDialog(const DecisionDialogTexts& texts) {
    DecisionDialog dialog(texts);
    cv_common_qt::UiPrompter::current().execDialog(dialog);
}

bool isOpenableInstallerUrl(const QString& url) {
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && u.scheme() == QLatin1String("https") && !u.host().isEmpty();
}

void showInstallerPrompt(const InstallerPromptTexts& t) {
    const bool withUrl = !t.installerUrl.isEmpty();
    const bool openable = withUrl && isOpenableInstallerUrl(t.installerUrl);
    cv_common_qt::MessageBoxRequest r;
    r.icon = QMessageBox::Warning;
    r.title = t.title;
    r.text = withUrl ? t.bodyWithUrl.arg(t.version, t.build, t.installerUrl) : t.bodyNoUrl.arg(t.version, t.build);
    r.stayOnTop = true;
    if (openable) r.buttons.append({t.openButton, QMessageBox::ActionRole, QMessageBox::NoButton});
    r.buttons.append({t.quitButton, QMessageBox::RejectRole, QMessageBox::NoButton});
    const int pressed = cv_common_qt::UiPrompter::current().messageBox(r);
    if (!openable || pressed != 0) return;
    if (!QDesktopServices::openUrl(QUrl(t.installerUrl, QUrl::StrictMode))) {
        CVLOGQT_WARN << "[update] failed to open installer url:" << t.installerUrl;
        cv_common_qt::informationBox(t.failTitle, t.failBody.arg(t.installerUrl));
    }
}

UpdateProgressDialog::UpdateProgressDialog(const QString& label, const QString& title, const QString& cancelText) {
    dialog_ = new QProgressDialog(label, cancelText, 0, 0, nullptr);
    dialog_->setWindowTitle(title);
    dialog_->setWindowFlags(dialog_->windowFlags() | Qt::WindowStaysOnTopHint);
    dialog_->setWindowModality(Qt::NonModal);
    dialog_->setMinimumDuration(0);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setValue(0);
    dialog_->show();
}

UpdateProgressDialog::~UpdateProgressDialog() {
    if (!dialog_) return;
    dialog_->close();
    delete dialog_;
}

void UpdateProgressDialog::setProgress(int percent, const QString& label) {
    if (!dialog_) return;
    if (!label.isEmpty()) dialog_->setLabelText(label);
    if (percent < 0) {
        dialog_->setRange(0, 0);
        return;
    }
    dialog_->setRange(0, 100);
    dialog_->setValue(std::min(percent, 100));
}

void UpdateProgressDialog::processEvents() {
    if (dialog_) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool UpdateProgressDialog::wasCanceled() const { return dialog_ && dialog_->wasCanceled(); }

void UpdateProgressDialog::close() {
    if (dialog_) dialog_->close();
}

bool normalizeServerAddress(const QString& input, const QString& errEmpty, const QString& errInvalidChars,
                            const QString& errSchemeRequired, QString* normalized, QString* errorText) {
    auto fail = [errorText](const QString& text) {
        if (errorText)
            *errorText = text;
        return false;
    };
    QString a = input.trimmed();
    while (a.endsWith(QLatin1Char('/')))
        a.chop(1);
    if (a.isEmpty())
        return fail(errEmpty);
    static const QChar kForbidden[] = {QChar(0x0020), QChar(0x002C), QChar(0xFF0C), QChar(0x3002), QChar(0x005C)};
    for (QChar c : kForbidden) {
        if (a.contains(c))
            return fail(errInvalidChars);
    }
    if (!a.contains(QLatin1String("://")))
        a.prepend(QLatin1String("http://"));
    if (!a.startsWith(QLatin1String("http://")) && !a.startsWith(QLatin1String("https://")))
        return fail(errSchemeRequired);
    if (normalized)
        *normalized = a;
    return true;
}

bool showServerConfigDialog(const ServerConfigDialogTexts& texts, QString* address) {
    ServerConfigDialog dialog(texts);
    if (cv_common_qt::UiPrompter::current().execDialog(dialog) != QDialog::Accepted)
        return false;
    if (address)
        *address = dialog.normalizedAddress();
    return true;
}

} // namespace cv_update_qt

#include "console/update/update_dialogs.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/ui_prompter.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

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

} // namespace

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

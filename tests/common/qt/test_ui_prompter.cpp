#include "common/qt/ui_prompter.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using cv_common_qt::MessageBoxRequest;
using cv_common_qt::ScopedUiPrompter;
using cv_common_qt::ScriptedUiPrompter;
using cv_common_qt::UiPrompter;

namespace {

// Widgets need a QApplication; it is created before any test of this executable runs.
class WidgetsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char arg0[] = "tests_common_qt";
            static char* argv[] = {arg0, nullptr};
            new QApplication(argc, argv);   // lives for the whole run
        }
    }
};
const auto* const kWidgetsEnv = ::testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

bool haveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

using cv_test::s;

// A dialog that accepts only the text "ok".
class PickyDialog : public QDialog {
public:
    PickyDialog() {
        setWindowTitle("picky");
        auto* layout = new QVBoxLayout(this);
        edit = new QLineEdit(this);
        layout->addWidget(edit);
    }
    void accept() override {
        if (edit->text() == "ok")
            QDialog::accept();
    }
    QLineEdit* edit;
};

MessageBoxRequest twoButtons() {
    MessageBoxRequest r;
    r.icon = QMessageBox::Warning;
    r.title = "T";
    r.text = "body";
    r.buttons = {{"Open", QMessageBox::ActionRole}, {"Quit", QMessageBox::RejectRole}};
    r.defaultButton = 1;
    return r;
}

TEST(ScriptedUiPrompter, AnswersInOrderAndRecordsEveryPrompt) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    ScriptedUiPrompter ui;
    ScopedUiPrompter use(ui);
    ASSERT_EQ(&UiPrompter::current(), &ui);

    ui.answerMessageBox(0);
    ui.answerDialog(ScriptedUiPrompter::typeAndAccept({"no", "ok"}));
    ui.answerDialog(ScriptedUiPrompter::typeAndAccept({"still no"}));
    ui.answerDialog(ScriptedUiPrompter::reject());

    EXPECT_EQ(UiPrompter::current().messageBox(twoButtons()), 0);
    PickyDialog d1, d2, d3;
    EXPECT_EQ(UiPrompter::current().execDialog(d1), QDialog::Accepted);
    EXPECT_EQ(s(d1.edit->text()), "ok");
    EXPECT_EQ(UiPrompter::current().execDialog(d2), QDialog::Rejected);
    EXPECT_EQ(UiPrompter::current().execDialog(d3), QDialog::Rejected);
    EXPECT_EQ(ui.pendingAnswers(), 0);
    EXPECT_EQ(ui.unansweredCount(), 0);

    // Nothing scripted: the default button, the implicit OK, and a rejected dialog.
    EXPECT_EQ(UiPrompter::current().messageBox(twoButtons()), 1);
    cv_common_qt::warningBox("W", "careful");
    PickyDialog d4;
    EXPECT_EQ(UiPrompter::current().execDialog(d4), QDialog::Rejected);
    EXPECT_EQ(ui.unansweredCount(), 3);

    const auto& rec = ui.records();
    ASSERT_EQ(rec.size(), 7);
    EXPECT_EQ(rec[0].kind, ScriptedUiPrompter::Record::MessageBox);
    EXPECT_EQ(rec[0].icon, QMessageBox::Warning);
    EXPECT_EQ(s(rec[0].title), "T");
    EXPECT_EQ(s(rec[0].text), "body");
    EXPECT_EQ(s(rec[0].buttons.join("|")), "Open|Quit");
    EXPECT_EQ(rec[1].kind, ScriptedUiPrompter::Record::Dialog);
    EXPECT_EQ(s(rec[1].title), "picky");
    EXPECT_EQ(rec[1].answer, QDialog::Accepted);
    EXPECT_EQ(s(rec[5].title), "W");
    EXPECT_EQ(rec[5].buttons.size(), 1);
    EXPECT_EQ(rec[5].answer, 0);
}

TEST(ScopedUiPrompter, RestoresThePreviousPrompter) {
    UiPrompter& before = UiPrompter::current();
    {
        ScriptedUiPrompter outer;
        ScopedUiPrompter a(outer);
        {
            ScriptedUiPrompter inner;
            ScopedUiPrompter b(inner);
            EXPECT_EQ(&UiPrompter::current(), &inner);
        }
        EXPECT_EQ(&UiPrompter::current(), &outer);
    }
    EXPECT_EQ(&UiPrompter::current(), &before);
}

// The default prompter shows real widgets; a timer plays the user.
TEST(QtUiPrompter, ShowsRealWidgets) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    cv_common_qt::QtUiPrompter qt;

    QString seenTitle;
    QTimer::singleShot(0, [&seenTitle] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seenTitle = box->windowTitle();
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == "Quit") b->click();
        }
    });
    EXPECT_EQ(qt.messageBox(twoButtons()), 1);
    EXPECT_EQ(s(seenTitle), "T");

    PickyDialog dialog;
    QTimer::singleShot(0, [&dialog] {
        dialog.edit->setText("ok");
        QMetaObject::invokeMethod(&dialog, "accept");
    });
    EXPECT_EQ(qt.execDialog(dialog), QDialog::Accepted);
}

} // namespace

#include "console/update/update_dialogs.h"

#include "common/qt/ui_prompter.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using cv_common_qt::ScopedUiPrompter;
using cv_common_qt::ScriptedUiPrompter;
using cv_update_qt::ServerConfigDialogTexts;

namespace {

class WidgetsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char arg0[] = "tests_update";
            static char* argv[] = {arg0, nullptr};
            new QApplication(argc, argv);   // lives for the whole run
        }
    }
};
const auto* const kWidgetsEnv = ::testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

bool haveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

using cv_test::s;

ServerConfigDialogTexts texts() {
    ServerConfigDialogTexts t;
    t.title = "Title";
    t.headline = "Headline";
    t.detail = "Detail /path/cv_mivo.ini";
    t.currentAddress = "http://old";
    t.hint = "Hint";
    t.fieldLabel = "Address:";
    t.placeholder = "http://example/mivo";
    t.saveButton = "Save";
    t.quitButton = "Quit";
    t.errEmpty = "E-empty";
    t.errInvalidChars = "E-chars";
    t.errSchemeRequired = "E-scheme";
    return t;
}

TEST(NormalizeServerAddress, AddressRule) {
    struct Case {
        QString in;
        bool ok;
        std::string out;   // the address, or the error text
    };
    const Case cases[] = {
        {"  192.168.1.10:8080/  ", true, "http://192.168.1.10:8080"},
        {"https://10.0.0.5/api//", true, "https://10.0.0.5/api"},
        {"http://center.test/mivo", true, "http://center.test/mivo"},
        {"http://a b", false, "E-chars"},
        {"http://a,b", false, "E-chars"},
        {QString::fromUtf8("http://a\xEF\xBC\x8C" "b"), false, "E-chars"},
        {QString::fromUtf8("http://a\xE3\x80\x82" "b"), false, "E-chars"},
        {"http:\\\\a", false, "E-chars"},
        {"ftp://a", false, "E-scheme"},
        {"HTTP://a", false, "E-scheme"},
        {"   ", false, "E-empty"},
        {"//", false, "E-empty"},
    };
    for (const Case& c : cases) {
        QString out = "untouched", err = "untouched";
        const bool ok = cv_update_qt::normalizeServerAddress(c.in, "E-empty", "E-chars", "E-scheme", &out, &err);
        EXPECT_EQ(ok, c.ok) << s(c.in);
        EXPECT_EQ(s(ok ? out : err), c.out) << s(c.in);
        EXPECT_EQ(s(ok ? err : out), "untouched") << s(c.in);
    }
}

TEST(ServerConfigDialog, ShowsTheTextsAndRefusesAnInvalidAddress) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    ScriptedUiPrompter ui;
    ScopedUiPrompter use(ui);

    std::string seen;
    ui.answerDialog([&seen](QDialog& d) {
        auto* edit = d.findChild<QLineEdit*>();
        seen = s(d.windowTitle()) + "|" + s(edit->text()) + "|" + s(edit->placeholderText()) + "|" +
               (d.windowFlags().testFlag(Qt::WindowStaysOnTopHint) ? "top" : "normal");
        for (auto* b : d.findChildren<QPushButton*>())
            seen += "|" + s(b->text()) + (b->isDefault() ? "*" : "");
        return ScriptedUiPrompter::typeAndAccept({"ftp://bad", " 10.0.0.5:8080/ "})(d);
    });
    QString address;
    ASSERT_TRUE(cv_update_qt::showServerConfigDialog(texts(), &address));
    EXPECT_EQ(s(address), "http://10.0.0.5:8080");
    EXPECT_EQ(seen, "Title|http://old|http://example/mivo|top|Quit|Save*");

    ASSERT_EQ(ui.records().size(), 1);
    const QString shown = ui.records()[0].text;
    for (const char* t : {"Headline", "Detail /path/cv_mivo.ini", "Hint", "Address:", "E-scheme"})
        EXPECT_TRUE(shown.contains(t)) << t << " in " << s(shown);
}

TEST(ServerConfigDialog, QuitLeavesTheAddressUntouchedAndEmptyTextsAreLeftOut) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    ScriptedUiPrompter ui;
    ScopedUiPrompter use(ui);

    int labels = 0;
    ui.answerDialog([&labels](QDialog& d) {
        labels = d.findChildren<QLabel*>().size();
        return ScriptedUiPrompter::reject()(d);
    });
    ServerConfigDialogTexts t = texts();
    t.detail.clear();
    t.hint.clear();
    QString address = "untouched";
    EXPECT_FALSE(cv_update_qt::showServerConfigDialog(t, &address));
    EXPECT_EQ(s(address), "untouched");
    EXPECT_EQ(labels, 3);   // headline, field label, error label

    // Every invalid try keeps the dialog open; running out of tries is a quit.
    ui.answerDialog(ScriptedUiPrompter::typeAndAccept({"", "a,b"}));
    EXPECT_FALSE(cv_update_qt::showServerConfigDialog(texts(), nullptr));
}

cv_update_qt::DecisionDialogTexts decisionTexts(int seconds) {
    cv_update_qt::DecisionDialogTexts t;
    t.title = "Update";
    t.headline = "New version found: 3.0.1 (20261201)";
    t.body = "Body";
    t.countdownFormat = "Confirm (%1s)";
    t.startingText = "Starting";
    t.seconds = seconds;
    return t;
}

QPushButton* confirmButton(QDialog& d) { return d.findChild<QPushButton*>("confirmButton"); }

TEST(DecisionDialog, EveryWayOutConfirms) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    using Leave = std::function<void(QDialog&)>;
    const std::pair<const char*, Leave> ways[] = {
        {"button", [](QDialog& d) { confirmButton(d)->click(); }},
        {"Esc",
         [](QDialog& d) {
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(&d, &esc);
         }},
        {"Enter",
         [](QDialog& d) {
             QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QCoreApplication::sendEvent(&d, &enter);
         }},
        {"window close", [](QDialog& d) { d.close(); }},
        {"reject", [](QDialog& d) { d.reject(); }},
    };
    for (const auto& way : ways) {
        ScriptedUiPrompter ui;
        ScopedUiPrompter use(ui);
        std::string before;
        bool onTop = false;
        ui.answerDialog([&](QDialog& d) {
            before = s(confirmButton(d)->text());
            onTop = d.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            QTimer::singleShot(0, &d, [&d, &way] { way.second(d); });
            return d.exec();
        });
        QElapsedTimer clock;
        clock.start();
        cv_update_qt::showDecisionDialog(decisionTexts(30));
        ASSERT_EQ(ui.records().size(), 1) << way.first;
        EXPECT_EQ(ui.records()[0].answer, QDialog::Accepted) << way.first;
        EXPECT_EQ(before, "Confirm (30s)") << way.first;
        EXPECT_TRUE(onTop) << way.first;
        EXPECT_LT(clock.elapsed(), 5000) << way.first;
    }
}

TEST(DecisionDialog, CountdownTextsAndEnd) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    struct Case {
        int seconds;
        std::string first;
        std::vector<std::string> ticks;   // the button after each tick, until it accepts
    } cases[] = {
        {2, "Confirm (2s)", {"Confirm (1s)", "Starting"}},
        {0, "Starting", {"Starting"}},
        {-3, "Starting", {"Starting"}},
    };
    for (const Case& c : cases) {
        ScriptedUiPrompter ui;
        ScopedUiPrompter use(ui);
        std::string first;
        std::vector<std::string> ticks;
        ui.answerDialog([&](QDialog& d) {
            first = s(confirmButton(d)->text());
            QObject::connect(&d, &QDialog::accepted, [&] { ticks.push_back(s(confirmButton(d)->text())); });
            // Samples the text half-way between the ticks.
            QTimer::singleShot(1500, &d, [&] {
                if (d.isVisible()) ticks.push_back(s(confirmButton(d)->text()));
            });
            return d.exec();
        });
        QElapsedTimer clock;
        clock.start();
        cv_update_qt::showDecisionDialog(decisionTexts(c.seconds));
        const qint64 took = clock.elapsed();
        EXPECT_EQ(first, c.first) << c.seconds;
        EXPECT_EQ(ticks, c.ticks) << c.seconds;
        EXPECT_EQ(ui.records()[0].answer, QDialog::Accepted) << c.seconds;
        const int expectSeconds = std::max(1, c.seconds);
        EXPECT_GE(took, expectSeconds * 1000 - 100) << c.seconds;
        EXPECT_LT(took, expectSeconds * 1000 + 1500) << c.seconds;
    }
}

cv_update_qt::InstallerPromptTexts promptTexts(const QString& url) {
    cv_update_qt::InstallerPromptTexts t;
    t.title = "Reinstall";
    t.bodyWithUrl = "%1 (%2) reinstall from %3";
    t.bodyNoUrl = "%1 (%2) reinstall, no URL";
    t.openButton = "Open";
    t.quitButton = "Exit";
    t.failTitle = "Update";
    t.failBody = "Copy %1";
    t.version = "3.1.0";
    t.build = "20270101";
    t.installerUrl = url;
    return t;
}

TEST(InstallerPrompt, OpenButtonOnlyForHttpsWithHost) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    struct Case {
        QString url;
        std::string text;
        QStringList buttons;
    } cases[] = {
        {"https://dl.test/setup.exe", "3.1.0 (20270101) reinstall from https://dl.test/setup.exe", {"Open", "Exit"}},
        {"", "3.1.0 (20270101) reinstall, no URL", {"Exit"}},
        {"http://dl.test/setup.exe", "3.1.0 (20270101) reinstall from http://dl.test/setup.exe", {"Exit"}},
        {"file:///etc/passwd", "3.1.0 (20270101) reinstall from file:///etc/passwd", {"Exit"}},
        {"https:///nohost", "3.1.0 (20270101) reinstall from https:///nohost", {"Exit"}},
        {"dl.test/setup.exe", "3.1.0 (20270101) reinstall from dl.test/setup.exe", {"Exit"}},
        {"https://dl.test/a b", "3.1.0 (20270101) reinstall from https://dl.test/a b", {"Exit"}},
    };
    for (const Case& c : cases) {
        ScriptedUiPrompter ui;
        ScopedUiPrompter use(ui);
        ui.answerMessageBox(c.buttons.size() - 1);   // the quit button
        cv_update_qt::showInstallerPrompt(promptTexts(c.url));
        ASSERT_EQ(ui.records().size(), 1) << s(c.url);
        EXPECT_EQ(s(ui.records()[0].text), c.text) << s(c.url);
        EXPECT_EQ(ui.records()[0].buttons, c.buttons) << s(c.url);
        EXPECT_EQ(ui.records()[0].icon, QMessageBox::Warning) << s(c.url);
        EXPECT_TRUE(ui.records()[0].stayOnTop) << s(c.url);
    }
    EXPECT_TRUE(cv_update_qt::isOpenableInstallerUrl("https://dl.test:8443/x?y=1"));
    EXPECT_FALSE(cv_update_qt::isOpenableInstallerUrl("javascript:alert(1)"));
}

TEST(UpdateProgressDialog, ValuesLabelsAndCancel) {
    if (!haveWidgets()) GTEST_SKIP() << "no QApplication in this process";
    cv_update_qt::UpdateProgressDialog dialog("first", "Update", "Cancel update");
    QProgressDialog* w = dialog.widget();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->maximum(), 0);
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    dialog.setProgress(150, "x");
    EXPECT_EQ(w->maximum(), 100);
    EXPECT_EQ(w->value(), 100);
    EXPECT_EQ(s(w->labelText()), "x");
    dialog.setProgress(-1, "");
    EXPECT_EQ(w->maximum(), 0);
    EXPECT_EQ(s(w->labelText()), "x");
    EXPECT_FALSE(dialog.wasCanceled());
    w->cancel();
    dialog.processEvents();
    EXPECT_TRUE(dialog.wasCanceled());
    dialog.setProgress(10, "y");
    EXPECT_TRUE(dialog.wasCanceled());   // stays true
    dialog.close();
    EXPECT_FALSE(w->isVisible());
}

} // namespace

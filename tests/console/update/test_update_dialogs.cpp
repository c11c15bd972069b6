#include "console/update/update_dialogs.h"

#include "common/qt/ui_prompter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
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

std::string s(const QString& q) { return q.toStdString(); }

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

} // namespace

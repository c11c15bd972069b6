#include "console/app/config/ini_file.h"

#include "tests/support/test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <string>

using cv_mivo::IniFile;
using cv_mivo::IniSections;

namespace {

using cv_test::s;

TEST(IniFile, ReadsSectionsKeysAndValuesAsWritten) {
    const QByteArray text =
        "\xEF\xBB\xBF" "outside=ignored\r\n"
        "; comment\r\n"
        "# another comment\r\n"
        "[center]\r\n"
        "server_addr = http://a/api \r\n"
        "list=a, ,b,\r\n"
        "quoted=\"  spaced \\\"q\\\" \"\r\n"
        "pct=50%;x\r\n"
        "dup=first\r\n"
        "[ empty ]\r\n"
        "[center]\r\n"
        "dup=second\r\n"
        "novalue\r\n"
        "zh=中文说明\r\n";
    IniSections t;
    IniFile::parseInto(text, t, true);
    EXPECT_EQ(t.size(), 2);
    EXPECT_TRUE(t.contains("empty"));
    const auto& c = t.value("center");
    EXPECT_EQ(s(c.value("server_addr")), "http://a/api");
    EXPECT_EQ(s(c.value("list")), "a, ,b,");
    EXPECT_EQ(s(c.value("quoted")), "  spaced \"q\" ");
    EXPECT_EQ(s(c.value("pct")), "50%;x");
    EXPECT_EQ(s(c.value("dup")), "second");
    EXPECT_EQ(s(c.value("zh")), "中文说明");
    EXPECT_FALSE(c.contains("novalue"));
    EXPECT_FALSE(c.contains("outside"));
}

TEST(IniFile, OverwriteDecidesOnlyAboutEarlierValues) {
    IniSections t;
    IniFile::parseInto("[a]\nk=tpl\nonly=tpl\n", t, false);
    IniFile::parseInto("[a]\nk=user1\nk=user2\n", t, false);
    EXPECT_EQ(s(t["a"]["k"]), "tpl");
    IniFile::parseInto("[a]\nk=user1\nk=user2\n", t, true);
    EXPECT_EQ(s(t["a"]["k"]), "user2");
    EXPECT_EQ(s(t["a"]["only"]), "tpl");
}

TEST(IniFile, SetValueChangesOneLineAndKeepsTheRest) {
    struct Case {
        std::string before;   // "" = no file
        std::string after;
    };
    const Case cases[] = {
        {"", "[center]\nserver_addr=http://n\n"},
        {"; c\n[center]\nserver_addr=http://old\nweb=x\n", "; c\n[center]\nserver_addr=http://n\nweb=x\n"},
        {"[center]\nweb=x\n\n[op]\nk=v", "[center]\nweb=x\nserver_addr=http://n\n\n[op]\nk=v\n"},
        {"[center]\r\nserver_addr=http://old\r\n", "[center]\r\nserver_addr=http://n\r\n"},
        {"[op]\nlist=a, b\n", "[op]\nlist=a, b\n\n[center]\nserver_addr=http://n\n"},
        {"[center]\nserver_addr=1\n[center]\nserver_addr=2\n", "[center]\nserver_addr=1\n[center]\nserver_addr=http://n\n"},
    };
    for (const Case& c : cases) {
        cv_test::TempDir dir;
        const std::string path = dir.file("u.ini");
        if (!c.before.empty())
            ASSERT_TRUE(cv_test::writeFile(path, c.before));
        QString err;
        ASSERT_TRUE(IniFile::setValue(QString::fromStdString(path), "center", "server_addr", "http://n", &err))
            << s(err);
        EXPECT_EQ(cv_test::readFile(path), c.after) << c.before;
        IniSections back;
        ASSERT_TRUE(IniFile::readInto(QString::fromStdString(path), back, true));
        EXPECT_EQ(s(back["center"]["server_addr"]), "http://n");
    }
}

TEST(IniFile, ValuesThatNeedQuotesReadBackTheSame) {
    cv_test::TempDir dir;
    const QString path = QString::fromStdString(dir.file("u.ini"));
    const QString values[] = {" lead", "trail ", "\"quoted\"", "back\\slash \"mix\" "};
    for (const QString& v : values) {
        ASSERT_TRUE(IniFile::setValue(path, "s", "k", v));
        IniSections back;
        ASSERT_TRUE(IniFile::readInto(path, back, true));
        EXPECT_EQ(s(back["s"]["k"]), s(v));
    }
}

} // namespace

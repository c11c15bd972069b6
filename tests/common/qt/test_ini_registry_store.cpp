#include "common/qt/ini_registry_store.h"

#include "tests/support/test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using cv_common_qt::IniRegistryStore;

namespace {

using cv_test::q;
using cv_test::s;

const char* const kHive =
    "; exported by hand\n"
    "[Control Panel\\NotifyIconSettings]\n"
    "\n"
    "[Control Panel\\NotifyIconSettings\\111]\n"
    "\"ExecutablePath\"=\"/opt/corvelware/cv_mivo/cv_mivo\"\n"
    "\"IsPromoted\"=dword:00000000\n"
    "[control panel\\notifyiconsettings\\222]\r\n"
    "\"ExecutablePath\"=\"C:\\\\Tools\\\\say \\\"hi\\\".exe\"\r\n"
    "\"IsPromoted\"=dword:0000002a\n"
    "\"Odd\"=hex:01,02\n"
    "\"Broken\"=dword:xyz\n"
    "Plain=\"hand written\"\n"
    "[Software\\Corvel\\Deep\\Leaf]\n"
    "# only the leaf is written\n"
    "\"v\"=\"1\"\n";

class IniRegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cv_test::writeFile(path(), kHive)); }
    std::string path() const { return dir_.file("hkcu.ini"); }
    cv_test::TempDir dir_;
};

TEST_F(IniRegistryStoreTest, SubkeysAreListedInStoredOrderAndImpliedByDeeperKeys) {
    IniRegistryStore store(q(path()));
    struct Case {
        const char* key;
        bool exists;
        QStringList names;
    };
    const Case cases[] = {
        {"Control Panel\\NotifyIconSettings", true, {"111", "222"}},
        {"CONTROL PANEL\\NOTIFYICONSETTINGS\\", true, {"111", "222"}},   // any case, trailing "\"
        {"Control Panel", true, {"NotifyIconSettings"}},                  // the two spellings are one key
        {"Control Panel\\NotifyIconSettings\\111", true, {}},
        {"Software\\Corvel", true, {"Deep"}},                            // exists through its leaf only
        {"Software\\Corvel\\Deep\\Leaf", true, {}},
        {"Software\\Corv", false, {}},                                    // a name prefix is no key
        {"Control Panel\\Missing", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QStringList names{"stale"};
        EXPECT_EQ(store.subkeyNames(q(c.key), &names), c.exists);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(IniRegistryStoreTest, ValuesAreReadByTypeIgnoringCase) {
    IniRegistryStore store(q(path()));
    const QString k111 = "Control Panel\\NotifyIconSettings\\111";
    const QString k222 = "Control Panel\\NotifyIconSettings\\222";
    struct Case {
        QString key;
        const char* name;
        std::optional<std::string> text;
        std::optional<quint32> dword;
    };
    const Case cases[] = {
        {k111, "ExecutablePath", "/opt/corvelware/cv_mivo/cv_mivo", std::nullopt},
        {k111, "executablepath", "/opt/corvelware/cv_mivo/cv_mivo", std::nullopt},
        {k111, "IsPromoted", std::nullopt, 0u},
        {k222, "ExecutablePath", "C:\\Tools\\say \"hi\".exe", std::nullopt},   // escapes undone
        {k222, "IsPromoted", std::nullopt, 42u},
        {k222, "Odd", std::nullopt, std::nullopt},       // another type reads as nothing
        {k222, "Broken", std::nullopt, std::nullopt},
        {k222, "Plain", "hand written", std::nullopt},
        {k222, "Missing", std::nullopt, std::nullopt},
        {"Control Panel\\NotifyIconSettings\\333", "IsPromoted", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(s(c.key) + " " + c.name);
        QString text;
        quint32 dword = 99;
        EXPECT_EQ(store.readString(c.key, q(c.name), &text), c.text.has_value());
        if (c.text) EXPECT_EQ(s(text), *c.text);
        EXPECT_EQ(store.readDword(c.key, q(c.name), &dword), c.dword.has_value());
        if (c.dword) EXPECT_EQ(dword, *c.dword);
    }
}

TEST_F(IniRegistryStoreTest, WritesChangeOnlyTheirValue) {
    struct Case {
        const char* key;
        const char* name;
        bool ok;
        const char* expectAdded;   // text that must follow the key's section afterwards
    };
    const Case cases[] = {
        {"Control Panel\\NotifyIconSettings\\111", "isPROMOTED", true,
         "[Control Panel\\NotifyIconSettings\\111]\n\"ExecutablePath\"=\"/opt/corvelware/cv_mivo/cv_mivo\"\n"
         "\"IsPromoted\"=dword:00000001\n[control panel"},   // rewritten in place, its spelling kept
        {"Control Panel\\NotifyIconSettings", "Fresh", true,
         "[Control Panel\\NotifyIconSettings]\n\"Fresh\"=dword:00000001\n\n"},   // added after the header
        {"Software\\Corvel\\Deep", "New", true, "[Software\\Corvel\\Deep]\n\"New\"=dword:00000001\n"},
        {"Control Panel\\NotifyIconSettings\\333", "IsPromoted", false, nullptr},   // vanished key
        {"", "IsPromoted", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        ASSERT_TRUE(cv_test::writeFile(path(), kHive));
        IniRegistryStore store(q(path()));
        EXPECT_EQ(store.writeDword(q(c.key), q(c.name), 1), c.ok);
        const std::string after = cv_test::readFile(path());
        if (!c.ok) {
            EXPECT_EQ(after, kHive);
            continue;
        }
        EXPECT_NE(after.find(c.expectAdded), std::string::npos) << after;
        quint32 v = 0;
        EXPECT_TRUE(store.readDword(q(c.key), q(c.name), &v));
        EXPECT_EQ(v, 1u);
        // Everything else reads as before.
        QString text;
        EXPECT_TRUE(store.readString("Control Panel\\NotifyIconSettings\\222", "ExecutablePath", &text));
        EXPECT_EQ(s(text), "C:\\Tools\\say \"hi\".exe");
        EXPECT_NE(after.find("; exported by hand\n"), std::string::npos);
        EXPECT_NE(after.find("\"Odd\"=hex:01,02\n"), std::string::npos);
    }
}

TEST(IniRegistryStoreFile, AMissingFileHasNoKeysAndTakesNoWrites) {
    cv_test::TempDir dir;
    IniRegistryStore store(q(dir.file("none.ini")));
    QStringList names;
    QString text;
    quint32 v = 0;
    EXPECT_FALSE(store.subkeyNames("Control Panel", &names));
    EXPECT_FALSE(store.readString("Control Panel", "x", &text));
    EXPECT_FALSE(store.readDword("Control Panel", "x", &v));
    EXPECT_FALSE(store.writeDword("Control Panel", "x", 1));
    EXPECT_FALSE(cv_test::fileExists(dir.file("none.ini")));
}

TEST(IniRegistryStoreFile, TheUserStoreLiesUnderTheDataRoot) {
    struct Case {
        std::optional<std::string> local, xdg, home;
        std::string expect;
    };
    const Case cases[] = {
        {"/d/local/", "/d/xdg", "/d/home", "/d/local/cv_registry/HKEY_CURRENT_USER.ini"},
        {std::nullopt, "/d/xdg", "/d/home", "/d/xdg/cv_registry/HKEY_CURRENT_USER.ini"},
        {"", std::nullopt, "/d/home", "/d/home/.local/share/cv_registry/HKEY_CURRENT_USER.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        cv_test::ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(s(IniRegistryStore::currentUserFilePath()), c.expect);
    }
}

} // namespace

// The plain reader of the simulated registry's hive files and the user folders they live under.
#include "common/platform/registry_file.h"
#include "common/platform/user_dirs.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace pf = cv_common::platform;

TEST(RegistryFile, LinesAreParsedByKindKeyAndType) {
    const std::string text =
        "\xEF\xBB\xBF; exported\r\n"
        "[Software\\Corvel\\]\r\n"
        "\"Path\"=\"C:\\\\Tools\\\\say \\\"hi\\\"\"\r\n"
        "\"N\"=dword:0000002A\n"
        "\"Big\"=dword:123456789\n"
        "\"Hex\"=hex:01,02\n"
        "@=\"default\"\n"
        "Plain = \"hand written\"\n"
        "\"Open\"=\"no end\n"
        "# note\n"
        "[\\Software\\Corvel\\Deep\\Leaf]\n"
        "\"v\"=\"1\"\n";
    const auto lines = pf::parseRegistryText(text);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0].kind, pf::RegistryLine::Plain);
    EXPECT_EQ(lines[0].raw, "; exported");
    EXPECT_EQ(lines[1].kind, pf::RegistryLine::Section);
    EXPECT_EQ(lines[1].key, "Software\\Corvel");
    EXPECT_EQ(lines[2].type, pf::RegistryValueType::String);
    EXPECT_EQ(lines[2].text, "C:\\Tools\\say \"hi\"");
    EXPECT_EQ(lines[2].key, "Software\\Corvel");
    EXPECT_EQ(lines[3].type, pf::RegistryValueType::Dword);
    EXPECT_EQ(lines[3].dword, 42u);
    EXPECT_EQ(lines[4].type, pf::RegistryValueType::Other);  // more than eight digits
    EXPECT_EQ(lines[5].type, pf::RegistryValueType::Other);
    EXPECT_EQ(lines[6].name, "");
    EXPECT_EQ(lines[6].text, "default");
    EXPECT_EQ(lines[7].name, "Plain");
    EXPECT_EQ(lines[7].text, "hand written");
    EXPECT_EQ(lines[8].type, pf::RegistryValueType::Other);
    EXPECT_EQ(lines[10].key, "Software\\Corvel\\Deep\\Leaf");

    EXPECT_TRUE(pf::registryKeyExists(lines, "software\\corvel\\deep"));
    EXPECT_TRUE(pf::registryKeyExists(lines, ""));
    EXPECT_FALSE(pf::registryKeyExists(lines, "Software\\Corv"));
    ASSERT_NE(pf::findRegistryValue(lines, "SOFTWARE\\corvel", "path"), nullptr);
    EXPECT_EQ(pf::findRegistryValue(lines, "Software\\Corvel", "@")->text, "default");
    EXPECT_EQ(pf::findRegistryValue(lines, "Software\\Corvel\\Deep", "v"), nullptr);
    EXPECT_EQ(pf::quoteRegistryText("a\\b\"c"), "\"a\\\\b\\\"c\"");
    EXPECT_TRUE(pf::parseRegistryText("").empty());
    EXPECT_EQ(pf::parseRegistryText("[x]").size(), 1u);
}

TEST(RegistryFile, AMissingFileReportsItsError) {
    cv_test::TempDir dir;
    std::vector<pf::RegistryLine> lines;
    int err = 0;
    EXPECT_FALSE(pf::loadRegistryFile(dir.file("none.ini"), &lines, &err));
    EXPECT_EQ(err, ENOENT);
    ASSERT_TRUE(cv_test::writeFile(dir.file("h.ini"), "[K]\n\"v\"=\"1\"\n"));
    EXPECT_TRUE(pf::loadRegistryFile(dir.file("h.ini"), &lines, &err));
    EXPECT_EQ(lines.size(), 2u);
}

TEST(UserDirs, LocalAndRoamingFoldersFollowTheEnvironment) {
    struct Case {
        std::optional<std::string> local, xdgData, appdata, xdgConfig, home;
        std::string localDir, roamingDir;
    };
    const Case cases[] = {
        {"/l/", "/xd", "C:\\Users\\u\\AppData\\Roaming\\", "/xc", "/h", "/l", "C:/Users/u/AppData/Roaming"},
        {std::nullopt, "/xd", std::nullopt, "/xc/", "/h", "/xd", "/xc"},
        {"", std::nullopt, "", std::nullopt, "/h/", "/h/.local/share", "/h/.config"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        cv_test::ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdgData), d("APPDATA", c.appdata),
            e("XDG_CONFIG_HOME", c.xdgConfig), h("HOME", c.home);
        if (!c.localDir.empty()) {
            EXPECT_EQ(pf::localDataBaseDir(), c.localDir);
            EXPECT_EQ(pf::registryHiveFilePath("HKEY_CLASSES_ROOT"), c.localDir + "/cv_registry/HKEY_CLASSES_ROOT.ini");
        } else {
            // Without HOME the user database names the home folder.
            EXPECT_NE(pf::localDataBaseDir().find("/.local/share"), std::string::npos);
        }
        EXPECT_EQ(pf::roamingDataDir(), c.roamingDir);
    }
}

// Registry reads and the installation query over the simulated registry's hive files.
#include "op/wpssdk/sys_utils.h"

#include "tests/op/wpssdk/sdk_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using cv_wpssdk_test::OwnDataRoot;
using cv_wpssdk_test::SdkLog;
using cv_wpssdk_test::pieces;

namespace {

const char* const kKey = "SOFTWARE\\Kingsoft\\Office\\6.0\\Common";

class RegistryFiles : public ::testing::Test {
protected:
    void hive(const std::string& name, const std::string& text) {
        ASSERT_TRUE(cv_test::writeFile(root_.local() + "/cv_registry/" + name + ".ini", text));
    }
    static std::string record(const std::optional<std::string>& root, const std::optional<std::string>& version) {
        std::string t = "[SOFTWARE\\Kingsoft\\Office\\6.0\\Common]\n";
        if (root) t += "\"InstallRoot\"=\"" + *root + "\"\n";
        if (version) t += "\"Version\"=\"" + *version + "\"\n";
        return t;
    }
    SdkLog log_;
    OwnDataRoot root_;
};

} // namespace

TEST_F(RegistryFiles, ValuesAreReadByHiveKeyAndNameIgnoringCase) {
    ASSERT_TRUE(cv_test::writeFile(root_.local() + "/cv_registry/HKEY_CURRENT_USER.ini", ""));
    hive("HKEY_CURRENT_USER",
         "[Software\\Corvel]\n\"Name\"=\"C:\\\\Tools\\\\say \\\"hi\\\"\"\n\"Count\"=dword:00000041\n@=\"default\"\n"
         "[Software\\Corvel\\Deep]\n\"v\"=\"1\"\n");
    hive("HKEY_CLASSES_ROOT", "[ksoWPSCloudSvr\\shell\\open\\command]\n@=\"\\\"/opt/r.exe\\\" \\\"%1\\\"\"\n");
    struct Case {
        std::string path, name, value;
    };
    const Case cases[] = {
        {"HKEY_CURRENT_USER\\Software\\Corvel", "Name", "C:\\Tools\\say \"hi\""},
        {"HKEY_CURRENT_USER\\software\\CORVEL", "name", "C:\\Tools\\say \"hi\""},
        {"HKEY_CURRENT_USER\\Software\\Corvel", "", "default"},
        {"HKEY_CURRENT_USER\\Software\\Corvel", "@", "default"},
        {"HKEY_CURRENT_USER\\Software\\Corvel", "Count", "A"},   // the value's bytes up to the first zero
        {"HKEY_CURRENT_USER\\Software\\Corvel", "Missing", ""},
        {"HKEY_CURRENT_USER\\Software\\Corvel\\Deep", "v", "1"},
        {"HKEY_CLASSES_ROOT\\KSOWPSCLOUDSVR\\shell\\open\\command", "", "\"/opt/r.exe\" \"%1\""},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_wpssdk::readRegistryValue(c.path, c.name), c.value) << c.path << " " << c.name;
}

TEST_F(RegistryFiles, UnknownHivesAndMissingKeysReadAsEmpty) {
    hive("HKEY_CURRENT_USER", "[Software\\Corvel]\n\"Name\"=\"x\"\n");
    hive("HKEY_USERS", "[Software\\Corvel]\n\"Name\"=\"x\"\n");
    for (const std::string path : {"HKEY_USERS\\Software\\Corvel", "hkey_current_user\\Software\\Corvel",
                                   "Software\\Corvel"}) {
        log_.mark();
        EXPECT_EQ(cv_wpssdk::readRegistryValue(path, "Name"), "") << path;
        EXPECT_TRUE(log_.has(pieces({"[readRegistryValue] unknown registry hive in path: ", path}))) << log_.text();
    }
    log_.mark();
    EXPECT_EQ(cv_wpssdk::readRegistryValue("HKEY_CURRENT_USER\\Software\\Nobody", "Name"), "");
    EXPECT_TRUE(log_.has(pieces({"[readRegistryValue] RegOpenKeyExA failed for ", "Software\\Nobody", "(", "2", ")"})));
    // No hive file at all.
    EXPECT_EQ(cv_wpssdk::readRegistryValue("HKEY_LOCAL_MACHINE\\Software\\Corvel", "Name"), "");
}

TEST_F(RegistryFiles, TheInstallationIsFoundInTheMachineThenTheUserHive) {
    const std::string office = root_.file("Kingsoft Office");
    ASSERT_TRUE(cv_test::writeFile(office + "/office6/wps.exe", "placeholder"));
    struct Case {
        const char* what;
        std::optional<std::string> machine, user;  // hive texts
        std::optional<std::string> versionFile;
        std::string code, path, version;
    };
    const Case cases[] = {
        {"machine record", record(office, "12.1.0.1"), record("/user/root", "11.0"), std::nullopt, "0", office, "12.1.0.1"},
        {"user record", std::nullopt, record(office, "11.8.2"), std::nullopt, "0", office, "11.8.2"},
        {"root from the machine, version from the user", record(office, std::nullopt), record("/other", "11.1"),
         std::nullopt, "0", office, "11.1"},
        {"version from the program's record", record(office, std::nullopt), std::nullopt, " 12.1.0.17900\r\n", "0",
         office, "12.1.0.17900"},
        {"no version anywhere", std::nullopt, record(office, std::nullopt), std::nullopt, "0", office, "unknown"},
        {"an empty version record", std::nullopt, record(office, ""), "\n", "0", office, "unknown"},
        {"no record", std::nullopt, std::string("[SOFTWARE\\Kingsoft]\n"), std::nullopt, "1", "", ""},
        {"no hive files", std::nullopt, std::nullopt, std::nullopt, "1", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((root_.local() + "/cv_registry/HKEY_LOCAL_MACHINE.ini").c_str());
        ::unlink((root_.local() + "/cv_registry/HKEY_CURRENT_USER.ini").c_str());
        ::unlink((office + "/office6/wps.exe.version").c_str());
        if (c.machine) hive("HKEY_LOCAL_MACHINE", *c.machine);
        if (c.user) hive("HKEY_CURRENT_USER", *c.user);
        if (c.versionFile) ASSERT_TRUE(cv_test::writeFile(office + "/office6/wps.exe.version", *c.versionFile));
        const nlohmann::json r = cv_wpssdk::detectWpsInstall();
        EXPECT_EQ(r["code"], c.code) << r.dump();
        if (c.code == "0") {
            EXPECT_EQ(r["msg"], "success");
            EXPECT_EQ(r["data"], (nlohmann::json{{"path", c.path}, {"version", c.version}}));
        } else {
            EXPECT_EQ(r["msg"], "未检测到WPS安装信息");
            EXPECT_EQ(r["data"], nlohmann::json::object());
        }
    }
}

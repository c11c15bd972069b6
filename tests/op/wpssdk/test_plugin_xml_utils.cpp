// The add-in registration files: publish.xml, authwebsite.xml and authaddin.json in the add-in
// folder of the user's roaming data, and the text helpers they use.
#include "op/wpssdk/plugin_xml_utils.h"

#include "tests/op/wpssdk/sdk_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using cv_wpssdk::PluginXmlUtils;
using cv_wpssdk_test::OwnDataRoot;
using cv_wpssdk_test::SdkLog;
using cv_wpssdk_test::pieces;

namespace {

std::string publishXml(const std::string& u, const std::string& n) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<jsplugins>\r\n";
    for (const char* t : {"wps", "et", "wpp"})
        out += std::string("    <jspluginonline url=\"") + u + "\" type=\"" + t + "\" enable=\"enable_dev\" name=\"" + n +
               "\"/>\r\n";
    return out + "</jsplugins>";
}

// publish.xml listing several add-ins, each as {url, name}.
std::string publishXmlOf(const std::vector<std::pair<std::string, std::string>>& addins) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<jsplugins>\r\n";
    for (const auto& a : addins)
        for (const char* t : {"wps", "et", "wpp"})
            out += std::string("    <jspluginonline url=\"") + a.first + "\" type=\"" + t + "\" enable=\"enable_dev\" name=\"" +
                   a.second + "\"/>\r\n";
    return out + "</jsplugins>";
}

std::string authwebsiteXml(const std::string& n) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<websites>\r\n    <website status=\"enable\" name=\"" + n +
           "\" origin=\"\"/>\r\n</websites>";
}

class RegistrationFiles : public ::testing::Test {
protected:
    void TearDown() override { PluginXmlUtils::setFileWriterForTest(nullptr); }
    std::string file(const std::string& name) const { return root_.jsaddons() + "/" + name; }
    SdkLog log_;
    OwnDataRoot root_;
};

} // namespace

TEST_F(RegistrationFiles, XmlFilesAreWrittenByteExactAndReplaceEarlierOnes) {
    struct Case {
        std::string name, url, escapedName, escapedUrl;
    };
    const Case cases[] = {
        {"DorIvuvuro", "http://127.0.0.1:29295/addin/", "DorIvuvuro", "http://127.0.0.1:29295/addin/"},
        {"A&B <\"x'>", "http://h/p?a=1&b=<2>", "A&amp;B &lt;&quot;x&apos;&gt;", "http://h/p?a=1&amp;b=&lt;2&gt;"},
        {"考试插件", "", "考试插件", ""},
    };
    // Whatever was there before goes, the folder chain being made on the way.
    ASSERT_TRUE(cv_test::writeFile(root_.file("probe"), "x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PluginXmlUtils::createPublishXml(c.name, c.url));
        ASSERT_TRUE(PluginXmlUtils::createAuthwebsiteXml(c.name));
        EXPECT_EQ(cv_test::readFile(file("publish.xml")), publishXml(c.escapedUrl, c.escapedName));
        EXPECT_EQ(cv_test::readFile(file("authwebsite.xml")), authwebsiteXml(c.escapedName));
    }
    EXPECT_TRUE(log_.has(pieces({"[PluginXmlUtils] createPublishXml: written ", file("publish.xml")})));
    EXPECT_TRUE(log_.has(pieces({"[PluginXmlUtils] createAuthwebsiteXml: written ", file("authwebsite.xml")})));
}

// authaddin.json: the entries of the add-ins in use are switched on, those of this system's
// add-ins that no engine uses any more off, and every other add-in's are left as the user has them.
TEST_F(RegistrationFiles, AuthaddinSwitchesOnlyThisSystemsAddins) {
    const std::string url = "http://127.0.0.1:29295/addin";
    // Another engine of this process uses ZozEdedazu; Retired was used and released.
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("ZozEdedazu", "http://127.0.0.1:29292/web_wps",
                                                 cv_wpssdk::AddinOwner::thisProcess(41)));
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("Retired", "http://127.0.0.1:29292/old",
                                                 cv_wpssdk::AddinOwner::thisProcess(42)));
    ASSERT_TRUE(PluginXmlUtils::releasePublishXml(cv_wpssdk::AddinOwner::thisProcess(42)));
    struct Case {
        const char* what;
        std::optional<std::string> before;   // nullopt: no file
        bool result;
        std::optional<std::string> after;    // nullopt: left as it was (or still missing)
        std::string logged;
    };
    const Case cases[] = {
        {"no file yet", std::nullopt, true, std::nullopt, ""},
        {"an empty file", "", true, std::nullopt, ""},
        {"only white space", " \n", false, std::nullopt, "[PluginXmlUtils] checkAuthaddinJson: parse error: "},
        {"not JSON", "{\"wps\":", false, std::nullopt, "[PluginXmlUtils] checkAuthaddinJson: parse error: "},
        {"comments are not JSON", "{/*c*/}", false, std::nullopt, "[PluginXmlUtils] checkAuthaddinJson: parse error: "},
        {"trailing separator, path with a trailing slash; another add-in of the user's stays on",
         R"({"wps": {"namelist": "A;B;", "A": {"name": "DorIvuvuro", "path": "http://127.0.0.1:29295/addin/", "md5": "m1", "enable": false},
                     "B": {"name": "Other", "path": "http://other/", "md5": "m2", "enable": true}}})",
         true,
         R"({"wps":{"A":{"enable":true,"md5":"m1","name":"DorIvuvuro","path":"http://127.0.0.1:29295/addin/"},"B":{"enable":true,"md5":"m2","name":"Other","path":"http://other/"},"namelist":"A;B;"}})",
         pieces({"[PluginXmlUtils] checkAuthaddinJson: enabling target=", "A", " md5=", "m1"})},
        {"a longer path matches, another name is not this add-in, unknown members and texts stay",
         R"({"schema": 3, "x": {"y": [1, 2.5, null]}, "et": {"namelist": "K;L;M", "K": {"name": "DorIvuvuro", "path": "http://127.0.0.1:29295/addin/index.html", "md5": "名", "extra": {"z": true}, "enable": "yes"},
             "L": {"name": "Elsewhere", "path": "http://127.0.0.1:29295/addin", "md5": "m"}}})",
         true,
         R"({"et":{"K":{"enable":true,"extra":{"z":true},"md5":"名","name":"DorIvuvuro","path":"http://127.0.0.1:29295/addin/index.html"},"L":{"md5":"m","name":"Elsewhere","path":"http://127.0.0.1:29295/addin"},"namelist":"K;L;M"},"schema":3,"x":{"y":[1,2.5,null]}})",
         pieces({"[PluginXmlUtils] checkAuthaddinJson: matched ", "1", " types, target=", "K", " md5=", "名"})},
        {"the other engine's add-in is switched on, the released one off, without an entry of this one",
         R"({"wps": {"namelist": "Z;R;O", "Z": {"name": "ZozEdedazu", "path": "http://127.0.0.1:29292/web_wps/", "enable": false},
                     "R": {"name": "Retired", "path": "http://127.0.0.1:29292/old", "enable": true},
                     "O": {"name": "Other", "path": "http://other/", "enable": false}}})",
         true,
         R"({"wps":{"O":{"enable":false,"name":"Other","path":"http://other/"},"R":{"enable":false,"name":"Retired","path":"http://127.0.0.1:29292/old"},"Z":{"enable":true,"name":"ZozEdedazu","path":"http://127.0.0.1:29292/web_wps/"},"namelist":"Z;R;O"}})",
         pieces({"[PluginXmlUtils] checkAuthaddinJson: matched ", "0", " types, target=", "", " md5=", ""})},
        {"this system's add-ins already as they should be: the file stays as written",
         "{\"wps\": {\"namelist\": \"Z;R\", \"Z\": {\"name\": \"ZozEdedazu\", \"path\": \"http://127.0.0.1:29292/web_wps\", \"enable\": true},\n"
         " \"R\": {\"name\": \"Retired\", \"path\": \"http://127.0.0.1:29292/old\", \"enable\": false}}}\n",
         true, std::nullopt, "[PluginXmlUtils] checkAuthaddinJson: no matching entry, file left unchanged"},
        {"the last match in et, wpp, wps order is the target",
         R"({"wps": {"namelist": "W", "W": {"name": "DorIvuvuro", "path": "http://127.0.0.1:29295/addin"}},
             "et": {"namelist": "E", "E": {"name": "DorIvuvuro", "path": "http://127.0.0.1:29295/addin"}}})",
         true,
         R"({"et":{"E":{"enable":true,"name":"DorIvuvuro","path":"http://127.0.0.1:29295/addin"},"namelist":"E"},"wps":{"W":{"enable":true,"name":"DorIvuvuro","path":"http://127.0.0.1:29295/addin"},"namelist":"W"}})",
         pieces({"[PluginXmlUtils] checkAuthaddinJson: matched ", "2", " types, target=", "W", " md5=", ""})},
        {"no entry of the add-in: the file stays as written",
         "{ \"wps\": {\"namelist\": \"Gone;B\", \"B\": {\"name\": \"Other\", \"path\": \"http://x\"}},\n \"wpp\": 5, \"et\": {\"namelist\": 7} }\n",
         true, std::nullopt, "[PluginXmlUtils] checkAuthaddinJson: no matching entry, file left unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("authaddin.json");
        ::unlink(path.c_str());
        log_.mark();
        if (c.before) {
            ASSERT_TRUE(PluginXmlUtils::ensureDir(root_.jsaddons()));
            ASSERT_TRUE(cv_test::writeFile(path, *c.before));
        }
        EXPECT_EQ(PluginXmlUtils::checkAuthaddinJson("DorIvuvuro", url), c.result);
        if (!c.before) {
            EXPECT_FALSE(cv_test::fileExists(path));
        } else {
            EXPECT_EQ(cv_test::readFile(path), c.after ? *c.after : *c.before);
        }
        if (!c.logged.empty()) EXPECT_TRUE(log_.has(c.logged)) << log_.text();
    }
}

// publish.xml holds one entry per add-in (name and URL) that a running engine uses: engines add
// theirs, release them, and an engine whose process has gone loses its entry at the next write.
TEST_F(RegistrationFiles, PublishXmlListsTheAddinsOfTheEnginesThatRun) {
    using cv_wpssdk::AddinOwner;
    const AddinOwner console = AddinOwner::thisProcess(1), agent = AddinOwner::thisProcess(2),
                     third = AddinOwner::thisProcess(3);
    const std::string zoz = "http://127.0.0.1:29292/web_wps", dor = "http://10.0.0.5:29292/web_wps",
                      dor6 = "http://10.0.0.6:29292/web_wps";
    const auto published = [&] { return cv_test::readFile(file("publish.xml")); };

    ASSERT_TRUE(PluginXmlUtils::createPublishXml("ZozEdedazu", zoz, console));
    EXPECT_EQ(published(), publishXml(zoz, "ZozEdedazu"));
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("DorIvuvuro", dor, agent));
    EXPECT_EQ(published(), publishXmlOf({{zoz, "ZozEdedazu"}, {dor, "DorIvuvuro"}}));
    // A third engine on the same add-in adds no entry; the same name at another URL is one more.
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("DorIvuvuro", dor, third));
    EXPECT_EQ(published(), publishXmlOf({{zoz, "ZozEdedazu"}, {dor, "DorIvuvuro"}}));
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("DorIvuvuro", dor6, third));
    EXPECT_EQ(published(), publishXmlOf({{zoz, "ZozEdedazu"}, {dor, "DorIvuvuro"}, {dor6, "DorIvuvuro"}}));
    // An engine publishing again keeps its place; releasing takes only its own entry away.
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("ZozEdedazu", zoz, console));
    ASSERT_TRUE(PluginXmlUtils::releasePublishXml(agent));
    EXPECT_EQ(published(), publishXmlOf({{zoz, "ZozEdedazu"}, {dor6, "DorIvuvuro"}}));
    log_.mark();
    EXPECT_TRUE(PluginXmlUtils::releasePublishXml(agent));   // nothing left to release: nothing written
    EXPECT_FALSE(log_.has("written"));

    // Engines whose process has gone: this pid with another start time (a later process), and a
    // process that has ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    std::vector<cv_wpssdk::AddinRecord> record =
        PluginXmlUtils::parseAddinRecord(cv_test::readFile(file("corvelware-addins.json")));
    AddinOwner reused = console;
    reused.start += 1;
    record.push_back({{"Gone", "http://gone/a"}, {reused}});
    record.push_back({{"Ended", "http://gone/b"}, {{static_cast<int64_t>(ended), 12345, 1}}});
    ASSERT_TRUE(cv_test::writeFile(file("corvelware-addins.json"), PluginXmlUtils::addinRecordText(record)));
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("ZozEdedazu", zoz, console));
    EXPECT_EQ(published(), publishXmlOf({{zoz, "ZozEdedazu"}, {dor6, "DorIvuvuro"}}));

    // The last engine gone: no entry at all. The add-ins stay known, the latest 16 of them.
    ASSERT_TRUE(PluginXmlUtils::releasePublishXml(third));
    ASSERT_TRUE(PluginXmlUtils::releasePublishXml(console));
    EXPECT_EQ(published(), publishXmlOf({}));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(PluginXmlUtils::createPublishXml("A" + std::to_string(i), "http://a/" + std::to_string(i), console));
    record = PluginXmlUtils::parseAddinRecord(cv_test::readFile(file("corvelware-addins.json")));
    ASSERT_EQ(record.size(), 17u);
    EXPECT_EQ(record.front().addin.name, "A3");
    EXPECT_EQ(record.back().addin.name, "A19");
    EXPECT_EQ(record.back().owners.size(), 1u);

    // A damaged record forgets, it does not fail.
    ASSERT_TRUE(cv_test::writeFile(file("corvelware-addins.json"), "{not json"));
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("DorIvuvuro", dor, agent));
    EXPECT_EQ(published(), publishXml(dor, "DorIvuvuro"));
}

TEST_F(RegistrationFiles, AnAuthaddinEntryThatIsNotAnObjectThrowsForTheCaller) {
    ASSERT_TRUE(PluginXmlUtils::ensureDir(root_.jsaddons()));
    const std::string before = R"({"wps":{"namelist":"A","A":"not an entry"}})";
    ASSERT_TRUE(cv_test::writeFile(file("authaddin.json"), before));
    EXPECT_THROW(PluginXmlUtils::checkAuthaddinJson("DorIvuvuro", "http://x"), nlohmann::json::type_error);
    ASSERT_TRUE(cv_test::writeFile(file("authaddin.json"), R"({"wps":{"namelist":"A","A":{"name":3}}})"));
    EXPECT_THROW(PluginXmlUtils::checkAuthaddinJson("DorIvuvuro", "http://x"), nlohmann::json::type_error);
}

TEST_F(RegistrationFiles, AFailedWriteReportsFalseAndKeepsThePreviousFiles) {
    const std::string url = "http://127.0.0.1:29295/addin";
    ASSERT_TRUE(PluginXmlUtils::createPublishXml("Old", url));
    ASSERT_TRUE(PluginXmlUtils::createAuthwebsiteXml("Old"));
    const std::string consent = R"({"wps":{"namelist":"A","A":{"name":"DorIvuvuro","path":"http://127.0.0.1:29295/addin","enable":false}}})";
    ASSERT_TRUE(cv_test::writeFile(file("authaddin.json"), consent));
    const std::string publish = cv_test::readFile(file("publish.xml"));
    const std::string website = cv_test::readFile(file("authwebsite.xml"));

    // The write fails after the folder was found and made, as a full disk or a failed close would.
    int attempts = 0;
    PluginXmlUtils::setFileWriterForTest([&](const std::string&, const std::string&, std::string* err) {
        ++attempts;
        if (err) *err = "write: injected failure";
        return false;
    });
    log_.mark();
    EXPECT_FALSE(PluginXmlUtils::createPublishXml("DorIvuvuro", url));
    EXPECT_FALSE(PluginXmlUtils::createAuthwebsiteXml("DorIvuvuro"));
    EXPECT_FALSE(PluginXmlUtils::checkAuthaddinJson("DorIvuvuro", url));
    EXPECT_EQ(attempts, 3);
    EXPECT_TRUE(log_.has(pieces({"[PluginXmlUtils] createPublishXml: cannot open: ", file("publish.xml"), "write: injected failure"})));
    EXPECT_TRUE(log_.has(pieces({"[PluginXmlUtils] createAuthwebsiteXml: cannot open: ", file("authwebsite.xml")})));
    EXPECT_TRUE(log_.has(pieces({"[PluginXmlUtils] checkAuthaddinJson: cannot write: ", file("authaddin.json")})));
    EXPECT_FALSE(log_.has("written"));
    EXPECT_EQ(cv_test::readFile(file("publish.xml")), publish);
    EXPECT_EQ(cv_test::readFile(file("authwebsite.xml")), website);
    EXPECT_EQ(cv_test::readFile(file("authaddin.json")), consent);
}

TEST_F(RegistrationFiles, AFolderThatRefusesWritesKeepsThePreviousFile) {
    // Root reads and writes whatever the modes say: the case runs as a throw-away user.
    cv_test::asUnprivilegedUser({root_.path(), log_.path()}, [&] {
        ASSERT_TRUE(PluginXmlUtils::createPublishXml("Old", "http://old"));
        const std::string before = cv_test::readFile(file("publish.xml"));
        ASSERT_EQ(::chmod(root_.jsaddons().c_str(), 0555), 0);
        log_.mark();
        EXPECT_FALSE(PluginXmlUtils::createPublishXml("New", "http://new"));
        ::chmod(root_.jsaddons().c_str(), 0755);
        EXPECT_TRUE(log_.has("[PluginXmlUtils] createPublishXml: cannot open: "));
        EXPECT_EQ(cv_test::readFile(file("publish.xml")), before);
    });
}

TEST_F(RegistrationFiles, TheAddinFolderFollowsTheRoamingFolder) {
    struct Case {
        std::optional<std::string> appdata, xdg, home;
        std::string folder;   // empty: none
    };
    const Case cases[] = {
        {root_.file("a"), root_.file("x"), root_.file("h"), root_.file("a") + "/kingsoft/wps/jsaddons"},
        {std::nullopt, root_.file("x") + "/", root_.file("h"), root_.file("x") + "/kingsoft/wps/jsaddons"},
        {"", std::nullopt, root_.file("h"), root_.file("h") + "/.config/kingsoft/wps/jsaddons"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        cv_test::ScopedEnv a("APPDATA", c.appdata), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        log_.mark();
        std::string folder;
        EXPECT_EQ(PluginXmlUtils::jsaddonsDir(&folder), !c.folder.empty());
        if (!c.folder.empty()) {
            EXPECT_EQ(folder, c.folder);
            continue;
        }
        EXPECT_FALSE(PluginXmlUtils::createPublishXml("DorIvuvuro", "http://x"));
        EXPECT_FALSE(PluginXmlUtils::createAuthwebsiteXml("DorIvuvuro"));
        EXPECT_FALSE(PluginXmlUtils::checkAuthaddinJson("DorIvuvuro", "http://x"));
        EXPECT_EQ(log_.count("[PluginXmlUtils] APPDATA environment variable not found"), 4);
    }
}

TEST(PluginXmlText, UrlMatchTrimsTrailingSlashesAndSpacesAndFindsEitherInTheOther) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    const Case cases[] = {
        {"http://h/addin/", "http://h/addin", true},    {"http://h/addin", "http://h/addin/ / ", true},
        {"http://h/addin/index.html", "http://h/addin", true}, {"http://h", "http://h/addin", true},
        {"http://h/a", "http://h/b", false},             {"HTTP://H/ADDIN", "http://h/addin", false},
        {"/", "/", false},                               {"", "http://h", false},
        {"http://h", "  ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(PluginXmlUtils::urlMatch(c.a, c.b), c.match) << c.a << " | " << c.b;
    EXPECT_EQ(PluginXmlUtils::trimTrailing("a/b / /"), "a/b");
    EXPECT_EQ(PluginXmlUtils::trimTrailing(" /a"), " /a");
}

TEST(PluginXmlText, XmlEscapeAndBase64) {
    EXPECT_EQ(cv_wpssdk::xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(cv_wpssdk::xmlEscape("名&amp;\t"), "名&amp;amp;\t");
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
    };
    for (const auto& v : vectors) EXPECT_EQ(cv_wpssdk::base64Encode(v.first), v.second);
    EXPECT_EQ(cv_wpssdk::base64Encode(std::string(100, 'x')).find('\n'), std::string::npos);
}

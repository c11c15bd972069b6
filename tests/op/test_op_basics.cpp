// The engine's small pieces: enumeration texts, the reply envelope and operation table, request
// field readers, path joins, session files and the file-name sanitiser, run ids.
#include "op/session/command_id.h"
#include "op/session/op_fs.h"
#include "op/session/op_http.h"
#include "op/session/op_types.h"
#include "op/session/open_helpers.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <regex>
#include <set>

using nlohmann::json;
namespace fs = cv_op::fs;

TEST(OpTypes, EnumerationTexts) {
    struct Case {
        int32_t value;
        const char *mode, *role, *state;
    };
    const Case cases[] = {
        {0, "edit_material", "author", "opening"}, {1, "edit_stddoc", "answer", "ready"},
        {2, "test", "author", "closing"},          {3, "answer", "author", "closed"},
        {4, "edit_material", "author", "error"},   {5, "edit_material", "author", "error"},
        {7, "edit_material", "author", "error"},   {9, "edit_material", "author", "error"},
        {-1, "edit_material", "author", "error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cv_op::modeName(c.value), c.mode) << c.value;
        EXPECT_EQ(cv_op::roleName(c.value), c.role) << c.value;
        EXPECT_EQ(cv_op::stateName(c.value), c.state) << c.value;
    }
    int32_t m = 42;
    for (const char* text : {"edit_material", "edit_stddoc", "test", "answer"}) {
        ASSERT_TRUE(cv_op::parseMode(text, &m)) << text;
        EXPECT_EQ(cv_op::modeName(m), text);
    }
    m = 42;
    for (const char* text : {"Answer", "", "ANSWER", "answer ", "edit-material"}) {
        EXPECT_FALSE(cv_op::parseMode(text, &m)) << text;
        EXPECT_EQ(m, 42);
    }
    EXPECT_TRUE(cv_op::modeAllowedForRole(cv_op::kModeAnswer, cv_op::kRoleAnswer));
    for (int32_t mode : {0, 1, 2}) {
        EXPECT_FALSE(cv_op::modeAllowedForRole(mode, cv_op::kRoleAnswer));
        EXPECT_TRUE(cv_op::modeAllowedForRole(mode, cv_op::kRoleAuthor));
    }
    EXPECT_FALSE(cv_op::modeAllowedForRole(cv_op::kModeAnswer, cv_op::kRoleAuthor));
}

TEST(OpHttp, EnvelopesAndTheOperationTable) {
    EXPECT_EQ(cv_op::makeOpSuccess(json()).dump(), R"({"code":"0","data":{},"msg":"ok","msgKey":""})");
    EXPECT_EQ(cv_op::makeOpError("apiOpInternal", "", json{{"a", 1}}).dump(),
              R"({"code":"1","data":{"a":1},"msg":"apiOpInternal","msgKey":"apiOpInternal"})");
    EXPECT_EQ(cv_op::makeOpErrorEmpty("apiOpInvalidRequest", "bad").dump(),
              R"({"code":"1","data":{},"msg":"bad","msgKey":"apiOpInvalidRequest"})");
    const cv_op::OpHttpResponse r = cv_op::writeJsonResponse(json{{"t", "中文"}}, 200);
    EXPECT_EQ(r.body, "{\"t\":\"中文\"}");
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_FALSE(r.rawBytes);
    EXPECT_THROW(cv_op::writeJsonResponse(json{{"t", std::string("\xff")}}), json::type_error);

    struct Case {
        const char *method, *path, *op;
    };
    const Case cases[] = {
        {"GET", "capabilities", "capabilities"},   {"GET", "relay", "relay"},
        {"POST", "ques/open", "session.open"},     {"POST", "session", "session.open"},
        {"GET", "ques/status", "session.status"},  {"GET", "session", "session.status"},
        {"POST", "ques/close", "session.close"},   {"POST", "session/close", "session.close"},
        {"POST", "ques/resource/open", "resource.open"}, {"POST", "ques/resource/upload", "resource.upload"},
        {"POST", "session/assess", "assess"},      {"POST", "capabilities", ""},
        {"GET", "session/assess", ""},             {"post", "session", ""},
        {"GET", "Session", ""},                    {"DELETE", "session", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_op::opNameFor(c.method, c.path), c.op) << c.method << " " << c.path;
    EXPECT_EQ(cv_op::trimSlashes("//ques/open//"), "ques/open");
    EXPECT_EQ(cv_op::trimSlashes("///"), "");
}

TEST(OpHttp, PruneAndFieldReaders) {
    json s = {{"assets", json::array()}, {"lastEvent", ""},     {"lastError", "apiOpInternal"},
              {"closeReason", nullptr},  {"result", json::object()}, {"rev", 0},
              {"sid", ""},               {"lastErrorDetail", "x"}};
    cv_op::pruneStatus(s);
    EXPECT_EQ(s, (json{{"lastError", "apiOpInternal"}, {"rev", 0}, {"sid", ""}, {"lastErrorDetail", "x"}}));
    json kept = {{"result", 0}, {"assets", json::array({1})}};
    cv_op::pruneStatus(kept);
    EXPECT_EQ(kept.size(), 2u);

    const json o = {{"s", "x"}, {"i", -3}, {"u", 18446744073709551615ull}, {"f", 1.5}, {"b", true}, {"n", nullptr},
                    {"o", {{"k", 1}}}};
    EXPECT_EQ(cv_op::jsonText(o, "s"), "x");
    EXPECT_EQ(cv_op::jsonText(o, "i"), "-3");
    EXPECT_EQ(cv_op::jsonText(o, "u"), "18446744073709551615");
    EXPECT_EQ(cv_op::jsonText(o, "f"), "1.500000");
    for (const char* k : {"b", "n", "o", "missing"}) EXPECT_EQ(cv_op::jsonText(o, k), "") << k;
    EXPECT_EQ(cv_op::jsonText(json::array({1}), "s"), "");
    EXPECT_EQ(cv_op::jsonObjectMember(o, "o"), (json{{"k", 1}}));
    EXPECT_EQ(cv_op::jsonObjectMember(o, "s"), json::object());

    std::map<std::string, std::string> flat = {{"s", "old"}, {"keep", "1"}};
    cv_op::flattenJsonObject(o, flat);
    EXPECT_EQ(flat, (std::map<std::string, std::string>{{"b", "true"},
                                                        {"f", "1.500000"},
                                                        {"i", "-3"},
                                                        {"keep", "1"},
                                                        {"s", "x"},
                                                        {"u", "18446744073709551615"}}));
    cv_op::flattenJsonObject(json::array({1, 2}), flat);
    EXPECT_EQ(flat.size(), 6u);

    json v;
    EXPECT_TRUE(cv_op::parseJsonText(R"({"a":[1,{"b":2}]})", &v));
    std::string why;
    EXPECT_FALSE(cv_op::parseJsonText("{\"a\":1} // c", &v, &why));
    EXPECT_FALSE(cv_op::parseJsonText(std::string(65, '[') + std::string(65, ']'), &v, &why));
    EXPECT_NE(why.find("64"), std::string::npos);
    EXPECT_TRUE(cv_op::parseJsonText(std::string(64, '[') + std::string(64, ']'), &v));
    EXPECT_FALSE(cv_op::parseJsonText("\"\xff\"", &v));
    EXPECT_EQ(cv_op::jsonForLog(json{{"k", "abcdef"}}, 8), "{\"k\":\"ab...");
    EXPECT_EQ(cv_op::jsonForLog(json{{"k", "abc"}}, 11), "{\"k\":\"abc\"}");
    EXPECT_EQ(cv_op::jsonForLog(json("\xff"), 200), "<unprintable>");
    EXPECT_EQ(cv_op::jsonForLog(json("报告"), 200), "\"报告\"");
}

TEST(OpHttp, OpenRequestFieldRules) {
    struct Case {
        std::string text;
        bool sid, questionId;
    };
    const Case cases[] = {
        {"a.b_c-9", true, true},       {".a", false, true},           {"a.", false, true},
        {".", false, false},           {"..", false, false},          {"a/b", false, false},
        {"", false, false},            {std::string(64, 'x'), true, true}, {std::string(65, 'x'), false, false},
        {"a b", false, false},         {"...", false, false},         {"a..b", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cv_op::isValidSid(c.text), c.sid) << c.text;
        EXPECT_EQ(cv_op::isValidQuestionId(c.text), c.questionId) << c.text;
    }
    EXPECT_EQ(cv_op::defaultExtensionForType(21), ".docx");
    EXPECT_EQ(cv_op::defaultExtensionForType(22), ".xlsx");
    EXPECT_EQ(cv_op::defaultExtensionForType(23), ".pptx");
    EXPECT_EQ(cv_op::defaultExtensionForType(55), ".zip");
    EXPECT_TRUE(cv_op::isLegacyEnzUrl("http://h/doc.enz?x=1"));
    EXPECT_TRUE(cv_op::isLegacyEnzUrl("http://h/doc_enz#f"));
    EXPECT_FALSE(cv_op::isLegacyEnzUrl("http://h/doc.docx.enz"));
    EXPECT_FALSE(cv_op::isLegacyEnzUrl("http://h/doc"));
}

TEST(OpenHelpers, SuffixesAndExtensions) {
    struct Case {
        const char* url;
        int type;
        const char *fileExt, *innerExt, *suffix;
    };
    const Case cases[] = {
        {"http://h/report.docx", 21, ".docx", ".docx", ".docx"},
        {"http://h/report.docx.enz", 21, ".enz", ".docx", ".docx_enz"},
        {"http://h/report.docx_enz", 21, "", ".docx", ".docx_enz"},
        {"http://h/data.enz", 22, ".enz", "", ".xlsx_enz"},
        {"http://h/data.enz", 23, ".enz", "", ".pptx_enz"},
        {"http://h/data_enz", 55, "", "", ".zip_enz"},
        {"http://h/sheet.XLSX?v=2", 22, "", ".XLSX", ".XLSX"},
        {"http://h/a.b/plain", 21, "", "", ""},
        {"http://h/x.toolongext", 21, "", "", ""},
        {"http://h/x.d-c", 21, "", "", ""},
        {"http://h/x.", 21, "", "", ""},
        {"c:\\dir\\file.pdf", 21, ".pdf", ".pdf", ".pdf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cv_op::urlFileExtension(c.url), c.fileExt) << c.url;
        EXPECT_EQ(cv_op::urlInnerExtension(c.url), c.innerExt) << c.url;
        EXPECT_EQ(cv_op::downloadSuffix(c.url, c.type), c.suffix) << c.url;
    }
    EXPECT_TRUE(cv_op::isEnzName("a.enz"));
    EXPECT_TRUE(cv_op::isEnzName("_enz"));
    EXPECT_FALSE(cv_op::isEnzName("enz"));
    EXPECT_FALSE(cv_op::isEnzName("a.ENZ"));
    for (const json& v : {json(), json(""), json::object(), json::array()}) EXPECT_TRUE(cv_op::isEmptyJson(v));
    for (const json& v : {json(false), json(0), json(" "), json::array({1})}) EXPECT_FALSE(cv_op::isEmptyJson(v));
}

TEST(OpFs, JoinsAndParents) {
    struct Case {
        const char *a, *b, *c, *join, *join3;
    };
    const Case cases[] = {
        {"", "a", "", "a", "a"},           {"a/", "b", "", "a/b", "a/b"},      {"a", "b", "", "a/b", "a/b"},
        {"a", "", "", "a/", "a/"},         {"a\\", "b", "c", "a\\b", "a\\b/c"}, {"r", "s", "t", "r/s", "r/s/t"},
        {"", "", "c", "", "c"},            {"r", "", "t", "r/", "r/t"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs::join(c.a, c.b), c.join) << c.a << "|" << c.b;
        EXPECT_EQ(fs::join3(c.a, c.b, c.c), c.join3) << c.a << "|" << c.b << "|" << c.c;
    }
    EXPECT_EQ(fs::parentDir("file"), ".");
    EXPECT_EQ(fs::parentDir("/file"), "");
    EXPECT_EQ(fs::parentDir("a/b\\c"), "a/b");
    EXPECT_TRUE(fs::endsWith("abc", "bc"));
    EXPECT_FALSE(fs::endsWith("c", "bc"));
    EXPECT_EQ(cv_op::roleDir("/w", "s", "r", "answer"), "/w/s/r/answer");
}

TEST(OpFs, FileHelpers) {
    cv_test::TempDir dir;
    EXPECT_EQ(fs::fileSize(dir.file("missing")), -1);
    EXPECT_EQ(fs::mtime(dir.file("missing")), 0);
    EXPECT_FALSE(fs::exists(""));
    EXPECT_FALSE(fs::isDir(""));
    EXPECT_FALSE(fs::makeDirs(""));
    EXPECT_TRUE(fs::removeIfExists(dir.file("missing")));
    EXPECT_TRUE(fs::clearDir(dir.file("missing")));
    EXPECT_FALSE(fs::removeAll(""));
    EXPECT_FALSE(fs::removeAll("/"));
    ASSERT_TRUE(fs::writeFile(dir.file("a/b/c.txt"), "abc"));   // parents made
    EXPECT_EQ(fs::fileSize(dir.file("a/b/c.txt")), 3);
    std::string bytes;
    EXPECT_TRUE(fs::readFile(dir.file("a/b/c.txt"), &bytes));
    EXPECT_EQ(bytes, "abc");
    ASSERT_TRUE(fs::writeFile(dir.file("a/top.txt"), "x"));
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("a/link").c_str()), 0);
    ASSERT_TRUE(fs::makeDirs(dir.file("outside/keep")));
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("a/dirlink").c_str()), 0);
    EXPECT_TRUE(fs::clearDir(dir.file("a")));
    EXPECT_TRUE(fs::isDir(dir.file("a")));
    std::vector<std::string> names;
    EXPECT_TRUE(fs::listSubdirs(dir.file("a"), &names));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(fs::isDir(dir.file("outside/keep")));   // a link's target is never entered

    // listSubdirs: folders only, never a link to a folder
    ASSERT_TRUE(fs::makeDirs(dir.file("l/d1")));
    ASSERT_TRUE(fs::writeFile(dir.file("l/f"), "x"));
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("l/d2").c_str()), 0);
    names.clear();
    EXPECT_TRUE(fs::listSubdirs(dir.file("l"), &names));
    EXPECT_EQ(names, std::vector<std::string>{"d1"});
    EXPECT_FALSE(fs::listSubdirs(dir.file("nowhere"), &names));
    EXPECT_FALSE(fs::listSubdirs(dir.file("l"), nullptr));
}

namespace {

void touch(const std::string& path, const std::string& bytes, time_t mtime) {
    ASSERT_TRUE(fs::writeFile(path, bytes));
    utimbuf t{mtime, mtime};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

} // namespace

TEST(OpFs, SessionFilesAndRoleFiles) {
    cv_test::TempDir dir;
    const std::string w = dir.path();
    EXPECT_EQ(cv_op::listSessionFiles(w, "s", "r"), json::array());
    touch(cv_op::roleDir(w, "s", "r", "upload") + "/u.zip", "zz", 1700000300);
    touch(cv_op::roleDir(w, "s", "r", "material") + "/m.docx", "mmm", 1700000100);
    touch(cv_op::roleDir(w, "s", "r", "resource") + "/sub/deep.png", "d", 1700000000);
    const json files = cv_op::listSessionFiles(w, "s", "r");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], (json{{"name", "m.docx"}, {"role", "material"}, {"size", 3}, {"mtime", 1700000100}}));
    EXPECT_EQ(files[1]["role"], "upload");
    // only a sub-folder's files in the resource folder: nothing listed for it
    EXPECT_EQ(cv_op::listSessionFiles(w, "t", "r"), json::array());

    const std::string a = cv_op::roleDir(w, "s", "r", "answer");
    touch(a + "/s_21_q7.docx", "a", 1700000000);
    touch(a + "/s_21_newer.docx", "b", 1700000500);
    touch(a + "/other.docx", "c", 1700000900);
    ASSERT_TRUE(fs::makeDirs(a + "/s_21_folder"));
    std::string path;
    EXPECT_TRUE(cv_op::findRoleFile(w, "s", "r", "answer", "s_21_q7.docx", "s_", &path));
    EXPECT_EQ(path, a + "/s_21_q7.docx");   // the preferred one, although others are newer
    EXPECT_TRUE(cv_op::findRoleFile(w, "s", "r", "answer", "missing.docx", "s_", &path));
    EXPECT_EQ(path, a + "/s_21_newer.docx");
    EXPECT_TRUE(cv_op::findRoleFile(w, "s", "r", "answer", "missing.docx", "", &path));
    EXPECT_EQ(path, a + "/other.docx");
    touch(a + "/s_21_tie.docx", "t", 1700000500);   // equal times: the first in listing order stays
    EXPECT_TRUE(cv_op::findRoleFile(w, "s", "r", "answer", "", "s_21_", &path));
    EXPECT_TRUE(path == a + "/s_21_newer.docx" || path == a + "/s_21_tie.docx");
    EXPECT_FALSE(cv_op::findRoleFile(w, "s", "r", "answer", "", "zz", &path));
    EXPECT_FALSE(cv_op::findRoleFile(w, "s", "r", "stddoc", "x", "", &path));
}

TEST(OpFs, SafeFileName) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"../报告 v1.docx", "报告v1docx"},
        {"!!! ... ///", "unnamed"},
        {"", "unnamed"},
        {std::string(30, 'a'), std::string(20, 'a')},
        {"a\xff" "b", "ab"},                                 // a stray byte is skipped, the walk goes on
        {"\xc0\xaf" "x", "x"},                               // overlong
        {"\xed\xa0\x80y", "y"},                              // surrogate
        {"\xe4\xb8", "unnamed"},                             // runs past the end
        {"ＡＢ１２ｚ_-", "ＡＢ１２ｚ_-"},                     // full-width letters and digits
        {"Ωé😀z", "z"},                                      // other scripts dropped
        {std::string(25, 'x') + "\xe4\xb8\xad", std::string(20, 'x')},
        {"中文中文中文中文中文中文中文中文中文中文中文", "中文中文中文中文中文中文中文中文中文中文"},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_op::safeFileName(c.in), c.out) << c.in;
}

TEST(CommandId, FormAndDistinctSuffixes) {
    const std::regex form("^[0-9]{8}T[0-9]{6}-[0-9a-f]{4}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = cv_op::makeCommandId();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_EQ(id.substr(0, 15).size(), 15u);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The checks of web questions: what the language reads, what it refuses, and how it judges a page.
#include "console/scoring/web_checks.h"

#include <gtest/gtest.h>

namespace {

using namespace cv_question::scoring;

const char* const kTask =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>网页操作题</title></head>)"
    R"(<body><h1>我的班级</h1><p>请把标题改为“我的班级主页”，并插入一张图片。</p></body></html>)";

const char* const kDone =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>网页操作题</title></head>)"
    R"(<body><h1>我的班级主页</h1><img src="banner.png" alt=""><p>请把标题改为“我的班级主页”。</p></body></html>)";

TEST(WebChecks, JudgeAPage) {
    struct Case {
        const char* check;
        const char* page;
        bool passes;
    };
    const Case cases[] = {
        {R"(text(h1) = "我的班级主页")", kDone, true},
        {R"(text(h1) = "我的班级主页")", kTask, false},
        {R"(text(H1)="我的班级主页")", "<H1 class=x>\n  我的班级主页 \t</H1>", true},
        {R"(text(h1) = "a b")", "<h1>a<b>&nbsp;</b>b</h1>", true},
        {R"(text(h1) = "a & b")", "<h1>a &amp; b</h1>", true},
        {R"(text(h1) = "A")", "<h1>&#65;</h1>", true},
        {R"(text(h1) = "A")", "<h1>&#x41;</h1>", true},
        {R"(text(h1) = "x")", "<h1>y</h1><h1>x</h1>", false},   // the first one
        {R"(text(h1) = "")", "<p>no heading</p>", false},
        {R"(title = "网页操作题")", kTask, true},
        {R"(title = "Other")", kTask, false},
        {"exists(img)", kDone, true},
        {"exists(img)", kTask, false},
        {"exists(img)", "<!-- <img src=x> --><p>none</p>", false},
        {"exists(img)", "<script>var s = '<img src=x>';</script>", false},
        {"exists(img)", "<style>p { x: '</b>' }</style><img>", true},
        {"follows(img, h1)", kDone, true},
        {"follows(img, h1)", "<img src=a><h1>t</h1>", false},
        {"follows(img, h1)", "<h1>t<img src=a></h1>", false},   // inside it, not after it
        {"follows(img, h1)", "<h1>t</h1><div><p><img src=a></p></div>", true},
        {"follows(img, h1)", "<img src=a>", false},
        {"attr(img, src)", kDone, true},
        {"attr(img, src)", "<img src=''>", false},
        {"attr(img, src)", "<img alt=x><img src=b.png>", true},
        {R"(attr(a, href) = "index.html")", "<a href=index.html>x</a>", true},
        {R"(attr(a, href) = "index.html")", "<a HREF=\"index.html\">x</a>", true},
        {R"(attr(a, href) = "index.html")", "<a href='other.html'>x</a>", false},
        {R"(text(h1) = "我的班级主页" and follows(img, h1) and attr(img, src))", kDone, true},
        {R"(text(h1) = "我的班级主页" and follows(img, h1))", "<h1>我的班级主页</h1>", false},
        {R"(text(p) = "say \"hi\" \\ bye")", R"(<p>say "hi" \ bye</p>)", true},
        {"exists(p)", "<p>unclosed <b>tags and < stray <<< text", true},
        {"exists(p)", "", false},
    };
    for (const Case& c : cases) {
        WebCheck check;
        std::string error;
        ASSERT_TRUE(parseWebCheck(c.check, &check, &error)) << c.check << ": " << error;
        EXPECT_EQ(check.passes(c.page), c.passes) << c.check << " on " << c.page;
    }
}

TEST(WebChecks, RefusesWhatIsNoCheck) {
    const char* const bad[] = {
        "",
        "text(h1)",
        R"(text(h1) = unquoted)",
        R"(text(h1) = "open)",
        R"(text(h1) = "bad \n escape")",
        "exists(1img)",
        "exists(img",
        "exists img",
        "follows(img)",
        "follows(img, h1) or exists(p)",
        "exists(img) and",
        "attr(img, s!rc)",
        "attr(img)",
        "size(img) = 3",
        "exists(img) exists(p)",
        "exists(a-very-long-element-name-of-more-than-32)",
    };
    for (const char* text : bad) {
        WebCheck check;
        std::string error;
        EXPECT_FALSE(parseWebCheck(text, &check, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string many = "exists(p)";
    for (int i = 0; i < 32; ++i) many += " and exists(p)";
    EXPECT_FALSE(parseWebCheck(many, nullptr));
    EXPECT_FALSE(parseWebCheck(std::string(4097, ' ') + "exists(p)", nullptr));
}

// A rule's checks by item: an item passes when all of its checks do, on the file each names;
// a missing file fails; a rule without checks has none; a bad entry refuses the whole rule.
TEST(WebChecks, VerdictsOfARule) {
    const nlohmann::json rule = nlohmann::json::parse(R"J({"checks":[
        {"itemId":"w1","check":"text(h1) = \"我的班级主页\""},
        {"itemId":"w2","file":"index.html","check":"follows(img, h1)"},
        {"itemId":"w2","file":"about.html","check":"exists(p)"},
        {"itemId":"w3","file":"missing.html","check":"exists(p)"}]})J");
    std::vector<WebItemCheck> checks;
    std::string error;
    ASSERT_TRUE(readWebChecks(rule, &checks, &error)) << error;
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0].file, "index.html");
    const std::map<std::string, bool> done = webCheckVerdicts(checks, {{"index.html", kDone}, {"about.html", "<p>x</p>"}});
    EXPECT_EQ(done, (std::map<std::string, bool>{{"w1", true}, {"w2", true}, {"w3", false}}));
    const std::map<std::string, bool> half = webCheckVerdicts(checks, {{"index.html", kDone}});
    EXPECT_EQ(half, (std::map<std::string, bool>{{"w1", true}, {"w2", false}, {"w3", false}}));
    EXPECT_EQ(webCheckVerdicts(checks, {}), (std::map<std::string, bool>{{"w1", false}, {"w2", false}, {"w3", false}}));

    ASSERT_TRUE(readWebChecks(nlohmann::json::parse(R"({"app":"wps","rules":[]})"), &checks));
    EXPECT_TRUE(checks.empty());
    for (const char* bad : {R"({"checks":{}})", R"({"checks":[{"itemId":"w1"}]})", R"J({"checks":[{"check":"exists(p)"}]})J",
                            R"({"checks":[{"itemId":"w1","check":"nonsense"}]})"}) {
        EXPECT_FALSE(readWebChecks(nlohmann::json::parse(bad), &checks, &error)) << bad;
    }
}

} // namespace

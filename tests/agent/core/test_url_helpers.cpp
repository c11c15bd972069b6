// The URL helpers of the agent's console clients: urlPath and rewriteAssetBase.
#include "agent/core/reverse_proxy.h"

#include <gtest/gtest.h>

using namespace cv_agent;

namespace {

TEST(UrlPath, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:1/a/b?x#y", "/a/b"}, {"http://h:1?x", ""},        {"/a/b#c", "/a/b"},
        {"", ""},                       {"http://h:1", ""},          {"http://h:1#f", ""},
        {"https://h/a?b/c", "/a"},      {"a/b?c", "a/b"},            {"//", "//"},
        {"h://", ""},                   {"http://h:1/", "/"},        {"?q", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(urlPath(c.first), c.second) << c.first;
}

TEST(RewriteAssetBase, Table) {
    const std::string ph = kMaterialPlaceholderBase;
    struct Case {
        std::string body, base;
        bool changed;
        std::string out;
    };
    const Case cases[] = {
        {"[\"" + ph + "/res/a.png\",\"" + ph + "/res/a.png\"]", "http://192.168.1.10:29292/", true,
         "[\"http://192.168.1.10:29292/res/a.png\",\"http://192.168.1.10:29292/res/a.png\"]"},
        {"x " + ph + "/u", "", false, "x " + ph + "/u"},
        {"x " + ph + "/u", "///", false, "x " + ph + "/u"},
        {"no placeholder here", "http://h:1", false, "no placeholder here"},
        {"", "http://h:1", false, ""},
        {"https://192.0.2.1:29292/u", "http://h:1", true, "https://192.0.2.1:29292/u"},
        {ph + ph, "http://b", true, "http://bhttp://b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + " | " + c.base);
        std::string body = c.body;
        EXPECT_EQ(rewriteAssetBase(body, c.base), c.changed);
        EXPECT_EQ(body, c.out);
    }
}

} // namespace

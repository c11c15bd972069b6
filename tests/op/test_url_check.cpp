// Address checks of downloads and uploads, the URL functions behind them, and a session's upload
// target.
#include "op/session/capability_config.h"
#include "op/session/url_check.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

TEST(UrlCheck, ParseUrl) {
    struct Case {
        const char* address;
        bool ok;
        const char *scheme, *host, *path;
    };
    const Case cases[] = {
        {"HTTP://Host.Example:8080/a/b?q=1#f", true, "http", "Host.Example:8080", "/a/b"},
        {"https://user:pw@h.cn", true, "https", "h.cn", "/"},
        {"http://a@b@c/p#x", true, "http", "c", "/p"},
        {"http://h?x", true, "http", "h?x", "/"},
        {"http://", false, "", "", ""},
        {"://h/p", false, "", "", ""},
        {"h/p", false, "", "", ""},
        {"ab", false, "", "", ""},
        {"http://@/p", false, "", "", ""},
        {"ftp://files/x", true, "ftp", "files", "/x"},
    };
    for (const Case& c : cases) {
        cv_op::UrlParts p;
        p.scheme = "stale";
        EXPECT_EQ(cv_op::parseUrl(c.address, &p), c.ok) << c.address;
        EXPECT_EQ(p.scheme, c.scheme) << c.address;
        EXPECT_EQ(p.host, c.host) << c.address;
        EXPECT_EQ(p.path, c.path) << c.address;
    }
    EXPECT_EQ(cv_op::originOf("HTTPS://Teacher:29292/web_wps?x"), "https://Teacher:29292");
    EXPECT_EQ(cv_op::originOf("nonsense"), "");
    EXPECT_EQ(cv_op::asciiLower("AbC-中"), "abc-中");
}

TEST(UrlCheck, HostFunctions) {
    struct Strip {
        const char *in, *out;
    };
    for (const Strip& s : {Strip{"", ""}, Strip{"h:80", "h"}, Strip{"h:", "h"}, Strip{":80", ":80"},
                           Strip{"h:8x", "h:8x"}, Strip{"[::1]:80", "[::1]"}, Strip{"[::1", "[::1"},
                           Strip{"a:b:12", "a:b"}, Strip{"h", "h"}}) {
        EXPECT_EQ(cv_op::stripPort(s.in), s.out) << s.in;
    }
    struct Match {
        const char *entry, *host;
        bool match;
    };
    const Match matches[] = {
        {"School.EDU.cn", "school.edu.cn:8080", true}, {"school.edu.cn:1", "SCHOOL.edu.cn", true},
        {"*", "anything.example", true},               {"*.edu.cn", "a.edu.cn", true},
        {"*.edu.cn", "a.b.edu.cn:99", true},          {"*.edu.cn", "edu.cn", false},
        {"*.edu.cn", "badedu.cn", false},              {"", "h", false},
        {"h", "", false},                              {"*.", "a.", false},
        {"other.cn", "school.cn", false},
    };
    for (const Match& m : matches) EXPECT_EQ(cv_op::hostMatches(m.entry, m.host), m.match) << m.entry << " " << m.host;
    struct Loop {
        const char* host;
        bool loopback;
    };
    for (const Loop& l : {Loop{"127.0.0.2", true}, Loop{"LOCALHOST:8080", true}, Loop{"[::1]:80", true},
                          Loop{"[::1]", true}, Loop{"127.", false}, Loop{"128.0.0.1", false},
                          Loop{"localhost.evil", false}, Loop{"[::2]", false}, Loop{"10.0.0.1", false}}) {
        EXPECT_EQ(cv_op::isLoopbackHost(l.host), l.loopback) << l.host;
    }
}

TEST(UrlCheck, EachRefusalInOrder) {
    cv_op::CapabilityConfig cfg;
    cfg.downloadHosts = {"*.school.cn", "files.example:9000", "127.0.0.1"};
    struct Case {
        const char* address;
        bool upload;
        const char* sameOrigin;
        const char* error;   // empty: accepted
    };
    const Case cases[] = {
        {"nonsense", false, "", "invalid url: nonsense"},
        {"http://", false, "", "invalid url: http://"},
        {"FTP://a.school.cn/x", false, "", "scheme not allowed: ftp"},
        {"file://a.school.cn/x", false, "", "scheme not allowed: file"},
        {"http://a.school.cn/a/../b", false, "", "path traversal not allowed: /a/../b"},
        {"http://a.school.cn/a..b", false, "", "path traversal not allowed: /a..b"},
        {"http://a.school.cn/a\\b", false, "", "path traversal not allowed: /a\\b"},
        {"http://a.school.cn/ok?x=../..", false, "", ""},
        {"http://school.cn/x", false, "", "host not allowed: school.cn"},
        {"http://FILES.example/x", false, "", ""},
        {"http://localhost/x", false, "", "host not allowed: localhost"},   // a listed host is needed
        {"http://127.0.0.1:5/x", false, "", ""},
        {"http://evil.cn/x", false, "http://Evil.CN:1/web_wps", ""},        // same origin, any port
        {"https://evil.cn/x", false, "http://evil.cn/web_wps", "host not allowed: evil.cn"},
        {"http://a.school.cn/api/mivo/student/op/ques/upload?t=1", true, "", ""},
        {"http://a.school.cn/api/mivo/student/op/ques/upload/", true, "",
         "upload path not allowed: /api/mivo/student/op/ques/upload/"},
        {"http://a.school.cn/x/question/uploadMaterial", true, "", ""},
    };
    for (const Case& c : cases) {
        std::string err = "stale";
        const bool ok = cv_op::checkUrl(cfg, c.address, c.upload, &err, false, c.sameOrigin);
        EXPECT_EQ(ok, std::string(c.error).empty()) << c.address;
        if (!ok) EXPECT_EQ(err, c.error) << c.address;
    }
    // Without the host check only scheme and path are examined.
    EXPECT_TRUE(cv_op::checkUrl(cfg, "http://anywhere.example/p", false, nullptr, true));
    EXPECT_FALSE(cv_op::checkUrl(cfg, "http://anywhere.example/../p", false, nullptr, true));
    // An empty upload list refuses every upload.
    cfg.allowedUploadPaths.clear();
    EXPECT_FALSE(cv_op::checkUrl(cfg, "http://a.school.cn/question/uploadMaterial", true, nullptr));
}

TEST(UrlCheck, EmptyAllowListTrustsLoopbackAndTheConfiguredHosts) {
    cv_op::CapabilityConfig cfg;
    cfg.pluginUrl = "http://Teacher.lan:29292/web_wps";
    cfg.answerUploadUrl = "https://upload.lan/api/mivo/student/op/ques/upload";
    for (const char* ok : {"http://127.0.0.2/a", "http://localhost:99/a", "http://[::1]:8/a", "http://teacher.lan/a",
                           "http://upload.lan:1/a"}) {
        EXPECT_TRUE(cv_op::checkUrl(cfg, ok, false, nullptr)) << ok;
    }
    std::string err;
    EXPECT_FALSE(cv_op::checkUrl(cfg, "http://other.lan/a", false, &err));
    EXPECT_EQ(err, "host not allowed: other.lan");
}

class UploadTarget : public optest::EngineTest {};

TEST_F(UploadTarget, ResolveUploadUrl) {
    auto session = [](int32_t mode, const std::string& pluginUrl) {
        auto s = std::make_shared<cv_op::Session>();
        s->mode = mode;
        s->pluginUrl = pluginUrl;
        return s;
    };
    struct Case {
        int32_t mode;
        const char *configPlugin, *answerUpload, *sessionPlugin, *target;
    };
    const Case cases[] = {
        {cv_op::kModeEditMaterial, "", "", "http://p/web", "http://platform/question/uploadMaterial"},
        {cv_op::kModeAnswer, "http://t:1/web_wps", "HTTPS://abs/up", "http://x/y", "HTTPS://abs/up"},
        {cv_op::kModeAnswer, "http://t:1/web_wps", "/api/up", "http://x/y", "http://t:1/api/up"},
        {cv_op::kModeAnswer, "http://t:1/web_wps", "api/up", "", "http://t:1/api/up"},
        {cv_op::kModeAnswer, "http://t:1/web_wps", "", "", "http://t:1"},
        {cv_op::kModeAnswer, "http://t:1/web_wps", "/", "", "http://t:1"},
        // the session's add-in page counts only when none is configured
        {cv_op::kModeAnswer, "", "/api/up", "http://own:2/p", "http://own:2/api/up"},
        {cv_op::kModeAnswer, "", "/api/up", "not a url", ""},
        {cv_op::kModeAnswer, "", "/api/up", "", ""},
        // a configured page without a host counts as none
        {cv_op::kModeAnswer, "/web_wps", "/api/up", "http://own:2/p", "http://own:2/api/up"},
        {cv_op::kModeAnswer, "/web_wps", "/api/up", "", ""},
    };
    for (const Case& c : cases) {
        cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
        cfg.authorUploadUrl = "http://platform/question/uploadMaterial";
        cfg.pluginUrl = c.configPlugin;
        cfg.answerUploadUrl = c.answerUpload;
        cv_op::Capability engine(cfg);
        EXPECT_EQ(engine.resolveUploadUrl(session(c.mode, c.sessionPlugin)), c.target)
            << c.configPlugin << " | " << c.answerUpload << " | " << c.sessionPlugin;
    }
}

TEST_F(UploadTarget, AddedDownloadHostsCountOnce) {
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
    cfg.downloadHosts = {"127.0.0.1"};
    cv_op::Capability engine(cfg);
    std::string err;
    EXPECT_FALSE(engine.checkUrl("http://teacher.lan/m.docx", false, &err));
    engine.addDownloadHost("");
    engine.addDownloadHost("teacher.lan");
    engine.addDownloadHost("teacher.lan");
    EXPECT_TRUE(engine.checkUrl("http://teacher.lan/m.docx", false, &err));
    EXPECT_EQ(engine.config().downloadHosts, (std::vector<std::string>{"127.0.0.1", "teacher.lan"}));
}

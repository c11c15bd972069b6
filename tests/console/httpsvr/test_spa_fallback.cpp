#include "console/httpsvr/http_server.h"
#include "console/httpsvr/spa_fallback.h"
#include "tests/console/httpsvr/test_env.h"
#include "tests/support/test_support.h"

#include <QDir>

#include <gtest/gtest.h>

using cv_httpsvr::SpaDecision;
using cv_httpsvr::SpaSettings;

TEST(SpaPrefixes, InvalidPrefixesAreDroppedWithTheirReason) {
    const QStringList statics = cv_httpsvr::HttpServer::defaultStaticPrefixes();
    const struct {
        const char* entry;
        const char* reason;
    } rejected[] = {
        {"/", "empty prefix matches every request"},
        {"web_student", "prefix must start with '/'"},
        {"/web_student/../x", "prefix must not contain '..'"},
        {"/urlfile", "data/download prefix must never serve HTML"},
        {"/update/", "data/download prefix must never serve HTML"},
        {"/web_exam", "prefix is not in the effective static prefixes"},
    };
    for (const auto& r : rejected) {
        EXPECT_TRUE(cv_httpsvr::validateSpaPrefixes({r.entry}, statics).isEmpty()) << r.entry;
        EXPECT_NE(httpsvr_test::systemLog().find(
                      std::string("[httpserver] spa fallback: ignoring prefix ") + r.entry + " - " +
                      r.reason),
                  std::string::npos)
            << r.entry;
    }
    EXPECT_EQ(cv_httpsvr::validateSpaPrefixes({" /web_student/ ", "/web_student", "/web_teacher"},
                                              statics),
              (QStringList{"/web_student", "/web_teacher"}));
}

TEST(SpaPrefixes, SettingsAreOffWithoutAUsableFolder) {
    const QStringList statics = cv_httpsvr::HttpServer::defaultStaticPrefixes();
    EXPECT_FALSE(cv_httpsvr::prepareSpaSettings({}, "/tmp", statics).enabled());
    EXPECT_FALSE(cv_httpsvr::prepareSpaSettings({"/web_student"}, "", statics).enabled());
    EXPECT_FALSE(cv_httpsvr::prepareSpaSettings({"/web_student"}, "relative/dir", statics).enabled());
    EXPECT_FALSE(cv_httpsvr::prepareSpaSettings({"/web_student"}, "/no/such/folder/cv", statics).enabled());
    const std::string log = httpsvr_test::systemLog();
    for (const char* line : {"[HttpServer] spa fallback: staticDir is empty - disabled",
                             "[HttpServer] spa fallback: staticDir must be absolute - relative/dir - disabled",
                             "[HttpServer] spa fallback: cannot resolve staticDir - /no/such/folder/cv - disabled"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

class SpaDecide : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir_.file("web_student/assets"))));
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir_.file("web_student/exam/real"))));
        ASSERT_TRUE(cv_test::writeFile(dir_.file("web_student/index.html"), "<html>app</html>"));
        ASSERT_TRUE(cv_test::writeFile(dir_.file("web_student/logo.png"), "png"));
        settings_ = cv_httpsvr::prepareSpaSettings(
            {"/web_student"}, QString::fromStdString(dir_.path()),
            cv_httpsvr::HttpServer::defaultStaticPrefixes());
        ASSERT_TRUE(settings_.enabled());
    }

    cv_test::TempDir dir_;
    SpaSettings settings_;
};

TEST_F(SpaDecide, RoutesInsideTheAppGetTheEntryDocument) {
    const QString entry = settings_.root + "/web_student/index.html";
    struct Case {
        const char* method;
        const char* path;
        SpaDecision decision;
    } cases[] = {
        {"GET", "/web_student", SpaDecision::Redirect},
        {"GET", "/web_student/exam/42", SpaDecision::ServeEntry},
        {"HEAD", "/web_student/exam/42", SpaDecision::ServeEntry},
        {"GET", "/web_student/.hidden", SpaDecision::ServeEntry},   // no extension
        {"GET", "/web_student/v1.2/page", SpaDecision::ServeEntry}, // dot before the last "/"
        {"GET", "/web_student/", SpaDecision::NotHandled},          // an existing folder
        {"GET", "/web_student/exam/real", SpaDecision::NotHandled}, // an existing folder
        {"GET", "/web_student/logo.png", SpaDecision::NotHandled},  // an existing file
        {"GET", "/web_student/assets/x", SpaDecision::NotHandled},
        {"GET", "/web_student/app.JS", SpaDecision::NotHandled},    // a missing asset
        {"GET", "/web_student/x.woff2", SpaDecision::NotHandled},
        {"POST", "/web_student/exam", SpaDecision::NotHandled},
        {"get", "/web_student/exam", SpaDecision::NotHandled},
        {"GET", "/web_studentX/y", SpaDecision::NotHandled},
        {"GET", "/web_student/../etc", SpaDecision::NotHandled},
        {"GET", "/web_student/a\\b", SpaDecision::NotHandled},
        {"GET", "/web_teacher/x", SpaDecision::NotHandled},
    };
    for (const Case& c : cases) {
        QString entryOut = "stale", redirectOut = "stale";
        EXPECT_EQ(cv_httpsvr::spaDecide(c.method, c.path, settings_, &entryOut, &redirectOut),
                  c.decision)
            << c.method << " " << c.path;
        EXPECT_EQ(entryOut, c.decision == SpaDecision::ServeEntry ? entry : QString()) << c.path;
        EXPECT_EQ(redirectOut, c.decision == SpaDecision::Redirect ? "/web_student/" : QString())
            << c.path;
    }
}

TEST_F(SpaDecide, LongestPrefixWins) {
    SpaSettings nested = settings_;
    nested.prefixes = QStringList{"/web_student", "/web_student/exam"};
    ASSERT_TRUE(cv_test::writeFile(dir_.file("web_student/exam/index.html"), "nested"));
    QString entry;
    EXPECT_EQ(cv_httpsvr::spaDecide("GET", "/web_student/exam/7", nested, &entry, nullptr),
              SpaDecision::ServeEntry);
    EXPECT_EQ(entry, settings_.root + "/web_student/exam/index.html");
}

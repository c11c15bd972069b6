#include "common/qt/cv_log_qt.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

using cv_common::CvLog;
using cv_common_qt::CvLogQt;
using cv_common_qt::CvLogQtStream;

namespace {

std::vector<std::string> texts(const std::string& path, const std::regex& re) {
    std::vector<std::string> out;
    std::istringstream in(cv_test::readFile(path));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, re)) << l;
        if (m.size() == 2) out.push_back(m[1]);
    }
    return out;
}

const std::regex kSys(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[a-z]+\] \[\d+\] (.*)$)");
const std::regex kData(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] (.*)$)");

template <class F>
QString build(F f) {
    CvLogQtStream s(nullptr, 1);
    f(s);
    return s.text();
}

} // namespace

TEST(CvLogQtStream, ItemsAreSpaceSeparated) {
    struct Case { QString got; QString want; };
    const Case cases[] = {
        {build([](CvLogQtStream& s) { s << QStringLiteral("a") << 5 << QStringLiteral("b"); }), "a 5 b "},
        {build([](CvLogQtStream& s) { s << QByteArray("\xE4\xB8\xAD") << "\xE6\x96\x87"; }),
         QString::fromUtf8("\xE4\xB8\xAD \xE6\x96\x87 ")},
        {build([](CvLogQtStream& s) { s << 'x' << char('\xE9'); }), QString("x ") + QChar(0xE9) + " "},
        {build([](CvLogQtStream& s) { s << -3 << 1234567890123LL << 18446744073709551615ULL; }),
         "-3 1234567890123 18446744073709551615 "},
        {build([](CvLogQtStream& s) { s << 0.1 << 1234567.0 << 2.5e-7 << 100.0; }), "0.1 1.23457e+06 2.5e-07 100 "},
        {build([](CvLogQtStream& s) { s << true << false; }), "true false "},
        {build([](CvLogQtStream& s) { s << QStringList{"a", "b"}; }), "QList[a , b ] "},
        {build([](CvLogQtStream& s) { s << QStringList{}; }), "QList[] "},
        {build([](CvLogQtStream& s) { s << QStringList{"only"} << 1; }), "QList[only ] 1 "},
        {build([](CvLogQtStream& s) { s << std::string("std") << size_t(7); }), "std 7 "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.toStdString(), c.want.toStdString());
}

TEST(CvLogQt, InitWritesThroughTheFacade) {
    CvLog::instance().shutdown();
    cv_test::TempDir tmp("cvlogqt");
    const QString dir = QString::fromStdString(tmp.file("\xE6\x97\xA5\xE5\xBF\x97/logs"));  // non-ASCII folder
    EXPECT_FALSE(CvLogQt::instance().init(dir, "mivo_system.log", dir + "/data", 5, 0, 10, 20, 10));
    ASSERT_TRUE(CvLogQt::instance().init(dir, "mivo_system.log", dir + "/data", 5, 5, 10, 20, 10));
    CVLOGQT_INFO << QStringLiteral("[Tray]") << QString::fromUtf8("\xE5\xB0\xB1\xE7\xBB\xAA");
    { CvLogQtStream empty(CvLog::instance(), CvLog::Info); }  // an empty line is still written
    CVLOGQT_DATA("httpserver") << "[HttpServer] port" << 8080;
    CvLogQtStream(CvLog::instance(), CvLog::Warn, QStringLiteral("stats")) << "tagged";
    CvLog::instance().shutdown();

    const std::string root = dir.toStdString();
    EXPECT_EQ(texts(root + "/mivo_system.log", kSys),
              (std::vector<std::string>{"=== Log system init ===", "[Tray] \xE5\xB0\xB1\xE7\xBB\xAA ", ""}));
    EXPECT_EQ(texts(root + "/data/data_httpserver.txt", kData), (std::vector<std::string>{"[HttpServer] port 8080 "}));
    EXPECT_EQ(texts(root + "/data/data_stats.txt", kData), (std::vector<std::string>{"tagged "}));
}

TEST(CvLogQt, EmptyDataFolderMeansTheLogFolder) {
    CvLog::instance().shutdown();
    cv_test::TempDir tmp("cvlogqt");
    const QString dir = QString::fromStdString(tmp.file("logs"));
    ASSERT_TRUE(CvLogQt::instance().init(dir, "agent_mivo.log", QString(), 5, 5, 10, 20, 10));
    CVLOGQT_DATA("x") << "row";
    CvLog::instance().shutdown();
    EXPECT_TRUE(cv_test::fileExists(tmp.file("logs/agent_mivo.log")));
    EXPECT_EQ(texts(tmp.file("logs/data_x.txt"), kData), (std::vector<std::string>{"row "}));
}

// saveJsonAtomically: compact output, missing folders, and the three failures.
#include "console/update/json_file.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <string>

namespace {

QJsonObject sample() {
    QJsonObject o;
    o.insert(QStringLiteral("schema"), 1);
    o.insert(QStringLiteral("app"), QStringLiteral("cv_mivo"));
    o.insert(QStringLiteral("list"), QJsonArray{1, 2});
    return o;
}

TEST(SaveJsonAtomically, WritesCompactJsonAndCreatesFolders) {
    cv_test::TempDir dir;
    const std::string path = dir.file("a/b/c/record.json");
    std::string err = "untouched";
    ASSERT_TRUE(cv_update_qt::saveJsonAtomically(path, sample(), &err));
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(cv_test::readFile(path), "{\"app\":\"cv_mivo\",\"list\":[1,2],\"schema\":1}");

    // Replacing leaves no temporary file behind.
    QJsonObject next;
    next.insert(QStringLiteral("schema"), 2);
    ASSERT_TRUE(cv_update_qt::saveJsonAtomically(path, next));
    EXPECT_EQ(cv_test::readFile(path), "{\"schema\":2}");
    EXPECT_EQ(QDir(QString::fromStdString(dir.file("a/b/c"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(SaveJsonAtomically, Failures) {
    cv_test::TempDir dir;
    ASSERT_TRUE(cv_test::writeFile(dir.file("plain"), "x"));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file("taken.json"))));
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {dir.file("plain/sub/r.json"), "cannot create directory: " + dir.file("plain/sub")},
        {dir.file("taken.json"), "cannot open for write: " + dir.file("taken.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string err;
        EXPECT_FALSE(cv_update_qt::saveJsonAtomically(c.path, sample(), &err));
        EXPECT_EQ(err, c.error);
        EXPECT_FALSE(cv_update_qt::saveJsonAtomically(c.path, sample(), nullptr));
    }
    EXPECT_EQ(cv_test::readFile(dir.file("plain")), "x");
}

} // namespace

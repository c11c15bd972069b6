#include "console/app/run_application.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QList>
#include <QSize>

#include <string>

namespace {

void ensureGuiApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tests_mivo_app";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);   // lives for the whole test run
}

QList<QSize> squares(std::initializer_list<int> sizes) {
    QList<QSize> out;
    for (int n : sizes) out << QSize(n, n);
    return out;
}

const std::string kIconSource = std::string(CV_SOURCE_DIR) + "/resources/icon/";

void copyIcon(const std::string& name, const cv_test::TempDir& dir) {
    ASSERT_TRUE(cv_test::writeFile(dir.file(name), cv_test::readFile(kIconSource + name)));
}

TEST(AppIconTest, BuiltInIconHasEverySize) {
    ensureGuiApp();
    EXPECT_EQ(cv_mivo::loadAppIcon().availableSizes(), squares({16, 22, 24, 32, 48, 64, 128, 256}));
}

TEST(AppIconTest, OnlyTheSizesPresentAreAddedElseTheFallback) {
    ensureGuiApp();
    {
        cv_test::TempDir dir("cvicon");
        copyIcon("mivo_teacher_32.png", dir);
        copyIcon("mivo_teacher_256.png", dir);
        copyIcon("mivo_teacher.png", dir);
        const QIcon icon = cv_mivo::loadIconSet(QString::fromStdString(dir.file("mivo_teacher")));
        EXPECT_EQ(icon.availableSizes(), squares({32, 256}));
    }
    {
        cv_test::TempDir dir("cvicon");
        copyIcon("mivo_teacher.png", dir);
        const QIcon icon = cv_mivo::loadIconSet(QString::fromStdString(dir.file("mivo_teacher")));
        EXPECT_FALSE(icon.isNull());
        EXPECT_EQ(icon.availableSizes(), squares({128}));   // the fallback image's own size
    }
}

} // namespace

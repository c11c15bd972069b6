#include "tests/console/httpsvr/test_env.h"

#include "common/cv_log.h"
#include "console/httpsvr/http_response.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace httpsvr_test {

namespace {

std::unique_ptr<cv_test::TempDir> gLogDir;

class FrameEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "cv_mivo";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("cv_mivo"));
        gLogDir = std::make_unique<cv_test::TempDir>("httpsvr_log");
        cv_common::CvLog::instance().init(gLogDir->path(), "mivo_system.log", "", 5, 5, 10, 20, 10);
        cv_httpsvr::registerHttpMessageTexts();
    }
    void TearDown() override {
        cv_common::CvLog::instance().shutdown();
        gLogDir.reset();
        app_.reset();
    }

private:
    std::unique_ptr<QCoreApplication> app_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FrameEnvironment);

} // namespace

std::string systemLog() {
    cv_common::CvLog::instance().flush();
    return cv_test::readFile(gLogDir->file("mivo_system.log"));
}

std::string httpserverLog() {
    cv_common::CvLog::instance().flush();
    return cv_test::readFile(gLogDir->file("data_httpserver.txt"));
}

} // namespace httpsvr_test

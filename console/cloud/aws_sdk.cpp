#include "console/cloud/aws_sdk.h"

#include "console/cloud/ctyun_file_log_system.h"
#include "console/cloud/s3_sdk.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"

#include <atomic>
#include <filesystem>
#include <mutex>

namespace cv_cloud {

namespace {

std::once_flag g_initOnce;
std::atomic<int> g_initialized{0};
std::mutex g_pathMutex;
std::string g_logPath;

s3::SDKOptions& options() {
    static s3::SDKOptions o;
    return o;
}

} // namespace

void AwsSdk::initOnce() {
    std::call_once(g_initOnce, [] {
        s3::SDKOptions& o = options();
        o.loggingOptions.logLevel = s3::Logging::LogLevel::Info;

        // Without a data root there is no log folder: the log system then has no file.
        const std::string appRoot = cv_common::PathCfg::instance().appRoot();
        std::string path;
        if (!appRoot.empty()) {
            const std::string folder = appRoot + "/logs/ctyun";
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);   // a failure shows when the file is opened
            path = folder + "/aws_sdk.log";
        }
        {
            std::lock_guard<std::mutex> lock(g_pathMutex);
            g_logPath = path;
        }
        o.loggingOptions.logger_create_fn = [path] {
            return std::make_shared<CtyunFileLogSystem>("FileLogger", path, s3::Logging::LogLevel::Info);
        };
        s3::InitAPI(o);
        g_initialized.store(1);
        CVLOGQT_INFO << "[AwsSdk] initialized, log:" << QString::fromStdString(path);
    });
}

void AwsSdk::shutdown() {
    int expected = 1;
    if (!g_initialized.compare_exchange_strong(expected, 0))
        return;
    s3::ShutdownAPI(options());
    CVLOGQT_INFO << "[AwsSdk] shutdown";
}

QString AwsSdk::logFilePath() {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return QString::fromStdString(g_logPath);
}

} // namespace cv_cloud

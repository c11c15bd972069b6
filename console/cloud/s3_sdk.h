// Initialisation and shutdown of our S3 client library, with its log.
//
//   s3::SDKOptions options;
//   options.loggingOptions.logLevel = s3::Logging::LogLevel::Info;
//   options.loggingOptions.logger_create_fn = [] { return std::make_shared<MyLog>(); };
//   s3::InitAPI(options);   ...   s3::ShutdownAPI(options);
//
// InitAPI creates the log system through the factory and installs it; ShutdownAPI removes and
// destroys it. Clients may be used between the two; a client used outside them writes no log.
#pragma once

#include "console/cloud/s3_log.h"

#include <functional>
#include <memory>

namespace cv_cloud {
namespace s3 {

struct SDKOptions {
    struct LoggingOptions {
        Logging::LogLevel logLevel = Logging::LogLevel::Off;
        std::function<std::shared_ptr<Logging::LogSystemInterface>()> logger_create_fn;
    } loggingOptions;
};

void InitAPI(const SDKOptions& options);
void ShutdownAPI(const SDKOptions& options);

} // namespace s3
} // namespace cv_cloud

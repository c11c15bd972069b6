#include "console/cloud/s3_sdk.h"

namespace cv_cloud {
namespace s3 {

void InitAPI(const SDKOptions& options) {
    if (options.loggingOptions.logLevel != Logging::LogLevel::Off && options.loggingOptions.logger_create_fn)
        Logging::InitializeLogging(options.loggingOptions.logger_create_fn());
}

void ShutdownAPI(const SDKOptions&) { Logging::ShutdownLogging(); }

} // namespace s3
} // namespace cv_cloud

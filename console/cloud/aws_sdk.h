// AwsSdk: the S3 client library's lifetime in the process, with its log sent to the console's
// file "aws_sdk.log" in <appRoot>/logs/ctyun (CtyunFileLogSystem, level Info).
//
// initOnce initialises the library the first time it is called (other callers wait for it and
// later calls return at once); shutdown shuts it down once per initialisation. CloudService owns
// an AwsSdkGuard, so the library lives as long as the service.
#pragma once

#include <QString>

namespace cv_cloud {

class AwsSdk {
public:
    static void initOnce();
    static void shutdown();
    // The SDK log file named at initialisation (empty before).
    static QString logFilePath();
};

class AwsSdkGuard {
public:
    AwsSdkGuard() { AwsSdk::initOnce(); }
    ~AwsSdkGuard() { AwsSdk::shutdown(); }
    AwsSdkGuard(const AwsSdkGuard&) = delete;
    AwsSdkGuard& operator=(const AwsSdkGuard&) = delete;
};

} // namespace cv_cloud

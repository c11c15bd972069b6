// CtyunFileLogSystem: the S3 client's log as a file of the console's ("aws_sdk.log" under
// <appRoot>/logs/ctyun), kept below 5 MiB by renaming a full file to a dated backup.
//
// Lines: "[LEVEL] yyyy.MM.dd hh:mm:ss.zzz <tag> <message>", each flushed at once. The size is
// read from disk on every third line only; a closed stream is reopened at such a check. Backups
// are never deleted. The mutex serialises Log, LogStream, Flush and the size check, so the
// client may log from any thread.
#pragma once

#include "console/cloud/s3_log.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace cv_cloud {

class CtyunFileLogSystem : public s3::Logging::LogSystemInterface {
public:
    static constexpr int64_t kMaxFileBytes = 5242880;   // 5 MiB
    static constexpr size_t kLogBufferBytes = 1024;     // Log() cuts messages to 1023 bytes

    CtyunFileLogSystem(const std::string& name, const std::string& path, s3::Logging::LogLevel level);
    ~CtyunFileLogSystem() override;

    s3::Logging::LogLevel GetLogLevel() const override { return level_; }
    void Log(s3::Logging::LogLevel level, const char* tag, const char* formatStr, ...) override;
    void LogStream(s3::Logging::LogLevel level, const char* tag, const std::ostringstream& messageStream) override;
    void Flush() override;

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    void write(s3::Logging::LogLevel level, const char* tag, const std::string& message);
    void rollIfNeeded();   // inside the mutex
    bool openStream();

    std::ofstream stream_;
    std::mutex mutex_;
    std::string name_;
    s3::Logging::LogLevel level_;
    std::string path_;
    int writeCount = 0;    // writes since the last size check
};

} // namespace cv_cloud

// The log of our S3 client: a process-wide log system that the client writes its own lines to.
//
// The interface follows the shape of aws-sdk-cpp's Aws::Utils::Logging::LogSystemInterface, which
// the console was written against: GetLogLevel, Log (printf style), LogStream and Flush. The SDK's
// InitAPI installs the log system its options create and ShutdownAPI removes it (s3_sdk.h).
#pragma once

#include <memory>
#include <sstream>

namespace cv_cloud {
namespace s3 {
namespace Logging {

enum class LogLevel : int { Off = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "OFF", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* logLevelName(LogLevel level);

class LogSystemInterface {
public:
    virtual ~LogSystemInterface() = default;
    // Lines of a level above this one are not written.
    virtual LogLevel GetLogLevel() const = 0;
    // A printf-style line.
    virtual void Log(LogLevel level, const char* tag, const char* formatStr, ...) = 0;
    // A line made of the stream's whole text.
    virtual void LogStream(LogLevel level, const char* tag, const std::ostringstream& messageStream) = 0;
    virtual void Flush() = 0;
};

// The installed log system, or null (before InitAPI and after ShutdownAPI).
std::shared_ptr<LogSystemInterface> GetLogSystem();
void InitializeLogging(std::shared_ptr<LogSystemInterface> logSystem);
void ShutdownLogging();

// Writes `text` at `level` through the installed log system when there is one and its level lets
// the line through.
void logStream(LogLevel level, const char* tag, const std::string& text);

} // namespace Logging
} // namespace s3
} // namespace cv_cloud

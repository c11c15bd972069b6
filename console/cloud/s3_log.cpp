#include "console/cloud/s3_log.h"

#include <mutex>

namespace cv_cloud {
namespace s3 {
namespace Logging {

namespace {

std::mutex g_mutex;
std::shared_ptr<LogSystemInterface> g_logSystem;

} // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Fatal: return "FATAL";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
    }
    return "OFF";
}

std::shared_ptr<LogSystemInterface> GetLogSystem() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_logSystem;
}

void InitializeLogging(std::shared_ptr<LogSystemInterface> logSystem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logSystem = std::move(logSystem);
}

void ShutdownLogging() {
    std::shared_ptr<LogSystemInterface> old;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        old.swap(g_logSystem);
    }
    if (old)
        old->Flush();
    // `old` is destroyed here (or when the last writer still holding it lets go).
}

void logStream(LogLevel level, const char* tag, const std::string& text) {
    const std::shared_ptr<LogSystemInterface> sink = GetLogSystem();
    if (!sink || level == LogLevel::Off || static_cast<int>(level) > static_cast<int>(sink->GetLogLevel()))
        return;
    std::ostringstream out;
    out << text;
    sink->LogStream(level, tag, out);
}

} // namespace Logging
} // namespace s3
} // namespace cv_cloud

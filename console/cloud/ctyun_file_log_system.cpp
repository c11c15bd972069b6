#include "console/cloud/ctyun_file_log_system.h"

#include "common/qt/cv_log_qt.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace cv_cloud {

using s3::Logging::LogLevel;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The local time in strftime's `format`, and the milliseconds of the moment.
std::string localTime(const char* format, int* millis = nullptr) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tmv {};
    const time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tmv);
    if (millis)
        *millis = static_cast<int>(tv.tv_usec / 1000);
    return buf;
}

int64_t sizeOnDisk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

} // namespace

CtyunFileLogSystem::CtyunFileLogSystem(const std::string& name, const std::string& path, LogLevel level)
    : name_(name), level_(level), path_(path) {
    if (!openStream())
        CVLOGQT_WARN << (QStringLiteral("Failed to open aws_sdk_log file initially: ") + q(path_));
}

CtyunFileLogSystem::~CtyunFileLogSystem() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_.is_open())
        stream_.close();
}

bool CtyunFileLogSystem::openStream() {
    stream_.clear();
    if (!path_.empty())
        stream_.open(path_, std::ios::out | std::ios::app);
    return stream_.is_open();
}

void CtyunFileLogSystem::Log(LogLevel level, const char* tag, const char* formatStr, ...) {
    if (static_cast<int>(level) > static_cast<int>(level_))
        return;
    char buf[kLogBufferBytes];
    va_list args;
    va_start(args, formatStr);
    const int n = std::vsnprintf(buf, sizeof buf, formatStr ? formatStr : "", args);
    va_end(args);
    write(level, tag, n < 0 ? std::string() : std::string(buf));
}

void CtyunFileLogSystem::LogStream(LogLevel level, const char* tag, const std::ostringstream& messageStream) {
    if (static_cast<int>(level) > static_cast<int>(level_))
        return;
    write(level, tag, messageStream.str());
}

void CtyunFileLogSystem::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.flush();
}

void CtyunFileLogSystem::write(LogLevel level, const char* tag, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    rollIfNeeded();
    int millis = 0;
    const std::string when = localTime("%Y.%m.%d %H:%M:%S", &millis);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", millis);
    stream_ << '[' << s3::Logging::logLevelName(level) << "] " << when << ms << ' ' << (tag ? tag : "") << ' '
            << message << '\n';
    stream_.flush();
}

void CtyunFileLogSystem::rollIfNeeded() {
    if (++writeCount <= 2)
        return;
    writeCount = 0;
    stream_.flush();
    const int64_t size = sizeOnDisk(path_);
    if (size <= kMaxFileBytes) {
        if (stream_.is_open())
            return;
        if (openStream())
            CVLOGQT_WARN << "[CtyunFileLogSystem] Reopened closed log stream:" << q(path_);
        else
            CVLOGQT_WARN << "[CtyunFileLogSystem] Failed to reopen log stream:" << q(path_);
        return;
    }
    stream_.close();
    const std::string backup = path_ + "_" + localTime("%Y%m%d_%H%M%S") + ".log";
    if (std::rename(path_.c_str(), backup.c_str()) == 0)
        CVLOGQT_INFO << "[CtyunFileLogSystem] Roll log file to backup:" << q(backup);
    else
        CVLOGQT_WARN << "[CtyunFileLogSystem] Failed to roll log file:" << q(path_) << "->" << q(backup);
    if (!openStream())
        CVLOGQT_WARN << "[CtyunFileLogSystem] Failed to recreate log file:" << q(path_);
}

} // namespace cv_cloud

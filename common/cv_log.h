// CvLog: the one logging facade of both programs.
//
// Lines are built with CvLogStream (or CvLogQtStream in common/qt/) and handed over once, when the
// builder goes out of scope. Ordinary lines go to one size-rotated system log, lines that carry a
// type tag to one size-rotated data log per type. Before init() and after shutdown() every line
// goes to standard error, and critical lines are also appended to
// $TMPDIR/cv_crash_<pid>.log (/tmp when TMPDIR is unset).
//
//   CVLOG_INFO << "[Comp] started port=" << port;          // "[Comp] started port= 8080 "
//   CVLOG_DATA("httpserver") << "[Http] listening";         // -> <data>/data_httpserver.txt
//
// Every streamed item is followed by one space, so a finished line ends with a space.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cv_common {

class CvLog {
public:
    // Levels as the builders number them. A builder with a non-empty tag makes a DATA line.
    enum Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Critical = 4 };

    static CvLog& instance();

    // logDir: folder of the system log (created with its parents; falls back to ./logs, then
    // $TMPDIR/cv_logs, then the current folder). fileName: e.g. "mivo_system.log".
    // dataDir: folder of the data logs; empty means logDir. sysMaxMb x 1 MiB per system-log file,
    // sysMaxFiles files; dataMaxMb x 1 MiB per data-log file, dataMaxFiles files of each type.
    // maxDataTypes: lines of further types are dropped silently. The agent passes 5, 5, 10, 20,
    // 10; the console 10, 6, 50, 30, 10 (eight hours of a 1,000-student lab). Returns false when
    // an integer is < 1 or no file could be opened. Call at start-up before other threads log,
    // and shutdown() at exit.
    bool init(const std::string& logDir, const std::string& fileName, const std::string& dataDir,
              int sysMaxMb, int sysMaxFiles, int dataMaxMb, int dataMaxFiles, int maxDataTypes);
    void shutdown();
    bool isInitialized() const;

    // The folders chosen by the last init() (empty before).
    std::string logDir() const;
    std::string dataDir() const;

    void debug(const std::string& text);
    void info(const std::string& text);
    void warn(const std::string& text);
    void error(const std::string& text);
    void critical(const std::string& text);
    // A line for the data log of `type` (empty type: "default").
    void data(const std::string& text, const std::string& type);

    // Routes by level 0..4 (other levels write nothing).
    void write(int level, const std::string& text);

    // Runs `job` (which logs) later on the log's own thread, jobs in the order given, so that the
    // caller never waits for a write. At most 8192 jobs wait; further ones are dropped and counted
    // in one warning once the queue has room again. Before init() (and after shutdown()) the job
    // runs at once. flush() and shutdown() first run every job given before them. False when the
    // job was dropped (the queue full, or the log shutting down).
    bool defer(std::function<void()> job);

    // Runs the deferred jobs given so far, then flushes the system log and every data log.
    void flush();

    // The lowest level (0..4) the system log keeps until the next init(); init() starts at Debug.
    // Other values are ignored. Data lines and lines before init() are not filtered.
    void setLevel(int level);

    struct State;

    CvLog(const CvLog&) = delete;
    CvLog& operator=(const CvLog&) = delete;

private:
    CvLog();
    ~CvLog();
    State* state_ = nullptr;
};

// Builds one line; its destructor hands it to the logger. Empty text writes nothing.
class CvLogStream {
public:
    CvLogStream(CvLog* logger, int level, const std::string& tag = std::string());
    CvLogStream(CvLog& logger, int level, const std::string& tag = std::string())
        : CvLogStream(&logger, level, tag) {}
    ~CvLogStream();

    CvLogStream(const CvLogStream&) = delete;
    CvLogStream& operator=(const CvLogStream&) = delete;

    CvLogStream& operator<<(const std::string& s) { text_.append(s); text_.push_back(' '); return *this; }
    CvLogStream& operator<<(std::string_view s) { text_.append(s.data(), s.size()); text_.push_back(' '); return *this; }
    CvLogStream& operator<<(const char* s);
    CvLogStream& operator<<(char c) { text_.push_back(c); text_.push_back(' '); return *this; }
    CvLogStream& operator<<(bool b) { text_.append(b ? "true " : "false "); return *this; }
    CvLogStream& operator<<(int v) { return appendSigned(v); }
    CvLogStream& operator<<(long v) { return appendSigned(v); }
    CvLogStream& operator<<(long long v) { return appendSigned(v); }
    CvLogStream& operator<<(unsigned int v) { return appendUnsigned(v); }
    CvLogStream& operator<<(unsigned long v) { return appendUnsigned(v); }
    CvLogStream& operator<<(unsigned long long v) { return appendUnsigned(v); }
    CvLogStream& operator<<(double v);   // printf "%g"

    const std::string& text() const { return text_; }

private:
    CvLogStream& appendSigned(long long v);
    CvLogStream& appendUnsigned(unsigned long long v);

    CvLog* logger_;
    int level_;
    bool isData_;
    std::string tag_;
    std::string text_;
};

} // namespace cv_common

// Convenience builders on CvLog::instance().
#define CVLOG_DEBUG    ::cv_common::CvLogStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Debug)
#define CVLOG_INFO     ::cv_common::CvLogStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Info)
#define CVLOG_WARN     ::cv_common::CvLogStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Warn)
#define CVLOG_ERROR    ::cv_common::CvLogStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Error)
#define CVLOG_CRITICAL ::cv_common::CvLogStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Critical)
#define CVLOG_DATA(type) ::cv_common::CvLogStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Info, (type))

#include "common/cv_log.h"

#include "common/cv_file.h"

#include <spdlog/details/registry.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace cv_common {

namespace {

const char* const kSysPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] %v";
const char* const kDataPattern = "[%Y-%m-%d %H:%M:%S.%e] [%t] %v";
constexpr size_t kMaxDeferredJobs = 8192;
// The log's thread looks for jobs this often, and is woken at once when this many wait (or by
// flush()): a caller does not pay for waking it.
constexpr auto kDeferredPollInterval = std::chrono::milliseconds(10);
constexpr size_t kDeferredWakeAt = 1024;

std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return t;
    return "/tmp";
}

std::string currentFolder() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) return buf;
    return std::string();
}

// The folder itself when it exists or can be made, else ./logs, else $TMPDIR/cv_logs, else the
// current folder.
std::string chooseFolder(const std::string& wanted) {
    if (!wanted.empty() && (CvFile::isDir(wanted) || CvFile::mkdirs(wanted))) return wanted;
    std::string cwd = currentFolder();
    if (!cwd.empty()) {
        std::string p = cwd + "/logs";
        if (CvFile::mkdirs(p)) return p;
    }
    std::string t = tempFolder() + "/cv_logs";
    if (CvFile::mkdirs(t)) return t;
    std::fprintf(stderr, "[CvLog] WARN: all log dir attempts failed, falling back to %s\n", cwd.c_str());
    return cwd;
}

void toStderr(const char* label, const std::string& text) {
    std::string line;
    line.reserve(text.size() + 16);
    line.push_back('[');
    line.append(label);
    line.append("] ");
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void appendCrashLine(const std::string& text) {
    std::string path = tempFolder() + "/cv_crash_" + std::to_string(::getpid()) + ".log";
    FILE* f = CvFile::openFile(path, "ab");
    if (!f) return;
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    ::localtime_r(&now, &tmv);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tmv);
    std::string line = std::string("[") + ts + "] [CRITICAL] (uninitialized) " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

void dropRegistered(const std::string& name) {
    try {
        spdlog::drop(name);
    } catch (...) {
    }
}

} // namespace

struct CvLog::State {
    std::shared_ptr<spdlog::logger> sys;
    std::mutex dataMu;
    std::map<std::string, std::shared_ptr<spdlog::logger>> data;
    std::string logDir;
    std::string dataDir;
    int maxDataTypes = 10;
    size_t dataFileBytes = 10485760;
    size_t dataFiles = 20;
    bool initialized = false;

    // The deferred jobs and the thread that runs them (started at the first one).
    std::mutex jobsMu;
    std::condition_variable jobsCv;
    std::condition_variable jobsDone;
    std::deque<std::function<void()>> jobs;
    std::thread worker;
    std::thread::id workerId;
    bool stopping = false;
    bool idle = false;      // the thread waits for jobs
    uint64_t given = 0;     // jobs queued so far
    uint64_t finished = 0;  // jobs run or dropped so far
    uint64_t dropped = 0;   // dropped since the last warning

    void runJobs(CvLog* log) {
        std::unique_lock<std::mutex> lock(jobsMu);
        for (;;) {
            idle = true;
            while (!stopping && jobs.empty()) jobsCv.wait_for(lock, kDeferredPollInterval);
            idle = false;
            if (jobs.empty()) return;   // stopping, nothing left
            // The whole queue at once: the callers contend for the lock only to append.
            std::deque<std::function<void()>> batch;
            batch.swap(jobs);
            const uint64_t lost = dropped;
            dropped = 0;
            lock.unlock();
            if (lost > 0) log->warn("[CvLog] " + std::to_string(lost) + " deferred log lines dropped (queue full)");
            for (std::function<void()>& job : batch) {
                try {
                    job();
                } catch (...) {
                }
            }
            lock.lock();
            finished += batch.size();
            jobsDone.notify_all();
        }
    }

    // Waits until every job given before the call has run (not on the worker itself).
    void drainJobs() {
        std::unique_lock<std::mutex> lock(jobsMu);
        if (!worker.joinable() || std::this_thread::get_id() == workerId) return;
        const uint64_t target = given;
        jobsCv.notify_one();
        jobsDone.wait(lock, [&] { return finished >= target; });
    }

    void stopJobs() {
        {
            std::lock_guard<std::mutex> lock(jobsMu);
            if (!worker.joinable() || std::this_thread::get_id() == workerId) return;
            stopping = true;
        }
        jobsCv.notify_all();
        worker.join();
    }

    // Under dataMu.
    void createDataLogger(const std::string& type) {
        if (data.count(type)) return;
        try {
            std::string path = dataDir + "/data_" + type + ".txt";
            size_t cut = path.find_last_of("/\\");
            if (cut != std::string::npos && cut > 0) {
                std::string folder = path.substr(0, cut);
                if (!CvFile::isDir(folder)) CvFile::mkdirs(folder);
            }
            auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                CvFile::toWide(path), dataFileBytes, dataFiles, false);
            const std::string name = "data_" + type;
            dropRegistered(name);
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            logger->set_pattern(kDataPattern);
            logger->set_level(spdlog::level::info);
            logger->flush_on(spdlog::level::info);
            spdlog::register_logger(logger);
            data[type] = logger;
        } catch (...) {
            std::fprintf(stderr, "[CvLog] ERROR: failed to create data logger for type '%s'\n", type.c_str());
        }
    }
};

CvLog& CvLog::instance() {
    static CvLog inst;
    return inst;
}

CvLog::CvLog() {
    // The library's registry must outlive this object, whose destructor still talks to it.
    spdlog::details::registry::instance();
}

CvLog::~CvLog() { shutdown(); }

bool CvLog::init(const std::string& logDir, const std::string& fileName, const std::string& dataDir,
                 int sysMaxMb, int sysMaxFiles, int dataMaxMb, int dataMaxFiles, int maxDataTypes) {
    if (sysMaxMb < 1 || sysMaxFiles < 1 || dataMaxMb < 1 || dataMaxFiles < 1 || maxDataTypes < 1) {
        std::fprintf(stderr, "[CvLog] ERROR: init() called with illegal param values (all must be >= 1)\n");
        return false;
    }
    if (state_ && state_->initialized) shutdown();
    if (!state_) state_ = new State();
    State* st = state_;

    st->logDir = chooseFolder(logDir);
    st->dataDir = dataDir.empty() ? st->logDir : chooseFolder(dataDir);
    st->maxDataTypes = maxDataTypes;
    st->dataFileBytes = static_cast<size_t>(dataMaxMb) * 1048576u;
    st->dataFiles = static_cast<size_t>(dataMaxFiles);
    if (st->logDir.empty()) return false;

    std::shared_ptr<spdlog::logger> logger;
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            CvFile::toWide(st->logDir + "/" + fileName),
            static_cast<size_t>(sysMaxMb) * 1048576u, static_cast<size_t>(sysMaxFiles), false);
        logger = std::make_shared<spdlog::logger>("sys", sink);
    } catch (const spdlog::spdlog_ex&) {
        try {
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
                CvFile::toWide(st->logDir + "/system_fallback.log"), false);
            logger = std::make_shared<spdlog::logger>("sys_fb", sink);
        } catch (...) {
            delete state_;
            state_ = nullptr;
            return false;
        }
    }
    logger->set_pattern(kSysPattern);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::info);
    dropRegistered(logger->name());
    try {
        spdlog::register_logger(logger);
    } catch (...) {
    }
    st->sys = logger;
    st->initialized = true;
    info("=== Log system init ===");
    return true;
}

void CvLog::shutdown() {
    State* st = state_;
    if (!st) return;
    st->stopJobs();   // runs what is queued, while the files are still open
    st->initialized = false;
    if (st->sys) st->sys->flush();
    {
        std::lock_guard<std::mutex> lock(st->dataMu);
        for (auto& kv : st->data) {
            kv.second->flush();
            dropRegistered(kv.second->name());
        }
        st->data.clear();
    }
    dropRegistered("sys");
    dropRegistered("sys_fb");
    st->sys.reset();
    state_ = nullptr;
    delete st;
}

bool CvLog::isInitialized() const { return state_ && state_->initialized; }

std::string CvLog::logDir() const { return state_ ? state_->logDir : std::string(); }
std::string CvLog::dataDir() const { return state_ ? state_->dataDir : std::string(); }

void CvLog::write(int level, const std::string& text) {
    static const spdlog::level::level_enum kLevels[] = {
        spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err,
        spdlog::level::critical};
    static const char* const kLabels[] = {"DEBUG", "INFO", "WARN", "ERROR", "CRITICAL"};
    if (level < 0 || level > 4) return;
    State* st = state_;
    if (st && st->initialized) {
        st->sys->log(kLevels[level], spdlog::string_view_t(text.data(), text.size()));
        return;
    }
    toStderr(kLabels[level], text);
    if (level == Critical) appendCrashLine(text);
}

void CvLog::setLevel(int level) {
    static const spdlog::level::level_enum kLevels[] = {
        spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err,
        spdlog::level::critical};
    if (level < 0 || level > 4) return;
    State* st = state_;
    if (st && st->initialized && st->sys) st->sys->set_level(kLevels[level]);
}

void CvLog::debug(const std::string& text) { write(Debug, text); }
void CvLog::info(const std::string& text) { write(Info, text); }
void CvLog::warn(const std::string& text) { write(Warn, text); }
void CvLog::error(const std::string& text) { write(Error, text); }
void CvLog::critical(const std::string& text) { write(Critical, text); }

void CvLog::data(const std::string& text, const std::string& type) {
    State* st = state_;
    if (!st || !st->initialized) {
        toStderr("DATA", text);
        return;
    }
    static const std::string kDefault = "default";
    const std::string& key = type.empty() ? kDefault : type;
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard<std::mutex> lock(st->dataMu);
        auto it = st->data.find(key);
        if (it == st->data.end()) {
            if (static_cast<int>(st->data.size()) >= st->maxDataTypes) return;
            st->createDataLogger(key);
            it = st->data.find(key);
            if (it == st->data.end()) return;
        }
        logger = it->second;
    }
    logger->log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
}

bool CvLog::defer(std::function<void()> job) {
    State* st = state_;
    if (!job) return true;
    if (!st || !st->initialized) {
        job();
        return true;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(st->jobsMu);
        if (st->stopping) return false;
        if (st->jobs.size() >= kMaxDeferredJobs) {
            ++st->dropped;
            return false;
        }
        if (!st->worker.joinable()) {
            st->worker = std::thread([st, this] { st->runJobs(this); });
            st->workerId = st->worker.get_id();
        }
        st->jobs.push_back(std::move(job));
        ++st->given;
        wake = st->idle && st->jobs.size() >= kDeferredWakeAt;
    }
    if (wake) st->jobsCv.notify_one();
    return true;
}

void CvLog::flush() {
    State* st = state_;
    if (!st || !st->initialized) {
        std::fflush(stderr);
        return;
    }
    st->drainJobs();
    st->sys->flush();
    std::lock_guard<std::mutex> lock(st->dataMu);
    for (auto& kv : st->data) kv.second->flush();
}

// ---- CvLogStream ----

CvLogStream::CvLogStream(CvLog* logger, int level, const std::string& tag)
    : logger_(logger), level_(level), isData_(!tag.empty()), tag_(tag) {
    text_.reserve(128);
}

CvLogStream::~CvLogStream() {
    if (!logger_ || text_.empty()) return;
    if (isData_) logger_->data(text_, tag_);
    else logger_->write(level_, text_);
}

CvLogStream& CvLogStream::operator<<(const char* s) {
    if (s) text_.append(s);
    text_.push_back(' ');
    return *this;
}

CvLogStream& CvLogStream::operator<<(double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%g", v);
    if (n > 0) text_.append(buf, static_cast<size_t>(n));
    text_.push_back(' ');
    return *this;
}

CvLogStream& CvLogStream::appendSigned(long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text_.append(buf, r.ptr);
    text_.push_back(' ');
    return *this;
}

CvLogStream& CvLogStream::appendUnsigned(unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text_.append(buf, r.ptr);
    text_.push_back(' ');
    return *this;
}

} // namespace cv_common

#include "common/qt/tray_promote.h"

#include "common/cv_log.h"
#include "common/qt/ini_registry_store.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv_common_qt {

namespace {

constexpr int kExePathChars = 4096;       // buffer for the running executable's path
constexpr int kSubkeyNameChars = 512;     // buffer for one subkey name, terminator included
constexpr int kExecutablePathBytes = 8192;// buffer for one ExecutablePath value (UTF-16, terminated)
constexpr size_t kListTextLimit = 800;    // the verbose list of other paths stops growing here

constexpr int kFastCycles = 20;
constexpr int kFastWaitMs = 500;
constexpr int kSlowCycles = 30;
constexpr int kSlowWaitMs = 2000;

std::string u8(const QString& s) { return s.toStdString(); }

QString runningExecutablePath() {
    std::vector<char> buf(kExePathChars);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || n >= static_cast<ssize_t>(buf.size())) return QString();   // failed or filled the buffer
    return QString::fromUtf8(buf.data(), static_cast<int>(n));
}

} // namespace

struct TrayPromote::State {
    Hooks hooks;
    std::mutex mu;                 // held for the whole of one attempt; guards `exiting`
    std::condition_variable wake;  // ends the default waits once exit has begun
    bool exiting = false;
    std::once_flag once;
    bool quitHooked = false;

    int attempt(const QString& exePath, bool verbose);
    // Waits `ms`; false once exit has begun.
    bool pause(int ms);
    // One attempt unless exit has begun (then -1).
    int guardedAttempt(const QString& exePath, bool verbose);
    void exit();
};

int TrayPromote::State::attempt(const QString& exePath, bool verbose) {
    IRegistryStore& reg = *hooks.registry;
    const QString root = QString::fromLatin1(kRootKey);

    QStringList names;
    if (!reg.subkeyNames(root, &names)) {
        if (verbose)
            CVLOG_INFO << "[TrayPromote] NotifyIconSettings 根键不存在（本机从未注册过图标，或 Win10 / Win11 21H2）";
        return NotFound;
    }
    // The enumeration ends at a name that does not fit its buffer, as it does on Windows.
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i).size() >= kSubkeyNameChars) {
            names = names.mid(0, i);
            break;
        }
    }

    bool matched = false;
    bool written = false;
    std::string listText;
    for (const QString& name : names) {
        const QString subkey = root + QLatin1Char('\\') + name;

        QString exeValue;
        const bool readable = reg.readString(subkey, QStringLiteral("ExecutablePath"), &exeValue) &&
                              (exeValue.size() + 1) * 2 <= kExecutablePathBytes;
        if (!readable || exeValue.isEmpty()) {
            if (verbose) listText += "<无 ExecutablePath>; ";
            continue;
        }
        if (QString::compare(exeValue, exePath, Qt::CaseInsensitive) != 0) {
            if (verbose && listText.size() < kListTextLimit) listText += u8(exeValue) + "; ";
            continue;
        }

        matched = true;
        quint32 promoted = 0;
        const bool hadValue = reg.readDword(subkey, QStringLiteral("IsPromoted"), &promoted);
        if (hadValue && promoted == 1) {
            if (verbose) CVLOG_INFO << "[TrayPromote] 本进程子键已是 IsPromoted=1，无需写入";
            continue;
        }
        if (!reg.writeDword(subkey, QStringLiteral("IsPromoted"), 1)) {
            CVLOG_WARN << "[TrayPromote] 写入 IsPromoted 失败（无权限或注册表布局不同）";
            return WriteFailed;
        }
        written = true;
        CVLOG_INFO << "[TrayPromote] 子键 " << u8(name) << " IsPromoted: "
                   << (hadValue ? "0（曾被隐藏）" : "缺失（从未配置）") << " → 1";
    }

    if (matched) {
        if (written) CVLOG_INFO << "[TrayPromote] 托盘图标已设为默认显示（Windows 11 NotifyIconSettings/IsPromoted=1）";
        return Found;
    }
    if (verbose) {
        CVLOG_INFO << "[TrayPromote] 子键数=" << static_cast<int>(names.size()) << "，无一匹配本进程 exe："
                   << u8(exePath);
        if (!listText.empty()) CVLOG_INFO << "[TrayPromote] 现存 ExecutablePath：" << listText;
    }
    return NotFound;
}

bool TrayPromote::State::pause(int ms) {
    if (hooks.sleep) {
        hooks.sleep(ms);
    } else {
        std::unique_lock<std::mutex> lock(mu);
        wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return exiting; });
    }
    std::lock_guard<std::mutex> lock(mu);
    return !exiting;
}

int TrayPromote::State::guardedAttempt(const QString& exePath, bool verbose) {
    std::lock_guard<std::mutex> lock(mu);
    if (exiting) return -1;
    return attempt(exePath, verbose);
}

void TrayPromote::State::exit() {
    {
        std::lock_guard<std::mutex> lock(mu);   // waits for an attempt in progress
        exiting = true;
    }
    wake.notify_all();
}

namespace {

void runSchedule(const std::shared_ptr<TrayPromote::State>& state, const QString& exePath);

} // namespace

TrayPromote::TrayPromote(Hooks hooks) : state_(std::make_shared<State>()) {
    if (!hooks.registry)
        hooks.registry = std::make_shared<IniRegistryStore>(IniRegistryStore::currentUserFilePath());
    if (!hooks.executablePath) hooks.executablePath = runningExecutablePath;
    if (!hooks.spawn)
        hooks.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    state_->hooks = std::move(hooks);
}

TrayPromote::~TrayPromote() {
    state_->exit();
}

TrayPromote& TrayPromote::process() {
    static TrayPromote* instance = [] {
        // The logger is created first, so it is destroyed only after the exit handler has run.
        cv_common::CvLog::instance();
        auto* p = new TrayPromote();   // never deleted: a detached thread may still hold it
        std::atexit([] { TrayPromote::process().beginExit(); });
        return p;
    }();
    return *instance;
}

void TrayPromote::start() {
    const std::shared_ptr<State> state = state_;
    std::call_once(state->once, [state] {
        const QString exePath = state->hooks.executablePath();
        if (exePath.isEmpty()) {
            CVLOG_WARN << "[TrayPromote] 取不到本进程可执行文件路径，跳过";
            return;
        }
        if (QCoreApplication* app = QCoreApplication::instance(); app && !state->quitHooked) {
            state->quitHooked = true;
            const std::weak_ptr<State> weak = state;
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [weak] {
                if (const auto s = weak.lock()) s->exit();
            });
        }
        if (state->guardedAttempt(exePath, true) != NotFound) return;
        state->hooks.spawn([state, exePath] { runSchedule(state, exePath); });
    });
}

int TrayPromote::tryPromote(const QString& exePath, bool verbose) {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->attempt(exePath, verbose);
}

void TrayPromote::threadProc(QString exePath) {
    runSchedule(state_, exePath);
}

void TrayPromote::beginExit() {
    state_->exit();
}

bool TrayPromote::exitBegun() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->exiting;
}

namespace {

void runSchedule(const std::shared_ptr<TrayPromote::State>& state, const QString& exePath) {
    for (int i = 0; i < kFastCycles; ++i) {
        if (!state->pause(kFastWaitMs)) return;
        if (state->guardedAttempt(exePath, false) != TrayPromote::NotFound) return;
    }
    for (int i = 1; i <= kSlowCycles; ++i) {
        if (!state->pause(kSlowWaitMs)) return;
        if (state->guardedAttempt(exePath, i == kSlowCycles) != TrayPromote::NotFound) return;
    }
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->exiting) return;
    CVLOG_INFO << "[TrayPromote] 约 70s 内未匹配到本进程的 NotifyIconSettings 子键，放弃（Windows 10 / Win11 21H2 "
                  "无此注册表布局，或图标尚未注册成功）";
}

} // namespace

} // namespace cv_common_qt

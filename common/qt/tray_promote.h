// TrayPromote: makes the program's notification-area icon visible on the taskbar by default.
//
// Windows 11 keeps one subkey per tray icon under the current user's
// "Control Panel\NotifyIconSettings", holding the owner's "ExecutablePath" and a DWORD
// "IsPromoted" (1 = shown on the taskbar, else hidden in the overflow). A new icon gets its subkey
// some time after it was first shown, so after one attempt on the caller's thread a detached
// thread keeps trying for about 70 s: 20 tries 500 ms apart, then 30 tries 2 s apart. Every
// subkey whose ExecutablePath equals the running executable's path (ignoring letter case) gets
// IsPromoted = 1; nothing is ever set back. Without that registry layout it only logs that nothing
// was found.
//
//   cv_common_qt::TrayPromote::process().start();   // once the icon is set up, before it is shown
//
// Once the application quits (aboutToQuit) or the process exits, the background thread makes no
// further attempt, and so writes neither the store nor the log.
#pragma once

#include "common/qt/registry_store.h"

#include <QString>

#include <functional>
#include <memory>

namespace cv_common_qt {

class TrayPromote {
public:
    enum Result : int {
        Found = 0,         // the program's subkey was found (and promoted, or already promoted)
        NotFound = 1,      // no subkey of this program (yet), or no NotifyIconSettings key
        WriteFailed = 2    // found, but IsPromoted could not be written
    };

    // Everything the promotion reaches outside itself; an empty member takes the default.
    struct Hooks {
        std::shared_ptr<IRegistryStore> registry;         // the current user's IniRegistryStore
        std::function<QString()> executablePath;          // the running executable (/proc/self/exe)
        std::function<void(int ms)> sleep;                // a wait that ends early once exit has begun
        std::function<void(std::function<void()>)> spawn; // runs the body on a detached std::thread
    };

    static constexpr const char* kRootKey = "Control Panel\\NotifyIconSettings";

    explicit TrayPromote(Hooks hooks = Hooks());
    // Begins the exit (see beginExit); a background thread still running ends by itself.
    ~TrayPromote();
    TrayPromote(const TrayPromote&) = delete;
    TrayPromote& operator=(const TrayPromote&) = delete;

    // The process-wide instance with the default hooks; its exit also begins when the process
    // exits.
    static TrayPromote& process();

    // Runs once per instance: a call made while the first is still in it waits for it, later
    // calls return at once. Gets the executable path, makes one attempt and, when nothing was
    // found, starts the background retries; it does not wait for them. A failure to start the
    // thread is thrown (std::system_error) to the caller.
    void start();

    // One attempt against the registry for `exePath`; `verbose` writes the informational lines.
    int tryPromote(const QString& exePath, bool verbose);

    // The retry schedule that start() runs on its background thread; returns when a try gives
    // something other than NotFound, after the last try, or once exit has begun.
    void threadProc(QString exePath);

    // From now on no attempt is made; an attempt in progress is waited for. Called at the
    // application's aboutToQuit and, for process(), at process exit.
    void beginExit();
    bool exitBegun() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace cv_common_qt

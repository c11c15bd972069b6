// SingleInstance: at most one agent per user session. The first process listens on the local
// socket "corvelware." + key in this user's socket folder (common/platform/local_socket_dir.h);
// a later process finds the name taken, writes "ACTIVATE" into it and ends, and the first one
// runs its activation callback (the already-running notice).
//
//   SingleInstance guard(profile.singleInstanceKey);
//   switch (guard.acquire()) { case SingleInstance::Acquired: ... }
//   guard.setActivationCallback([] { ... });   // runs on the listener thread
//   guard.stop();                              // also done by the destructor
//
// Wire protocol: one message per connection; the client writes the eight bytes "ACTIVATE" and
// closes; the listener reads once (at most 63 bytes) and counts a connection whose data contains
// "ACTIVATE" anywhere. Nothing is written back. A socket file left behind by a crashed owner is
// taken over under the socket name lock. This is the agent's own guard: it has neither the
// console's text protocol nor its cross-program exclusion.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cv_agent {

class SingleInstance {
public:
    enum AcquireResult : int {
        Acquired = 0,        // this process owns the name; the listener runs
        AlreadyRunning = 1,  // another process owns it and has been sent "ACTIVATE"
        Failed = 2           // the guard could not be set up; the process must not run
    };

    explicit SingleInstance(const std::string& key);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Binds the name, or hands over to its owner. A name that stays busy (its owner accepts no
    // connection) is tried three times 500 ms apart, then Failed: two instances never run.
    AcquireResult acquire();

    // Replaces the callback (may be empty). An activation that arrives while none is set is read
    // and dropped. The callback runs on the listener thread, never under the guard's lock.
    void setActivationCallback(std::function<void()> callback);

    // Stops the listener, closes and removes the socket, after which another process can acquire
    // the name. Only the first call does anything; called from the callback itself it only asks
    // the listener to end (the thread cannot join itself) and a later call finishes the work.
    void stop();

    // "corvelware." + key.
    std::string pipeName() const;
    // The socket path once acquire() has worked it out (empty before).
    std::string socketPath() const;

    // A busy name (its owner's queue is full) is waited for this long after each of the attempts,
    // about 1.5 s in all before Failed.
    static constexpr int kBusyWaitMs = 500;
    static constexpr int kBusyAttempts = 3;
    // A connected client that sends nothing is dropped after this long.
    static constexpr int kClientSilenceMs = 1000;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace cv_agent

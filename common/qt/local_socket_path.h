// Where the local sockets of the single-instance lock live, and a short exclusive lock that
// serialises taking over a socket name.
//
// On Windows a local-socket name is a named pipe that vanishes with its process. On Linux it is
// a socket file: it lives in $XDG_RUNTIME_DIR when that is a folder, else in a per-user folder
// "cv_instance-<uid>" of the temporary folder ($TMPDIR, else /tmp), created with user-only access.
// A socket file outlives a crashed owner, so whoever removes a stale one holds the name lock
// while it removes the file and listens again. The folder and the lock are the plain
// common/platform/local_socket_dir.h; these are its Qt faces.
#pragma once

#include <QString>

namespace cv_common_qt {

// The full socket path for `name` (a plain file name). Creates the per-user folder when needed
// and refuses one that is not a real folder owned by this user. False with an error text.
bool localSocketPath(const QString& name, QString* path, QString* error);

// An exclusive advisory lock on "<socket path>.lock", held until destruction. Blocks until it
// is granted; isLocked() tells whether that worked.
class LocalSocketNameLock {
public:
    explicit LocalSocketNameLock(const QString& socketPath);
    ~LocalSocketNameLock();
    LocalSocketNameLock(const LocalSocketNameLock&) = delete;
    LocalSocketNameLock& operator=(const LocalSocketNameLock&) = delete;

    bool isLocked() const;

private:
    struct Impl;
    Impl* impl_;
};

// Restricts an existing socket file to its owner (read and write).
void restrictSocketToOwner(const QString& socketPath);

} // namespace cv_common_qt

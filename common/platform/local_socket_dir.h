// Where this user's local sockets live (the programs' single-instance names), and a short
// exclusive lock that serialises taking over a socket name.
//
// A socket file lives in $XDG_RUNTIME_DIR when that is a folder, else in a per-user folder
// "cv_instance-<uid>" of the temporary folder ($TMPDIR, else /tmp), created with user-only access
// and refused when it is not a real folder owned by this user. A socket file outlives a crashed
// owner, so whoever removes a stale one holds the name lock while it removes the file and listens
// again. Only the place and the lock are shared; each program speaks its own protocol.
#pragma once

#include <string>

namespace cv_common {
namespace platform {

// The full socket path for `name` (a plain file name). Creates the per-user folder when needed.
// False with an error text.
bool localSocketPath(const std::string& name, std::string* path, std::string* error);

// This user's runtime folder as the uid alone decides it, whatever the environment says (so that
// processes of one user with different XDG_RUNTIME_DIR or TMPDIR meet there): /run/user/<uid>
// when it is a folder of this user without access for others, else the private folder
// "cv_instance-<uid>" of /tmp (made when missing, refused when it is not a folder of this user).
// False with an error text.
bool userRuntimeFolder(std::string* folder, std::string* error);

// An exclusive advisory lock on "<socket path>.lock" (created 0600, never through a symbolic
// link), held until destruction. Blocks until it is granted; isLocked() tells whether that worked.
class SocketNameLock {
public:
    explicit SocketNameLock(const std::string& socketPath);
    ~SocketNameLock();
    SocketNameLock(const SocketNameLock&) = delete;
    SocketNameLock& operator=(const SocketNameLock&) = delete;

    bool isLocked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Restricts an existing socket file to its owner (read and write).
void restrictSocketToOwner(const std::string& socketPath);

} // namespace platform
} // namespace cv_common

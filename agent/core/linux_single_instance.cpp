#include "agent/core/single_instance.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/platform/local_socket_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace cv_agent {

namespace {

constexpr char kActivate[] = "ACTIVATE";
constexpr size_t kActivateLen = sizeof(kActivate) - 1;
constexpr int kListenBacklog = 8;
constexpr size_t kReadLimit = 63;

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// What became of one attempt to reach the owner of the name.
enum class Contact { Sent, Busy, Stale, Failed };

// Connects without blocking and writes "ACTIVATE". Busy: the owner's queue is full; Stale: a
// socket file without a listener (or no file any more).
Contact contactOnce(const std::string& path, int* err) {
    *err = 0;
    sockaddr_un addr {};
    if (!fillAddress(path, &addr)) {
        *err = ENAMETOOLONG;
        return Contact::Failed;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = errno;
        return Contact::Failed;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *err = errno;
        closeFd(fd);
        if (*err == EAGAIN || *err == EWOULDBLOCK) return Contact::Busy;
        if (*err == ECONNREFUSED || *err == ENOENT) return Contact::Stale;
        return Contact::Failed;
    }
    // Reaching the owner is what counts; a failed write is ignored.
    ssize_t w;
    do {
        w = ::send(fd, kActivate, kActivateLen, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    closeFd(fd);
    return Contact::Sent;
}

// Up to kBusyAttempts tries while the owner is busy, waiting after each busy answer.
Contact contactOwner(const std::string& path, int* err) {
    Contact c = Contact::Failed;
    for (int attempt = 0; attempt < SingleInstance::kBusyAttempts; ++attempt) {
        c = contactOnce(path, err);
        if (c != Contact::Busy) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(SingleInstance::kBusyWaitMs));
    }
    return c;
}

} // namespace

struct SingleInstance::State {
    std::string key;
    std::string path;
    std::mutex callbackMu;
    std::function<void()> callback;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    std::thread listener;
    std::atomic<std::thread::id> listenerId{std::thread::id()};
    int listenFd = -1;
    int wakeRead = -1;    // the listener's stop signal
    int wakeWrite = -1;
    ino_t inode = 0;      // of the socket file we bound, so we never remove a successor's
    dev_t device = 0;

    bool bindAndListen(int* err);
    void listen();
    void handleClient(int fd);
    void closeAll();
};

bool SingleInstance::State::bindAndListen(int* err) {
    *err = 0;
    sockaddr_un addr {};
    if (!fillAddress(path, &addr)) {
        *err = ENAMETOOLONG;
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *err = errno;
        closeFd(fd);
        return false;
    }
    cv_common::platform::restrictSocketToOwner(path);
    if (::listen(fd, kListenBacklog) != 0) {
        *err = errno;
        ::unlink(path.c_str());
        closeFd(fd);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        inode = st.st_ino;
        device = st.st_dev;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *err = errno;
        ::unlink(path.c_str());
        closeFd(fd);
        return false;
    }
    listenFd = fd;
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    return true;
}

void SingleInstance::State::listen() {
    while (!stopping.load()) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            CVLOG_ERROR << "[SingleInstance] listener poll failed: " << cv_common::CvFile::errorDetail(errno);
            return;
        }
        if (stopping.load() || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLNVAL)) return;
            continue;
        }
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            CVLOG_ERROR << "[SingleInstance] accept failed: " << cv_common::CvFile::errorDetail(errno);
            return;
        }
        handleClient(client);
    }
}

void SingleInstance::State::handleClient(int fd) {
    // Wait for the client's data, but never longer than kClientSilenceMs, and not at all once
    // stop() has been asked for.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int n;
    do {
        n = ::poll(fds, 2, kClientSilenceMs);
    } while (n < 0 && errno == EINTR);
    bool activate = false;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) && !(fds[1].revents & POLLIN)) {
        char buf[kReadLimit + 1];
        ssize_t got;
        do {
            got = ::recv(fd, buf, kReadLimit, 0);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            buf[got] = '\0';
            activate = std::string(buf, static_cast<size_t>(got)).find(kActivate) != std::string::npos;
        }
    }
    ::close(fd);
    if (!activate) return;
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(callbackMu);
        cb = callback;
    }
    if (cb) cb();
}

void SingleInstance::State::closeAll() {
    if (listenFd >= 0) {
        // Remove our socket file under the name lock, and only when it is still ours: a newcomer
        // that took over a stale name holds the same lock while it binds.
        cv_common::platform::SocketNameLock nameLock(path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode && st.st_dev == device)
            ::unlink(path.c_str());
        closeFd(listenFd);
    }
    closeFd(wakeRead);
    closeFd(wakeWrite);
}

SingleInstance::SingleInstance(const std::string& key) : state_(std::make_unique<State>()) { state_->key = key; }

SingleInstance::~SingleInstance() { stop(); }

std::string SingleInstance::pipeName() const { return "corvelware." + state_->key; }

std::string SingleInstance::socketPath() const { return state_->path; }

void SingleInstance::setActivationCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(state_->callbackMu);
    state_->callback = std::move(callback);
}

SingleInstance::AcquireResult SingleInstance::acquire() {
    State& s = *state_;
    if (s.listenFd >= 0) return Acquired;
    std::string error;
    if (!cv_common::platform::localSocketPath(pipeName(), &s.path, &error)) {
        CVLOG_ERROR << "[SingleInstance] no socket folder: " << error;
        return Failed;
    }

    auto started = [&]() {
        s.stopping.store(false);
        s.stopped.store(false);
        s.listener = std::thread([&s] {
            s.listenerId.store(std::this_thread::get_id());
            s.listen();
        });
        CVLOG_INFO << "[SingleInstance] acquired: " << s.key;
        return Acquired;
    };
    auto handedOver = [&]() {
        CVLOG_INFO << "[SingleInstance] another instance running; ACTIVATE sent";
        return AlreadyRunning;
    };
    auto refused = [&](int err) {
        CVLOG_ERROR << "[SingleInstance] pipe exists but connect failed; refusing to start (never allow two instances)"
                    << cv_common::CvFile::errorDetail(err);
        return Failed;
    };

    int err = 0;
    if (s.bindAndListen(&err)) return started();
    if (err != EADDRINUSE) {
        CVLOG_ERROR << "[SingleInstance] cannot listen on " << s.path << ": " << cv_common::CvFile::errorDetail(err);
        return Failed;
    }

    Contact c = contactOwner(s.path, &err);
    if (c == Contact::Sent) return handedOver();
    if (c != Contact::Stale) return refused(err);

    // Nobody listens behind the name: the file was left by an owner that ended without removing
    // it. Whoever holds the name lock looks once more, removes the file and binds; a second
    // newcomer waiting for the lock then finds the new owner.
    cv_common::platform::SocketNameLock nameLock(s.path);
    if (!nameLock.isLocked()) {
        CVLOG_ERROR << "[SingleInstance] cannot take the name lock for " << s.path;
        return Failed;
    }
    c = contactOwner(s.path, &err);
    if (c == Contact::Sent) return handedOver();
    if (c != Contact::Stale) return refused(err);
    struct stat st {};
    if (::lstat(s.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            CVLOG_ERROR << "[SingleInstance] not a socket, left alone: " << s.path;
            return Failed;
        }
        if (::unlink(s.path.c_str()) != 0 && errno != ENOENT) {
            CVLOG_ERROR << "[SingleInstance] cannot remove stale socket " << s.path << ": "
                        << cv_common::CvFile::errorDetail(errno);
            return Failed;
        }
        CVLOG_WARN << "[SingleInstance] removed stale socket left by an ended instance: " << s.path;
    }
    if (s.bindAndListen(&err)) return started();
    CVLOG_ERROR << "[SingleInstance] cannot listen on " << s.path << ": " << cv_common::CvFile::errorDetail(err);
    return Failed;
}

void SingleInstance::stop() {
    State& s = *state_;
    if (s.listenFd < 0 && !s.listener.joinable()) return;
    if (std::this_thread::get_id() == s.listenerId.load()) {
        // Joining ourselves would deadlock: only ask the loop to end.
        s.stopping.store(true);
        if (s.wakeWrite >= 0) {
            const char b = 1;
            (void)!::write(s.wakeWrite, &b, 1);
        }
        CVLOG_WARN << "[SingleInstance] stop() on the listener thread refused: "
                   << cv_common::CvFile::errorDetail(EDEADLK);
        return;
    }
    if (s.stopped.exchange(true)) return;
    s.stopping.store(true);
    if (s.wakeWrite >= 0) {
        const char b = 1;
        (void)!::write(s.wakeWrite, &b, 1);
    }
    if (s.listener.joinable()) s.listener.join();
    s.listenerId.store(std::thread::id());
    s.closeAll();
}

} // namespace cv_agent

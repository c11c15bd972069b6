#include "op/session/file_list_cache.h"

#include "op/session/op_fs.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace cv_op {

namespace {

// A role folder: its entries coming, going, written, touched or renamed, and the folder itself
// changing its rights, going or moving.
constexpr uint32_t kRoleMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF;
// The run folder and its parent: a role folder (or the run folder) coming, going or renamed, and
// the folder itself changing its rights, going or moving.
constexpr uint32_t kParentMask =
    IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

const char* const kRoles[] = {"material", "resource", "stddoc", "answer", "upload"};

} // namespace

FileListCache::~FileListCache() {
    const int fd = fd_.load();
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<const FileListCache::Kept> FileListCache::kept() const {
    std::shared_lock<std::shared_mutex> g(keptLock_);
    return kept_;
}

void FileListCache::keep(std::shared_ptr<const Kept> value) {
    std::unique_lock<std::shared_mutex> g(keptLock_);
    kept_.swap(value);   // the old listing goes after the lock is released
}

nlohmann::json FileListCache::list(const std::string& workRoot, const std::string& sid, const std::string& runId) {
    // No change queued since the kept listing was made: it is still what the folders hold. The
    // slow path forgets the listing before it drains the queue, so a poll that finds the queue
    // empty finds either no listing or one made after the drain.
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) {
        int queued = -1;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) {
            const std::shared_ptr<const Kept> k = kept();
            if (k && k->workRoot == workRoot && k->sid == sid && k->runId == runId) return k->files;
        }
    }

    std::lock_guard<std::mutex> g(lock_);
    keep(nullptr);
    if (fd_.load() < 0 && !initTried_) {
        initTried_ = true;
        fd_.store(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), std::memory_order_release);
    }
    const int watchFd = fd_.load();
    bool watched = false;
    if (watchFd >= 0) {
        const std::string runDir = fs::join3(workRoot, sid, runId);
        if (runDir != watchedDir_) {
            for (int wd : watches_) ::inotify_rm_watch(watchFd, wd);
            watches_.clear();
            watchedDir_ = runDir;
        }
        alignas(struct inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(watchFd, buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        // Watched before the folders are read, so a change after the reading is queued. Adding a
        // watch again for the same folder keeps its one watch.
        // A role folder that is not there yet is fine: its coming is queued by the run folder's
        // watch. Any other failure (the watch limit) leaves a folder unwatched.
        auto watch = [&](const std::string& path, uint32_t mask) {
            const int wd = ::inotify_add_watch(watchFd, path.c_str(), mask);
            if (wd < 0) return false;
            bool known = false;
            for (int w : watches_) known = known || w == wd;
            if (!known) watches_.push_back(wd);
            return true;
        };
        watched = watch(fs::join(workRoot, sid), kParentMask);
        watched = watch(runDir, kParentMask) && watched;
        for (const char* role : kRoles) {
            if (!watch(roleDir(workRoot, sid, runId, role), kRoleMask) && errno != ENOENT) watched = false;
        }
    }
    bool reusable = true;
    nlohmann::json files = listSessionFiles(workRoot, sid, runId, &reusable);
    if (watched && reusable) {
        auto k = std::make_shared<Kept>();
        k->workRoot = workRoot;
        k->sid = sid;
        k->runId = runId;
        k->files = files;
        keep(std::move(k));
    }
    return files;
}

} // namespace cv_op

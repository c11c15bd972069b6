// The file listing a session's status reports, kept between polls while its folders are unchanged.
// The folders (the run folder, its parent and the five role folders) are watched with inotify; a
// poll that finds no change queued answers from the kept listing, any queued change (or a queue
// overflow) lists the folders again. A listing that holds a symbolic link or a file with more than
// one link (a change through the other name or the link's target reports nothing here), a run
// folder that cannot be watched, or no inotify at all: every poll lists the folders.
//
// Safe from any number of threads; the lock guards the slow path, the kept listing has its own.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace cv_op {

class FileListCache {
public:
    FileListCache() = default;
    ~FileListCache();
    FileListCache(const FileListCache&) = delete;
    FileListCache& operator=(const FileListCache&) = delete;

    // listSessionFiles(workRoot, sid, runId), as the folders are now.
    nlohmann::json list(const std::string& workRoot, const std::string& sid, const std::string& runId);

private:
    struct Kept {
        std::string workRoot, sid, runId;
        nlohmann::json files;
    };
    std::shared_ptr<const Kept> kept() const;
    void keep(std::shared_ptr<const Kept> value);

    std::mutex lock_;                 // the slow path: draining, watching, listing
    std::atomic<int> fd_{-1};         // set once under lock_, closed by the destructor
    bool initTried_ = false;          // under lock_
    std::string watchedDir_;          // under lock_: the run folder the watches are for
    std::vector<int> watches_;        // under lock_
    mutable std::shared_mutex keptLock_;   // polls only read the pointer: they do not queue on each other
    std::shared_ptr<const Kept> kept_; // under keptLock_; null when no listing may be reused
};

} // namespace cv_op

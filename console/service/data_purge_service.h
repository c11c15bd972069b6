// DataPurgeService: the purge of stored service data. `purging` is set while a purge-mode
// maintenance reset runs; create and activate refuse meanwhile and the upload workers skip
// their pass.
#pragma once

#include <QString>

#include <atomic>

namespace cv_mivo {

class DataPurgeService {
public:
    static DataPurgeService& instance();

    // Read without a lock from any thread.
    bool purging() const { return purging_.load(); }
    // Test-and-set at the start of a purge-mode maintenance reset: false when one runs already.
    // The call that got true clears the flag with endPurging when it returns, on every path.
    bool beginPurging() { return !purging_.exchange(true); }
    void endPurging() { purging_.store(false); }

    // The start-up purge of services stored in an older data layout; 0 when nothing was purged.
    int autoPurgeAtStartup(QString* errorText);

    DataPurgeService(const DataPurgeService&) = delete;
    DataPurgeService& operator=(const DataPurgeService&) = delete;

private:
    DataPurgeService() = default;
    std::atomic<bool> purging_{false};
};

} // namespace cv_mivo

// SvrTimeService: the console's clock for everything the platform or the cloud storage judges by
// time (object-key folders and file-name stamps, upload policies, reports, statistics).
//
// It learns the platform's time through ServerApiClient::getServerTime and then runs on the local
// clock from that baseline; until the first successful sync it is the local clock. A failed sync
// never moves the time: the previous baseline (or the local clock) stays in use. Callers decide
// when to sync (the login, an upload whose baseline is old); nothing syncs at start-up.
//
// One process-wide instance; every read and write of the baseline holds the mutex, the network
// request runs without it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace cv_mivo {

class SvrTimeService {
public:
    using LocalClock = std::function<int64_t()>;   // seconds since the epoch (UTC)

    static SvrTimeService& instance();

    // True when the platform's time was read; its lines go to the "server_api" data log.
    bool sync(int timeoutMs);
    int64_t nowSecs() const;
    int64_t baseLocalSecs() const;   // 0 before the first sync
    bool isSynced() const;

    // Tests: replace the local clock (empty: the system clock) and go back to unsynced.
    void setLocalClock(LocalClock clock);
    void reset();

    SvrTimeService() = default;
    SvrTimeService(const SvrTimeService&) = delete;
    SvrTimeService& operator=(const SvrTimeService&) = delete;

private:
    int64_t localNow() const;

    mutable std::mutex mu_;
    int64_t serverSecs_ = 0;
    int64_t baseLocalSecs_ = 0;
    bool synced_ = false;
    LocalClock clock_;
};

} // namespace cv_mivo

// AgentReleaseService: the console's local cache of signed student-agent releases, one slot per
// channel and platform, which the release routes serve to the agents of the lab and the refresh
// fills from the release buckets.
//
// On disk, below cacheRoot() = PathCfg::updateDir() + "/" + appId:
//   <channel>/<platform>/current                    the version key of the current version
//   <channel>/<platform>/versions/<version>_<build>/ manifest.json, manifest.json.sig, the files
//   <channel>/<platform>/.staging_<ms>_<pid>/        a refresh in progress
// An older layout kept a slot in <channel>/<os>/<arch>; the first lookup moves it.
//
// A slot is only served after its manifest's signature verified and the manifest names this app,
// platform and channel; every load from disk checks again. The index keeps loaded slots in
// memory; configure() loads the configured platforms' slots at once so that the status and the
// export see the cache on disk from the start.
//
//   auto& svc = cv_agent_release::AgentReleaseService::instance();
//   svc.configure(config.agentReleaseConfig());
//   QByteArray manifest;
//   if (svc.manifestBytes("win-x86", &manifest)) ...
//   RefreshResult r = svc.refresh();   // blocks; one at a time, a second caller gets Busy
//
// Every member is thread-safe: one mutex guards the configuration, index and failures; the
// refresh holds it only for short sections and downloads without it.
#pragma once

#include "common/manifest_signature.h"
#include "console/app/config/agent_release_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace cv_agent_release {

struct AgentReleaseSlot {
    QString channel;
    QString osArch;
    QString version;
    QString build;
    QString versionKey;          // version + "_" + build: the name of the version folder
    QByteArray manifestBytes;    // exactly as published
    QByteArray signatureBytes;
    QStringList files;           // the manifest's files[] paths, in order: the download whitelist
    int64_t refreshedAt = 0;     // seconds since the epoch
    bool valid = false;
};

struct SlotSummary {
    QString osArch;
    QString version;
    QString build;
};

enum class ExportError : int32_t {
    None = 0,
    NoCache = 1,
    EntryMissing = 2,
    SourceMissing = 3,
    DestUnavailable = 4,
    CopyFailed = 5,
};

struct ExportResult {
    bool ok = false;
    QString message;
    ExportError error = ExportError::None;
    QString osArch;
    QString version;
    QString build;
    QString fileName;
    QString targetPath;
    int64_t size = 0;   // bytes copied
};

enum class RefreshKind : int32_t {
    Updated = 0,
    UpToDate = 1,
    Rejected = 2,
    Failed = 3,
    Busy = 4,
};

struct RefreshResult {
    RefreshKind kind = RefreshKind::Failed;
    QString message;
    QString version;
    QString build;
};

// Release order: the versions (lenient grammar) first; equal versions by the builds as signed
// 64-bit numbers when both parse, else as texts. Negative, 0 or positive.
int compareRelease(const QString& versionA, const QString& buildA, const QString& versionB, const QString& buildB);

class AgentReleaseService {
public:
    struct FetchResult {
        bool ok = false;      // no transport error and an HTTP status of 200 to 299
        int32_t status = 0;   // 0: no reply
        QByteArray body;
        QString error;        // the failed call's text; empty on success
    };
    using FetchHook = std::function<FetchResult(const QString& url)>;
    using VerifyHook = std::function<cv_common::SigError(const QByteArray& manifest, const QByteArray& signature)>;

    // The process-wide service, created on first use.
    static AgentReleaseService& instance();

    AgentReleaseService();
    AgentReleaseService(const AgentReleaseService&) = delete;
    AgentReleaseService& operator=(const AgentReleaseService&) = delete;

    // One GET through the console's HTTP facade, 30000 ms, no retry.
    static FetchResult defaultFetch(const QString& url);
    // verifyManifestSignature over the two byte arrays.
    static cv_common::SigError defaultVerify(const QByteArray& manifest, const QByteArray& signature);

    // Takes the settings, then loads the slots of the configured platforms in the effective
    // channel from disk (a slot that fails its checks stays absent).
    void configure(const AgentReleaseConfig& config);
    AgentReleaseConfig config() const;
    QString effectiveChannel() const;   // the configured channel, "stable" when empty

    void setFetchHook(FetchHook hook);    // an empty hook makes every refresh fail
    void setVerifyHook(VerifyHook hook);  // an empty hook makes every slot absent

    QString cacheRoot() const;
    static QString slotDir(const QString& root, const QString& channel, const QString& osArch);

    bool manifestBytes(const QString& platform, QByteArray* out);
    bool signatureBytes(const QString& platform, QByteArray* out);
    bool isWhitelisted(const QString& platform, const QString& fileName);
    // The cached file's path when the name is one of the slot's files; empty otherwise.
    QString filePath(const QString& platform, const QString& fileName);

    // The valid slots of the index (no disk access), ascending by platform.
    std::vector<SlotSummary> cachedSlots() const;
    // {"enabled", "channel", "platforms", "failures": [{"os-arch","error"}], "slots": [...]}.
    QJsonObject statusJson() const;

    // Copies the slot's entry file into `destinationDir` (created when missing) through a save
    // file; an existing file of that name is replaced. The cache is never changed.
    ExportResult exportSlot(const QString& destinationDir, const QString& platform);

    // Mirrors the newest signed release of every configured platform (see the .cpp). Blocks.
    RefreshResult refresh();
    bool refreshRunning() const { return busy_.load(); }

    // Asks a running refresh to end at its next platform or file (it then fails with "refresh
    // stopped"); any thread. Quit uses it before waiting for the start-up refresh.
    void requestStop() { stopRequested_.store(true); }
    bool stopRequested() const { return stopRequested_.load(); }

    // Back to the state before configure(): default settings and hooks, empty index and
    // failures, no stop request. Tests only.
    void reset();

private:
    RefreshResult refreshPlatform(const QString& channel, const QStringList& bases, const QString& platform,
                                  const FetchHook& fetch, const VerifyHook& verify, const QString& root,
                                  const QString& appId);
    // Caller holds mu_.
    bool findSlot(const QString& channel, const QString& osArch, AgentReleaseSlot* out);
    bool loadSlot(const QString& channel, const QString& osArch, AgentReleaseSlot* out);
    QString cacheRootLocked() const;
    QString effectiveChannelLocked() const;

    mutable std::mutex mu_;
    AgentReleaseConfig config_;
    QStringList platforms_;   // config_.platformList(), taken once per configure()
    FetchHook fetch_;
    VerifyHook verify_;
    std::unordered_map<std::string, AgentReleaseSlot> index_;   // "<channel>/<platform>"
    std::map<QString, QString> failures_;                        // platform -> last failure
    std::map<std::string, QString> refusals_;                    // slot key -> last logged refusal
    std::atomic<bool> busy_{false};
    std::atomic<bool> stopRequested_{false};
};

} // namespace cv_agent_release

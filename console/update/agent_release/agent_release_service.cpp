#include "console/update/agent_release/agent_release_service.h"

#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/http.h"
#include "common/update/manifest.h"
#include "common/update/update_paths.h"
#include "common/version_number.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>

#include <algorithm>
#include <charconv>
#include <set>

namespace cv_agent_release {

namespace {

constexpr int kFetchTimeoutMs = 30000;
constexpr qint64 kCopyChunk = 65536;

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

QString withoutTrailingSlashes(QString s) {
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

std::string slotKey(const QString& channel, const QString& osArch) { return utf8(channel + QLatin1Char('/') + osArch); }

bool parseSigned64(const QString& text, int64_t* out) {
    const std::string s = utf8(text);
    if (s.empty()) return false;
    int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    *out = v;
    return true;
}

bool isDirectory(const QString& path) { return QFileInfo(path).isDir(); }

// Removes a staging folder; a left-over is logged and stays.
void removeStaging(const QString& staging) {
    std::string failed;
    if (!cv_common::CvFile::removeAll(utf8(staging), &failed))
        CVLOGQT_WARN << "AgentReleaseService: cannot remove staging dir:" << staging << qs(failed);
}

QStringList filePaths(const cv_update::ReleaseManifest& m) {
    QStringList files;
    for (const cv_update::ReleaseFile& f : m.files) files.append(qs(f.path));
    return files;
}

QString maskedUrl(const QString& url) { return cv_common_qt::maskUrlSecrets(url); }

} // namespace

int compareRelease(const QString& versionA, const QString& buildA, const QString& versionB, const QString& buildB) {
    const int byVersion = cv_common::compareVersions(utf8(versionA), utf8(versionB));
    if (byVersion != 0) return byVersion;
    int64_t a = 0;
    int64_t b = 0;
    if (parseSigned64(buildA, &a) && parseSigned64(buildB, &b)) return a < b ? -1 : (a > b ? 1 : 0);
    const int byText = QString::compare(buildA, buildB, Qt::CaseSensitive);
    return byText < 0 ? -1 : (byText > 0 ? 1 : 0);
}

AgentReleaseService& AgentReleaseService::instance() {
    static AgentReleaseService service;
    return service;
}

AgentReleaseService::AgentReleaseService() : fetch_(&AgentReleaseService::defaultFetch), verify_(&AgentReleaseService::defaultVerify) {
    platforms_ = config_.platformList();
}

AgentReleaseService::FetchResult AgentReleaseService::defaultFetch(const QString& url) {
    using cv_common_qt::Http;
    const Http::Response r = Http::Call::get(url).timeout(kFetchTimeoutMs).noRetry().execute();
    FetchResult out;
    out.status = r.httpStatus;
    out.ok = r.errorType == Http::NoError && r.httpStatus >= 200 && r.httpStatus <= 299;
    out.body = r.body;
    if (!out.ok) {
        out.error = r.message.isEmpty() && r.errorType != Http::NoError ? Http::errorTypeName(r.errorType) : r.message;
    }
    return out;
}

cv_common::SigError AgentReleaseService::defaultVerify(const QByteArray& manifest, const QByteArray& signature) {
    return cv_common::verifyManifestSignature(reinterpret_cast<const uint8_t*>(manifest.constData()),
                                              static_cast<size_t>(manifest.size()),
                                              reinterpret_cast<const uint8_t*>(signature.constData()),
                                              static_cast<size_t>(signature.size()));
}

void AgentReleaseService::configure(const AgentReleaseConfig& config) {
    if (config.appId.trimmed().isEmpty())
        CVLOGQT_ERROR << "[agent_release] configure() with empty appId — cache root and remote keys would collide across apps";
    std::lock_guard<std::mutex> lock(mu_);
    config_ = config;
    platforms_ = config_.platformList();
    // The cache already on disk is visible from the start (status, export, routes).
    const QString channel = effectiveChannelLocked();
    for (const QString& platform : platforms_) {
        AgentReleaseSlot slot;
        (void)findSlot(channel, platform, &slot);
    }
}

AgentReleaseConfig AgentReleaseService::config() const {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
}

QString AgentReleaseService::effectiveChannel() const {
    std::lock_guard<std::mutex> lock(mu_);
    return effectiveChannelLocked();
}

QString AgentReleaseService::effectiveChannelLocked() const {
    return config_.channel.isEmpty() ? QStringLiteral("stable") : config_.channel;
}

void AgentReleaseService::setFetchHook(FetchHook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    fetch_ = std::move(hook);
}

void AgentReleaseService::setVerifyHook(VerifyHook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    verify_ = std::move(hook);
}

void AgentReleaseService::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = AgentReleaseConfig();
    platforms_ = config_.platformList();
    fetch_ = &AgentReleaseService::defaultFetch;
    verify_ = &AgentReleaseService::defaultVerify;
    index_.clear();
    failures_.clear();
    refusals_.clear();
    stopRequested_.store(false);
}

QString AgentReleaseService::cacheRoot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cacheRootLocked();
}

QString AgentReleaseService::cacheRootLocked() const {
    return qs(cv_common::PathCfg::instance().updateDir()) + QLatin1Char('/') + config_.appId;
}

QString AgentReleaseService::slotDir(const QString& root, const QString& channel, const QString& osArch) {
    return withoutTrailingSlashes(root) + QLatin1Char('/') + channel + QLatin1Char('/') + osArch;
}

bool AgentReleaseService::findSlot(const QString& channel, const QString& osArch, AgentReleaseSlot* out) {
    // Only the five tokens name a slot: nothing else reaches the disk.
    if (!isAgentPlatformToken(osArch)) return false;
    const std::string key = slotKey(channel, osArch);
    const auto it = index_.find(key);
    if (it != index_.end() && it->second.valid) {
        if (out) *out = it->second;
        return true;
    }

    const QString root = cacheRootLocked();
    const QString dir = slotDir(root, channel, osArch);
    const int dash = osArch.indexOf(QLatin1Char('-'));
    if (!QFileInfo::exists(dir) && dash > 0 && dash + 1 < osArch.size()) {
        const QString legacy = withoutTrailingSlashes(root) + QLatin1Char('/') + channel + QLatin1Char('/') +
                               osArch.left(dash) + QLatin1Char('/') + osArch.mid(dash + 1);
        if (isDirectory(legacy)) {
            if (QDir().rename(legacy, dir))
                CVLOGQT_INFO << "AgentReleaseService: migrated legacy slot layout" << legacy << "->" << dir;
            else
                CVLOGQT_WARN << "AgentReleaseService: legacy slot migration failed, will re-download" << legacy << "->"
                             << dir;
        }
    }

    AgentReleaseSlot slot;
    if (!loadSlot(channel, osArch, &slot)) return false;
    index_[key] = slot;
    if (out) *out = slot;
    return true;
}

bool AgentReleaseService::loadSlot(const QString& channel, const QString& osArch, AgentReleaseSlot* out) {
    if (!verify_) return false;
    const QString dir = slotDir(cacheRootLocked(), channel, osArch);
    std::string pointer;
    if (!cv_common::CvFile::readFile(utf8(dir + QStringLiteral("/current")), pointer)) return false;
    const QString versionKey = QString::fromUtf8(pointer.data(), static_cast<int>(pointer.size())).trimmed();
    if (versionKey.isEmpty() || versionKey.contains(QLatin1Char('/')) || versionKey.contains(QLatin1Char('\\')) ||
        versionKey.contains(QLatin1String("..")))
        return false;

    const QString versionDir = dir + QStringLiteral("/versions/") + versionKey;
    const std::string manifestPath = utf8(versionDir + QStringLiteral("/manifest.json"));
    std::string manifest;
    std::string signature;
    if (!cv_common::CvFile::readFile(manifestPath, manifest) ||
        !cv_common::CvFile::readFile(manifestPath + ".sig", signature))
        return false;

    // A slot whose bytes changed on disk is refused; each distinct reason is logged once per
    // slot, so that agents asking again and again do not flood the log.
    const std::string key = slotKey(channel, osArch);
    const auto refuse = [&](const QString& reason) {
        const QString logged = versionKey + QLatin1Char(' ') + reason;
        if (refusals_[key] == logged) return false;
        refusals_[key] = logged;
        CVLOGQT_WARN << "AgentReleaseService: cached slot refused:" << dir << "version=" << versionKey << reason;
        return false;
    };

    const QByteArray manifestBytes = QByteArray::fromStdString(manifest);
    const QByteArray signatureBytes = QByteArray::fromStdString(signature);
    if (verify_(manifestBytes, signatureBytes) != cv_common::SigError::Ok)
        return refuse(QStringLiteral("signature does not verify"));
    cv_update::ReleaseManifest m;
    std::string error;
    if (cv_update::parseManifest(manifest, m, &error) != cv_update::ManifestError::Ok)
        return refuse(QStringLiteral("manifest rejected: ") + qs(error));
    if (m.app != utf8(config_.appId) || m.osArch != utf8(osArch) || m.channel != utf8(channel))
        return refuse(QStringLiteral("manifest names app/os-arch/channel ") + qs(m.app) + QLatin1Char('/') +
                      qs(m.osArch) + QLatin1Char('/') + qs(m.channel));
    refusals_.erase(key);

    AgentReleaseSlot slot;
    slot.channel = channel;
    slot.osArch = osArch;
    slot.version = qs(m.version);
    slot.build = qs(m.buildText);
    slot.versionKey = versionKey;
    slot.manifestBytes = manifestBytes;
    slot.signatureBytes = signatureBytes;
    slot.files = filePaths(m);
    slot.refreshedAt = cv_common::CvFile::mtime(manifestPath);
    slot.valid = true;
    *out = slot;
    return true;
}

bool AgentReleaseService::manifestBytes(const QString& platform, QByteArray* out) {
    std::lock_guard<std::mutex> lock(mu_);
    AgentReleaseSlot slot;
    if (!findSlot(effectiveChannelLocked(), platform, &slot)) return false;
    if (out) *out = slot.manifestBytes;
    return true;
}

bool AgentReleaseService::signatureBytes(const QString& platform, QByteArray* out) {
    std::lock_guard<std::mutex> lock(mu_);
    AgentReleaseSlot slot;
    if (!findSlot(effectiveChannelLocked(), platform, &slot)) return false;
    if (out) *out = slot.signatureBytes;
    return true;
}

bool AgentReleaseService::isWhitelisted(const QString& platform, const QString& fileName) {
    if (fileName.isEmpty()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    AgentReleaseSlot slot;
    if (!findSlot(effectiveChannelLocked(), platform, &slot)) return false;
    return slot.files.contains(fileName, Qt::CaseSensitive);
}

QString AgentReleaseService::filePath(const QString& platform, const QString& fileName) {
    if (fileName.isEmpty()) return QString();
    std::lock_guard<std::mutex> lock(mu_);
    AgentReleaseSlot slot;
    if (!findSlot(effectiveChannelLocked(), platform, &slot)) return QString();
    if (!slot.files.contains(fileName, Qt::CaseSensitive)) return QString();
    return slotDir(cacheRootLocked(), slot.channel, slot.osArch) + QStringLiteral("/versions/") + slot.versionKey +
           QLatin1Char('/') + fileName;
}

std::vector<SlotSummary> AgentReleaseService::cachedSlots() const {
    std::vector<SlotSummary> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& entry : index_) {
            if (!entry.second.valid) continue;
            out.push_back({entry.second.osArch, entry.second.version, entry.second.build});
        }
    }
    std::sort(out.begin(), out.end(), [](const SlotSummary& a, const SlotSummary& b) {
        return QString::compare(a.osArch, b.osArch, Qt::CaseSensitive) < 0;
    });
    return out;
}

QJsonObject AgentReleaseService::statusJson() const {
    std::lock_guard<std::mutex> lock(mu_);
    QJsonObject status;
    status.insert(QStringLiteral("enabled"), config_.releaseEnabled);
    status.insert(QStringLiteral("channel"), effectiveChannelLocked());
    status.insert(QStringLiteral("platforms"), QJsonArray::fromStringList(platforms_));
    QJsonArray failures;
    for (const auto& f : failures_)
        failures.append(QJsonObject{{QStringLiteral("os-arch"), f.first}, {QStringLiteral("error"), f.second}});
    status.insert(QStringLiteral("failures"), failures);
    QJsonArray slotList;
    for (const auto& entry : index_) {
        const AgentReleaseSlot& s = entry.second;
        if (!s.valid) continue;
        slotList.append(QJsonObject{{QStringLiteral("os-arch"), s.osArch},
                                 {QStringLiteral("version"), s.version},
                                 {QStringLiteral("build"), s.build},
                                 {QStringLiteral("fileCount"), s.files.size()},
                                 {QStringLiteral("refreshedAt"), static_cast<double>(s.refreshedAt)}});
    }
    status.insert(QStringLiteral("slots"), slotList);
    return status;
}

ExportResult AgentReleaseService::exportSlot(const QString& destinationDir, const QString& platform) {
    ExportResult r;
    r.osArch = platform;
    const auto fail = [&r](ExportError kind, const QString& message) {
        r.ok = false;
        r.error = kind;
        r.message = message;
        return r;
    };

    QString source;
    {
        std::lock_guard<std::mutex> lock(mu_);
        AgentReleaseSlot slot;
        if (!findSlot(effectiveChannelLocked(), platform, &slot))
            return fail(ExportError::NoCache, QStringLiteral("no cached agent release for %1").arg(platform));
        cv_update::ReleaseManifest m;
        std::string error;
        if (cv_update::parseManifest(slot.manifestBytes.toStdString(), m, &error) != cv_update::ManifestError::Ok)
            return fail(ExportError::EntryMissing, QStringLiteral("cached manifest unparseable: %1").arg(qs(error)));
        const QString entry = qs(m.entry);
        if (entry.isEmpty() || !slot.files.contains(entry, Qt::CaseSensitive))
            return fail(ExportError::EntryMissing, QStringLiteral("manifest entry missing or not whitelisted"));
        r.osArch = slot.osArch;
        r.version = slot.version;
        r.build = slot.build;
        r.fileName = entry;
        source = slotDir(cacheRootLocked(), slot.channel, slot.osArch) + QStringLiteral("/versions/") +
                 slot.versionKey + QLatin1Char('/') + entry;
    }

    if (destinationDir.isEmpty()) return fail(ExportError::DestUnavailable, QStringLiteral("destination directory unavailable"));
    if (!QDir().mkpath(destinationDir))
        return fail(ExportError::DestUnavailable, QStringLiteral("cannot create destination directory: %1").arg(destinationDir));

    QFile in(source);
    if (!in.exists()) return fail(ExportError::SourceMissing, QStringLiteral("cached entry file missing: %1").arg(source));
    if (!in.open(QIODevice::ReadOnly))
        return fail(ExportError::SourceMissing, QStringLiteral("cannot read cached entry file: %1").arg(source));

    const QString target = QDir(destinationDir).filePath(r.fileName);
    // The copy goes to a temporary file beside the target that replaces it by rename on commit.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(ExportError::DestUnavailable, QStringLiteral("cannot open destination for writing: %1").arg(target));
    QByteArray chunk;
    int64_t copied = 0;
    for (;;) {
        chunk = in.read(kCopyChunk);
        if (chunk.isEmpty()) {
            if (in.error() != QFileDevice::NoError || !in.atEnd()) {
                out.cancelWriting();
                return fail(ExportError::CopyFailed, QStringLiteral("read failed: %1").arg(source));
            }
            break;
        }
        if (out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            return fail(ExportError::CopyFailed, QStringLiteral("write failed: %1").arg(target));
        }
        copied += chunk.size();
    }
    if (!out.commit()) return fail(ExportError::CopyFailed, QStringLiteral("commit failed: %1").arg(target));
    r.ok = true;
    r.error = ExportError::None;
    r.size = copied;
    r.targetPath = target;
    return r;
}

RefreshResult AgentReleaseService::refresh() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true))
        return {RefreshKind::Busy, QStringLiteral("refresh already in progress"), QString(), QString()};
    struct BusyClear {
        std::atomic<bool>& flag;
        ~BusyClear() { flag.store(false); }
    } clearBusy{busy_};

    FetchHook fetch;
    VerifyHook verify;
    QString root;
    QString channel;
    QStringList bases;
    QStringList platforms;
    QString appId;
    {
        std::lock_guard<std::mutex> lock(mu_);
        fetch = fetch_;
        verify = verify_;
        root = withoutTrailingSlashes(cacheRootLocked());
        channel = effectiveChannelLocked();
        bases = config_.updateBases;
        platforms = platforms_;
        appId = config_.appId;
        failures_.clear();
    }

    const auto fail = [](const QString& message) {
        CVLOGQT_WARN << "AgentReleaseService::refresh failed:" << message;
        return RefreshResult{RefreshKind::Failed, message, QString(), QString()};
    };
    if (!fetch) return fail(QStringLiteral("no fetch function configured"));
    if (!verify) return fail(QStringLiteral("no verify function configured"));
    if (bases.isEmpty()) return fail(QStringLiteral("no update_base configured"));
    if (platforms.isEmpty()) return fail(QStringLiteral("no platform configured"));

    bool updated = false;
    bool upToDate = false;
    bool rejected = false;
    bool haveVersion = false;
    QString version;
    QString build;
    QStringList failureList;
    for (const QString& platform : platforms) {
        RefreshResult r;
        if (stopRequested_.load())
            r = {RefreshKind::Failed, QStringLiteral("refresh stopped"), QString(), QString()};
        else
            r = refreshPlatform(channel, bases, platform, fetch, verify, root, appId);
        switch (r.kind) {
        case RefreshKind::Updated: updated = true; break;
        case RefreshKind::UpToDate: upToDate = true; break;
        case RefreshKind::Rejected: rejected = true; break;
        default: {
            failureList.append(platform + QStringLiteral(": ") + r.message);
            std::lock_guard<std::mutex> lock(mu_);
            failures_[platform] = r.message;
            continue;
        }
        }
        if (!haveVersion) {
            haveVersion = true;
            version = r.version;
            build = r.build;
        }
    }

    if (updated) {
        const QString message = failureList.isEmpty()
                                    ? QStringLiteral("updated")
                                    : QStringLiteral("updated (partial failures: ") + failureList.join(QStringLiteral("; ")) +
                                          QLatin1Char(')');
        return {RefreshKind::Updated, message, version, build};
    }
    if (!failureList.isEmpty()) {
        const QString message = failureList.join(QStringLiteral("; "));
        CVLOGQT_WARN << "AgentReleaseService::refresh: all platforms failed:" << message;
        return {RefreshKind::Failed, message, QString(), QString()};
    }
    if (upToDate) return {RefreshKind::UpToDate, QStringLiteral("already up to date"), version, build};
    if (rejected) return {RefreshKind::Rejected, QStringLiteral("downgrade rejected"), version, build};
    return {RefreshKind::Failed, QStringLiteral("no platform refreshed"), QString(), QString()};
}

RefreshResult AgentReleaseService::refreshPlatform(const QString& channel, const QStringList& bases,
                                                   const QString& platform, const FetchHook& fetch,
                                                   const VerifyHook& verify, const QString& root, const QString& appId) {
    const auto fail = [&platform](const QString& message) {
        CVLOGQT_WARN << "AgentReleaseService::refreshPlatform failed:" << platform << message;
        return RefreshResult{RefreshKind::Failed, message, QString(), QString()};
    };
    if (!fetch) return fail(QStringLiteral("no fetch function configured"));
    if (!verify) return fail(QStringLiteral("no verify function configured"));

    // Source walk: an unreachable base (no HTTP answer at all) hands over to the next one; any
    // answer that gives no usable, verified manifest ends the walk.
    QString lastError = QStringLiteral("no usable update server");
    QByteArray manifestBody;
    QByteArray signatureBody;
    QString sourceBase;
    bool kept = false;
    for (const QString& rawBase : bases) {
        const QString base = withoutTrailingSlashes(rawBase);
        if (base.isEmpty()) continue;
        const QString shownBase = maskedUrl(base);
        const QString manifestUrl =
            qs(cv_update::agentManifestUrl(utf8(base), utf8(appId), utf8(channel), utf8(platform)));
        bool reachable = true;
        const FetchResult manifest = fetch(manifestUrl);
        if (manifest.ok && !manifest.body.isEmpty()) {
            const FetchResult signature = fetch(manifestUrl + QStringLiteral(".sig"));
            if (signature.ok && !signature.body.isEmpty()) {
                if (verify(manifest.body, signature.body) != cv_common::SigError::Ok) {
                    lastError = QStringLiteral("manifest signature verification failed: ") + shownBase;
                } else {
                    CVLOGQT_DEBUG << "AgentReleaseService::refreshPlatform: manifest source ok:" << platform << shownBase;
                    manifestBody = manifest.body;
                    signatureBody = signature.body;
                    sourceBase = base;
                    kept = true;
                    lastError.clear();
                    break;
                }
            } else {
                lastError = QStringLiteral("manifest.sig fetch failed: ") + shownBase;
                reachable = signature.ok || signature.status != 0;
            }
        } else {
            lastError = QStringLiteral("manifest fetch failed: ") + shownBase +
                        (manifest.error.isEmpty() ? QStringLiteral(" (HTTP %1)").arg(manifest.status)
                                                  : QStringLiteral(" (%1)").arg(maskedUrl(manifest.error)));
            reachable = manifest.ok || manifest.status != 0;
        }
        if (!reachable) {
            CVLOGQT_WARN << "AgentReleaseService::refreshPlatform: source unreachable:" << platform << lastError
                         << "— trying next";
            continue;
        }
        CVLOGQT_WARN << "AgentReleaseService::refreshPlatform: source reachable" << "but unusable:" << platform
                     << lastError;
        break;
    }
    if (!kept) return fail(lastError);

    cv_update::ReleaseManifest m;
    std::string parseError;
    if (cv_update::parseManifest(manifestBody.toStdString(), m, &parseError) != cv_update::ManifestError::Ok)
        return fail(QStringLiteral("manifest rejected: ") + qs(parseError));
    if (m.app != utf8(appId)) return fail(QStringLiteral("manifest app mismatch: ") + qs(m.app));
    if (m.channel != utf8(channel)) return fail(QStringLiteral("manifest channel mismatch: ") + qs(m.channel));

    // From here on the slot is the manifest's own platform (the parser admits only the tokens).
    const QString osArch = qs(m.osArch);
    const QString version = qs(m.version);
    const QString build = qs(m.buildText);
    const QString versionKey = version + QLatin1Char('_') + build;
    {
        std::lock_guard<std::mutex> lock(mu_);
        AgentReleaseSlot current;
        if (findSlot(channel, osArch, &current)) {
            const int order = compareRelease(version, build, current.version, current.build);
            if (order < 0)
                return {RefreshKind::Rejected,
                        QStringLiteral("downgrade rejected: ") + versionKey + QStringLiteral(" < ") + current.version +
                            QLatin1Char('_') + current.build,
                        version, build};
            if (order == 0) return {RefreshKind::UpToDate, QStringLiteral("already up to date"), version, build};
        }
    }

    const QString slot = slotDir(root, channel, osArch);
    const QString versionsDir = slot + QStringLiteral("/versions");
    const QString finalDir = versionsDir + QLatin1Char('/') + versionKey;
    const QString staging = slot + QStringLiteral("/.staging_") + QString::number(QDateTime::currentMSecsSinceEpoch()) +
                            QLatin1Char('_') + QString::number(QCoreApplication::applicationPid());
    if (!QDir().mkpath(staging)) return fail(QStringLiteral("cannot create staging dir: ") + staging);
    const auto failStaged = [&](const QString& message) {
        removeStaging(staging);
        return fail(message);
    };

    for (const cv_update::ReleaseFile& f : m.files) {
        const QString path = qs(f.path);
        if (stopRequested_.load()) return failStaged(QStringLiteral("refresh stopped"));
        const FetchResult file = fetch(qs(cv_update::agentFileUrl(utf8(sourceBase), utf8(appId), utf8(channel),
                                                                  m.version, m.osArch, f.path)));
        if (!file.ok) return failStaged(QStringLiteral("download failed: ") + path);
        if (static_cast<int64_t>(file.body.size()) != f.size) return failStaged(QStringLiteral("size mismatch: ") + path);
        const std::string stagedPath = utf8(staging + QLatin1Char('/') + path);
        if (!cv_common::CvFile::writeFile(stagedPath, file.body.constData(), static_cast<size_t>(file.body.size())))
            return failStaged(QStringLiteral("write failed: ") + path);
        std::string digest;
        if (!cv_common::sha256FileHex(stagedPath, digest) || digest != f.sha256)
            return failStaged(QStringLiteral("sha256 mismatch: ") + path);
        CVLOGQT_DEBUG << "AgentReleaseService::refreshPlatform: downloaded" << platform << path
                      << static_cast<qint64>(file.body.size());
    }

    if (!cv_common::CvFile::writeFile(utf8(staging + QStringLiteral("/manifest.json")), manifestBody.constData(),
                                      static_cast<size_t>(manifestBody.size())) ||
        !cv_common::CvFile::writeFile(utf8(staging + QStringLiteral("/manifest.json.sig")), signatureBody.constData(),
                                      static_cast<size_t>(signatureBody.size())))
        return failStaged(QStringLiteral("cannot persist manifest into staging"));

    for (const cv_update::ReleaseFile& f : m.files) {
        std::string digest;
        if (!cv_common::sha256FileHex(utf8(staging + QLatin1Char('/') + qs(f.path)), digest) || digest != f.sha256)
            return failStaged(QStringLiteral("sha256 recheck failed: ") + qs(f.path));
    }

    if (!QDir().mkpath(versionsDir)) return failStaged(QStringLiteral("cannot create versions dir: ") + versionsDir);
    if (QFileInfo::exists(finalDir)) (void)cv_common::CvFile::removeAll(utf8(finalDir));
    if (!QDir().rename(staging, finalDir)) return failStaged(QStringLiteral("cannot move staging into versions: ") + finalDir);

    std::string pointerError;
    if (!cv_common::CvFile::writeFileAtomic(utf8(slot + QStringLiteral("/current")), utf8(versionKey), &pointerError)) {
        CVLOGQT_WARN << "AgentReleaseService: current pointer not replaced:" << qs(pointerError);
        return fail(QStringLiteral("cannot atomically update current pointer"));
    }

    AgentReleaseSlot installed;
    installed.channel = channel;
    installed.osArch = osArch;
    installed.version = version;
    installed.build = build;
    installed.versionKey = versionKey;
    installed.manifestBytes = manifestBody;
    installed.signatureBytes = signatureBody;
    installed.files = filePaths(m);
    installed.refreshedAt = QDateTime::currentSecsSinceEpoch();
    installed.valid = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        index_[slotKey(channel, osArch)] = installed;
    }
    CVLOGQT_INFO << "AgentReleaseService::refresh updated" << channel << osArch << version << build;
    return {RefreshKind::Updated, QStringLiteral("updated"), version, build};
}

} // namespace cv_agent_release

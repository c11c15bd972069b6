#include "console/cloud/upyun_storage.h"

#include "console/cloud/upyun_api.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/http.h"
#include "common/qt/qt_utils.h"
#include "common/qt/result_json.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <ctime>
#include <thread>

namespace cv_cloud {

using cv_common_qt::CvNumber;
using cv_common_qt::Http;
using cv_common_qt::ResultJson;

namespace {

const char kConfigMissing[] = "云服务配置缺失";
const char kUploadFailed[] = "upyun上传失败";
// The vendor's purge API root, used when a configuration leaves apiBaseUrl empty.
const char kDefaultPurgeApiRoot[] = "https://api.upyun.com/";

QString code(const QJsonObject& reply) { return reply.value(QStringLiteral("code")).toString(); }
QString msg(const QJsonObject& reply) { return reply.value(QStringLiteral("msg")).toString(); }

} // namespace

bool UpyunStorage::init(const CloudConfig& c) {
    const QPair<const char*, QString> fields[] = {
        {"bucket", c.serverName},           {"apiKey", c.serverKey},
        {"resUrl", c.resUrl},               {"operatorName", c.operatorName},
        {"operatorPassword", c.operatorPassword}, {"apiUsername", c.apiUsername},
        {"apiPassword", c.apiPassword},
    };
    QStringList missing;
    for (const auto& f : fields)
        if (f.second.isEmpty())
            missing << QLatin1String(f.first);
    if (!missing.isEmpty()) {
        CVLOGQT_WARN << "[UpyunStorage] config incomplete, missing:" << missing.join(QStringLiteral(", "));
        return false;
    }
    bucket_ = c.serverName;
    apiKey_ = c.serverKey;
    resUrl_ = c.resUrl;
    operatorName_ = c.operatorName;
    operatorPassword_ = c.operatorPassword;
    apiUsername_ = c.apiUsername;
    apiPassword_ = c.apiPassword;
    apiBaseUrl_ = c.apiBaseUrl;
    uploadUrl_ = c.uploadUrl;
    restUrl_ = c.restUrl;
    CVLOGQT_INFO << "[UpyunStorage] initialized, bucket:" << bucket_;
    return true;
}

CloudUploadResult UpyunStorage::upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                                       int timeoutMs) {
    CloudUploadResult r;
    if (bucket_.isEmpty()) {
        r.error = QString::fromUtf8(kConfigMissing);
        CVLOGQT_WARN << "[UpyunStorage]" << r.error;
        return r;
    }
    const QJsonObject reply = formUpload(localPath, objectKey, bucket_, apiKey_, resUrl_, serverSecs, uploadUrl_,
                                         timeoutMs, &r.reached);
    if (code(reply) != QLatin1String("0")) {
        r.error = msg(reply);
        CVLOGQT_WARN << "[UpyunStorage] upload failed:" << r.error;
        return r;
    }
    r.ok = true;
    r.url = reply.value(QStringLiteral("url")).toString();
    CVLOGQT_INFO << "[UpyunStorage] upload success, url:" << r.url;
    return r;
}

QString UpyunStorage::gmtDate(int64_t secs) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(secs);
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday], tmv.tm_mday,
                  kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return QString::fromLatin1(buf);
}

QString UpyunStorage::buildPolicy(const QString& bucket, const QString& contentMd5, int64_t serverSecs,
                                  const QString& saveKey) {
    // QJsonObject writes its keys sorted, which is the policy's order.
    QJsonObject p;
    p.insert(QStringLiteral("bucket"), bucket);
    p.insert(QStringLiteral("content-md5"), contentMd5);
    p.insert(QStringLiteral("date"), gmtDate(serverSecs));
    p.insert(QStringLiteral("expiration"), QString::number(serverSecs + 1800));
    p.insert(QStringLiteral("save-key"), saveKey);
    return QString::fromLatin1(QJsonDocument(p).toJson(QJsonDocument::Compact).toBase64());
}

QString UpyunStorage::signature(const QString& policy, const QString& apiKey) {
    return cv_common_qt::md5Hex(policy + QLatin1Char('&') + apiKey);
}

QJsonObject UpyunStorage::formUpload(const QString& localPath, const QString& objectKey, const QString& bucket,
                                     const QString& apiKey, const QString& resUrl, int64_t serverSecs,
                                     const QString& uploadUrl, int timeoutMs, bool* reached) {
    if (reached)
        *reached = false;
    if (bucket.isEmpty() || apiKey.isEmpty() || objectKey.isEmpty() || localPath.isEmpty() || resUrl.isEmpty()) {
        CVLOGQT_WARN << "upyun request params missing";
        return ResultJson::errorMsg(QStringLiteral("输入参数缺失"));
    }
    const QFileInfo info(localPath);
    if (!info.isFile()) {
        CVLOGQT_WARN << "upyun upload file not found:" << localPath;
        return ResultJson::errorMsg(QStringLiteral("上传文件不存在"));
    }
    // A file of a usual size is read once: the digest in the policy is of the very bytes that are
    // sent. A large one is hashed and then streamed from the disk.
    const bool inMemory = info.size() <= Http::kInMemoryFormFileBytes;
    QByteArray contents;
    QString contentMd5;
    if (!(inMemory ? cv_common_qt::readFileMd5Hex(localPath, &contents, &contentMd5)
                   : cv_common_qt::fileMd5Hex(localPath, &contentMd5))) {
        CVLOGQT_ERROR << "file hash failed for:" << localPath;
        return ResultJson::errorMsg(QStringLiteral("file hash failed"));
    }
    const QString policy = buildPolicy(bucket, contentMd5, serverSecs, objectKey);
    Http::Call call = Http::Call::upload(uploadUrl + QLatin1Char('/') + bucket + QLatin1Char('/') + objectKey);
    call.formField(QStringLiteral("policy"), policy).formField(QStringLiteral("signature"), signature(policy, apiKey));
    if (inMemory)
        call.formFile(QStringLiteral("file"), localPath, contents);
    else
        call.formFile(QStringLiteral("file"), localPath);
    const Http::Response r = call.timeout(timeoutMs).execute();
    if (reached)
        *reached = r.httpStatus > 0;
    if (r.errorType != Http::NoError) {
        CVLOGQT_WARN << "upyun upload HTTP failed:" << r.message;
        return ResultJson::errorMsg(QString::fromUtf8(kUploadFailed));
    }
    return readUploadReply(r.httpStatus, r.errorType, r.message, r.body, resUrl);
}

QJsonObject UpyunStorage::readUploadReply(int httpStatus, int errorType, const QString& message,
                                          const QByteArray& body, const QString& resUrl) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        CVLOGQT_WARN << "upyun upload failed: invalid json, httpStatus=" << httpStatus << " error=" << errorType
                     << " msg=" << message << " body=" << QString::fromUtf8(body);
        return ResultJson::errorMsg(QString::fromUtf8(kUploadFailed));
    }
    const QJsonObject answer = doc.object();
    const QJsonValue c = answer.value(QStringLiteral("code"));
    const int answerCode = c.isDouble() ? c.toInt(-1) : -1;
    if (c.isDouble() && c.toDouble() == 200.0) {
        QJsonObject reply = ResultJson::okMsg(QStringLiteral("upyun上传成功"));
        reply.insert(QStringLiteral("url"), resUrl + answer.value(QStringLiteral("url")).toString());
        return reply;
    }
    CVLOGQT_WARN << "upyun upload failed: code=" << answerCode << " httpStatus=" << httpStatus
                 << " body=" << QString::fromUtf8(body);
    return ResultJson::errorMsg(QString::fromUtf8(kUploadFailed));
}

bool UpyunStorage::bucketExists() {
    if (bucket_.isEmpty())
        return false;
    const QByteArray credentials = (operatorName_ + QLatin1Char(':') + operatorPassword_).toUtf8().toBase64();
    const Http::Response r = Http::Call::get(restUrl_ + QLatin1Char('/') + bucket_)
                                 .header(QStringLiteral("Authorization"),
                                         QStringLiteral("Basic ") + QString::fromLatin1(credentials))
                                 .timeout(kBucketCheckTimeoutMs)
                                 .execute();
    if (r.errorType != Http::NoError) {
        CVLOGQT_WARN << "[UpyunStorage] bucket existence check failed:" << r.message;
        return false;
    }
    CVLOGQT_INFO << "[UpyunStorage] bucket verified:" << bucket_;
    return true;
}

QMap<QString, QString> UpyunStorage::taskTable(const QJsonObject& answer, bool onlyUnfinished) {
    QMap<QString, QString> tasks;
    for (const QJsonValue& v : answer.value(QStringLiteral("result")).toArray()) {
        const QJsonObject task = v.toObject();
        if (onlyUnfinished) {
            const QJsonValue p = task.value(QStringLiteral("progress"));
            if ((p.isDouble() ? p.toInt() : 0) == 100)
                continue;
        }
        tasks.insert(CvNumber::toString(task.value(QStringLiteral("task_id"))),
                     task.value(QStringLiteral("url")).toString());
    }
    return tasks;
}

QString UpyunStorage::purgeApiBase(const QString& apiBaseUrl) {
    return apiBaseUrl.isEmpty() ? QString::fromLatin1(kDefaultPurgeApiRoot) : apiBaseUrl;
}

CdnPurgeResult UpyunStorage::purgeCdn(const QStringList& urls, int64_t waitMs) {
    CdnPurgeResult result;
    if (bucket_.isEmpty()) {
        result.error = QString::fromUtf8(kConfigMissing);
        CVLOGQT_WARN << "[UpyunStorage]" << result.error;
        return result;
    }
    UpyunApi api;
    api.baseUrl = purgeApiBase(apiBaseUrl_);
    api.username = apiUsername_;
    api.password = apiPassword_;
    api.scope = QStringLiteral("cache");

    const QJsonObject token = api.createToken();
    CVLOGQT_DEBUG << "[UpyunStorage] createToken, code:" << code(token);
    if (code(token) != QLatin1String("0")) {
        result.error = QStringLiteral("创建token失败");
        return result;
    }

    // From here on the token exists: it is deleted on every way out.
    const QJsonObject purged = api.purge(urls.join(QLatin1Char('\n')), bucket_);
    CVLOGQT_INFO << "[UpyunStorage] purgeUrls, code:" << code(purged);
    if (code(purged) != QLatin1String("0")) {
        result.error = QStringLiteral("urls刷新失败");
    } else {
        result = waitForPurge(api, taskTable(purged.value(QStringLiteral("data")).toObject(), false), waitMs);
    }

    const QJsonObject deleted = api.deleteToken();
    if (code(deleted) != QLatin1String("0"))
        CVLOGQT_WARN << "[UpyunStorage] deleteToken failed:" << msg(deleted);
    return result;
}

CdnPurgeResult UpyunStorage::waitForPurge(UpyunApi& api, QMap<QString, QString> tasks, int64_t waitMs) const {
    CdnPurgeResult result;
    QElapsedTimer timer;
    timer.start();
    int failures = 0;
    while (timer.elapsed() < waitMs) {
        const QJsonObject progress = api.purgeProgress(tasks.keys());
        CVLOGQT_DEBUG << "[UpyunStorage] purgeProgress, code:" << code(progress);
        if (code(progress) == QLatin1String("0")) {
            failures = 0;
            tasks = taskTable(progress.value(QStringLiteral("data")).toObject(), true);
            if (tasks.isEmpty()) {
                CVLOGQT_INFO << "[UpyunStorage] all urls flushed";
                result.ok = true;
                return result;
            }
        } else {
            ++failures;
            CVLOGQT_WARN << "[UpyunStorage] purgeProgress failed, attempt:" << failures;
            if (failures >= kMaxProgressFailures) {
                result.error = QStringLiteral("刷新进度查询连续失败");
                result.pending = tasks.values();
                return result;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(purgePollIntervalMs));
    }
    result.ok = tasks.isEmpty();
    result.pending = tasks.values();
    CVLOGQT_INFO << "[UpyunStorage] flush completed, pending:" << result.pending.size();
    return result;
}

} // namespace cv_cloud

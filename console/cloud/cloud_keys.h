// CloudKeys: where every uploaded artefact of an exam service lives in cloud object storage, and
// how the uploaded copies are named (final papers, operation documents, student media, parsed
// results, statistics reports). Pure functions: no state, no locks, no I/O.
//
// A key is never half-built: when any part of it is unacceptable the function answers an empty
// text, and every caller treats an empty key as invalid and skips or fails that upload. Times are
// seconds since the Unix epoch, formatted in the machine's local zone; a caller uses one time for
// a key and for the file name inside it.
#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace cv_mivo {

// The school location of a service (service_info.other_info); any member may be empty.
struct CloudProfile {
    QString evalId;
    QString cityCode;
    QString areaCode;
    QString schoolCode;
};

namespace CloudKeys {

// One path level: 1 to 64 of A-Z a-z 0-9 "_" "-" (MivoPathCfg::isValidId).
bool isValidSegment(const QString& text);
// Not empty and holding none of "/", "\" and "..".
bool isSafeFileName(const QString& name);
// "paper", "doc", "video", "trace", "screen", "stats", "parsed".
bool isKnownKind(const QString& kind);

QString stampOf(int64_t secs);      // "yyMMdd_hhmmss"
QString monthDirOf(int64_t secs);   // "yyyy/MM"

// /cv_mivo/<kind>/<yyyy>/<MM>/<userCode>/<serviceId>/<fileName>
QString objectKey(const QString& kind, const QString& userCode, const QString& serviceId, const QString& fileName,
                  int64_t secs);
// /cv_mivo/parsed/eval/<evalId>/<city>/<area>/<school>/<class>/<student>/<fileName>, or with
// "date/<yyyy>/<MM>" in place of "eval/<evalId>" without a valid evalId; invalid levels are "000".
QString parsedKey(const CloudProfile& profile, const QString& classId, const QString& studentCode,
                  const QString& fileName, int64_t secs);
// /cv_mivo/stats/eval/<evalId>/<city>/<area>/<school>/<serviceId>/overview/<fileName> (or the
// date tree), likewise.
QString statsKey(const CloudProfile& profile, const QString& serviceId, const QString& fileName, int64_t secs);

CloudProfile profileFromJson(const QJsonObject& object);

QString paperFileName(const QString& studentCode, int64_t secs);                            // paper_<s>_<stamp>.json.enz
QString parsedFileName(const QString& serviceId, const QString& studentCode, int64_t secs);  // parsed_<svc>_<s>_<stamp>.json
QString statsFileName(const QString& serviceId, int64_t secs, int seq);                     // stats_<svc>_<stamp>_<seq>.json

} // namespace CloudKeys
} // namespace cv_mivo

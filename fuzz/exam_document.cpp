// Fuzz target: an exam document of the central platform through the checks and readings the
// exam sync applies before it writes anything: the structural pre-check, the material URLs of
// every question and of the paper, the readings of examInfo and the other_info document.
#include "console/cloud/exam_population.h"
#include "console/cloud/material_urls.h"
#include "console/cloud/platform_json.h"
#include "console/cloud/sync_service.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QJsonObject doc;
    if (!cv_mivo::parsePlatformJsonObject(bytes, &doc)) {
        // Texts that are not documents still go through the URL scanner.
        for (const QString& url : cv_mivo::extractMaterialUrls(QString::fromUtf8(bytes)))
            (void)cv_mivo::materialFileName(url);
        return 0;
    }
    QString error;
    if (!cv_mivo::structuralPreCheck(doc, &error)) return 0;
    const QJsonObject examInfo = doc.value(QStringLiteral("examInfo")).toObject();
    (void)cv_mivo::examDurationSeconds(examInfo);
    (void)cv_mivo::jsonTimeSecs(examInfo.value(QStringLiteral("startTime")));
    (void)cv_mivo::buildOtherInfo(examInfo, cv_mivo::jsonText(doc.value(QStringLiteral("paper")).toObject().value(
                                                QStringLiteral("title"))));
    for (const QJsonValue& item : doc.value(QStringLiteral("questionList")).toArray()) {
        const QJsonObject q = item.toObject();
        (void)cv_mivo::jsonNumberOrText(q.value(QStringLiteral("id")));
        (void)cv_mivo::jsonLooseBool(q.value(QStringLiteral("hasEnz")));
        for (const QString& url : cv_mivo::extractMaterialUrls(cv_mivo::compactJsonText(q)))
            (void)cv_mivo::materialFileName(url);
    }
    return 0;
}

// Fuzz target: a stored final paper as the statistics read it. The bytes go through the paper
// row scan twice (two students, so the second paper is matched against the option lists of the
// first), with a small warning limit, then through the question, knowledge and summary
// builders; the report content must always serialise to JSON that parses again.
#include "console/stats/stats_knowledge.h"
#include "console/stats/stats_question_info.h"
#include "console/stats/stats_scan.h"
#include "console/stats/stats_summary.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QVariantList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    cv_mivo::StatsAccumulator acc;
    acc.hasPassLine = true;
    acc.passLine = 1;
    QSet<QString> seen;
    cv_mivo::PaperSizeLimits limits;
    limits.warnBytes = 64;
    for (const char* code : {"s1", "s2", "s1"})
        cv_mivo::scanPaperRow(QVariantList{QString::fromLatin1(code), bytes}, acc, seen, limits);
    cv_mivo::fillPointDrawCounts(acc);

    cv_mivo::Roster roster;
    int examining = 0;
    cv_mivo::readRosterRow(QVariantList{QStringLiteral("s1"), QStringLiteral("n"), QStringLiteral("c"), QString(), 1, 2,
                                        100, 4000},
                           roster, examining);
    QJsonObject report;
    report.insert(QStringLiteral("questionInfo"), cv_mivo::buildQuestionInfo(acc));
    report.insert(QStringLiteral("knowledgeList"), cv_mivo::buildKnowledgeList(acc));
    const cv_mivo::StatsSummary summary = cv_mivo::buildStatsSummary(acc, roster, {}, 2, examining, 3600);
    report.insert(QStringLiteral("summary"), summary.summary);
    report.insert(QStringLiteral("studentList"), summary.studentList);
    report.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(acc.warnings));

    QJsonParseError error;
    const QJsonDocument again = QJsonDocument::fromJson(QJsonDocument(report).toJson(QJsonDocument::Compact), &error);
    if (error.error != QJsonParseError::NoError || !again.isObject())
        std::abort();
    return 0;
}

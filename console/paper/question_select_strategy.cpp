#include "console/paper/question_select_strategy.h"

#include "common/qt/cv_log_qt.h"
#include "common/question_kinds.h"
#include "console/paper/question_body.h"

#include <QRandomGenerator64>
#include <QSet>
#include <QStringList>

namespace cv_paper {

bool parseDifficultyLevels(const QString& text, int counts[3]) {
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return false;
    bool all = true;
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        counts[i] = parts.at(i).trimmed().toInt(&ok, 10);
        all = all && ok;
    }
    return all;
}

QVector<int> pickDistinctIndices(int k, int n) {
    QVector<int> out;
    if (k <= 0 || n <= 0 || n < k)
        return out;
    out.reserve(k);
    QVector<bool> taken(n, false);
    QRandomGenerator64* gen = QRandomGenerator64::global();
    while (out.size() < k) {
        const quint64 v = static_cast<quint32>(gen->generate());
        const int idx = static_cast<int>((v * static_cast<quint64>(n)) >> 32);
        if (taken[idx])
            continue;
        taken[idx] = true;
        out.append(idx);
    }
    return out;
}

double roundTo2(double value) {
    return QString::number(value, 'f', 2).toDouble();
}

void assignCompositeSubScores(Question& question) {
    if (question.type != cv_kind::Composite)
        return;
    auto* body = bodyAs<CompositeBody>(question);
    if (!body)
        return;
    QVector<Question>& subs = body->subQuestionList;
    double total = 0.0;
    int lastWeighted = -1;
    for (int i = 0; i < subs.size(); ++i) {
        total += subs[i].weight;
        if (subs[i].weight > 0)
            lastWeighted = i;
    }
    if (subs.isEmpty() || total <= 0 || lastWeighted < 0) {
        CVLOGQT_WARN << "assignCompositeSubScores: composite question id='" << question.id
                     << "' total sub-question weight=" << total
                     << " — skip score allocation (sub-questions keep score 0)";
        return;
    }
    double assigned = 0.0;
    for (int i = 0; i < subs.size(); ++i) {
        if (i == lastWeighted)
            continue;
        subs[i].score = roundTo2(subs[i].weight * question.score / total);
        assigned += subs[i].score;
    }
    subs[lastWeighted].score = roundTo2(question.score - assigned);
}

QVector<Question> StrategySelectStrategy::select(const TemplateGroup& group,
                                                 IQuestionProvider* provider) const {
    QVector<Question> result;
    if (!provider)
        return result;
    static const char* const levels[3] = {"1", "2", "3"};
    for (const StrategyEntry& entry : group.strategyList) {
        int counts[3] = {0, 0, 0};
        if (!parseDifficultyLevels(entry.difficultyLevels, counts))
            continue;
        if (counts[0] + counts[1] + counts[2] > 0 && entry.score <= 0) {
            CVLOGQT_WARN << "StrategySelectStrategy: entry score=" << entry.score
                         << " (<=0) abilityId='" << entry.abilityId << "' knowledgeIds='"
                         << entry.knowledgeIds << "' difficultyLevels='" << entry.difficultyLevels
                         << "' — selected questions will be worth 0 points";
        }
        for (int l = 0; l < 3; ++l) {
            if (counts[l] <= 0)
                continue;
            const QVector<Question> candidates = provider->fetchByStrategy(
                entry.abilityId, entry.knowledgeIds, QLatin1String(levels[l]), group.questionType);
            if (candidates.isEmpty())
                continue;
            for (int idx : pickDistinctIndices(counts[l], candidates.size())) {
                Question q = candidates.at(idx);
                q.score = entry.score;
                assignCompositeSubScores(q);
                result.append(q);
            }
        }
    }
    return result;
}

QVector<Question> FixedSelectStrategy::select(const TemplateGroup& group,
                                              IQuestionProvider* provider) const {
    QVector<Question> result;
    if (!provider)
        return result;
    for (const FixedQuestionRef& ref : group.examinationPaperQuestions) {
        if (ref.questionId.isEmpty())
            continue;
        Question q = provider->fetchById(ref.questionId);
        if (q.id.isEmpty()) {
            CVLOGQT_WARN << "FixedSelectStrategy: missing question id='" << ref.questionId
                         << "' — skipping";
            continue;
        }
        q.questionTypeCaption = group.questionTypeCaption;
        q.score = ref.score;
        if (ref.score <= 0) {
            CVLOGQT_WARN << "FixedSelectStrategy: fixed question id='" << ref.questionId
                         << "' score=" << ref.score << " (<=0)"
                         << " — question will be worth 0 points";
        }
        assignCompositeSubScores(q);
        result.append(q);
    }
    return result;
}

} // namespace cv_paper

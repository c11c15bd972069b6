#include "console/stats/stats_scan.h"

#include "common/qt/bounded_json_qt.h"
#include "common/qt/qt_utils.h"
#include "common/question_kinds.h"
#include "console/app/config/mivo_config.h"
#include "console/paper/paper_builder.h"
#include "console/stats/stats_values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv_mivo {

namespace {

using cv_common_qt::CvNumber;

QString textOf(const QJsonObject& o, const char* key) {
    return CvNumber::toString(o.value(QLatin1String(key)));
}

// A number or a numeric text as a double; 0 for anything else (no log: papers are read in bulk).
double numberOf(const QJsonValue& v) {
    if (!v.isDouble() && !v.isString())
        return 0.0;
    const double d = CvNumber::toDouble(v);
    return std::isfinite(d) ? d : 0.0;
}

int intOf(const QJsonValue& v) {
    if (!v.isDouble() && !v.isString())
        return 0;
    const int64_t i = CvNumber::toInt(v);
    return static_cast<int>(std::clamp<int64_t>(i, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QJsonArray arrayOf(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toArray();
}

// The judgement of an assessment point: 1 correct, 0 not correct, -1 not judged.
int pointJudgement(const QJsonValue& v) {
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isDouble())
        return CvNumber::toInt(v) == 1 ? 1 : 0;
    return -1;
}

// The rule of the final paper's correctness test.
bool isCorrectAnswer(const QJsonObject& q) {
    if (intOf(q.value(QLatin1String("correctState"))) == 1)
        return true;
    const double score = numberOf(q.value(QLatin1String("score")));
    const double studentScore = numberOf(q.value(QLatin1String("studentScore")));
    return score > 0 && std::fabs(studentScore - score) < 0.000001;
}

struct Attributes {
    QString description;
    int difficultyLevel = 0;
    QString difficultyLevelCaption;
    int abilityLevel = 0;
    QString abilityLevelCaption;
    QString knowledgeId;
    QString knowledgeIdCaption;
};

Attributes attributesOf(const QJsonObject& q) {
    Attributes a;
    a.description = textOf(q, "content");
    a.difficultyLevel = intOf(q.value(QLatin1String("difficultyLevel")));
    a.difficultyLevelCaption = textOf(q, "difficultyLevelCaption");
    a.abilityLevel = intOf(q.value(QLatin1String("abilityLevel")));
    a.abilityLevelCaption = textOf(q, "abilityLevelCaption");
    a.knowledgeId = textOf(q, "knowledgeId");
    a.knowledgeIdCaption = textOf(q, "knowledgeIdCaption");
    return a;
}

// A sub-question's attributes: its own where present (levels: the key exists; texts: not
// empty), its composite's otherwise.
Attributes attributesOf(const QJsonObject& sub, const Attributes& composite) {
    const Attributes own = attributesOf(sub);
    Attributes a;
    auto text = [](const QString& mine, const QString& parent) { return mine.isEmpty() ? parent : mine; };
    a.description = text(own.description, composite.description);
    a.difficultyLevel = sub.contains(QLatin1String("difficultyLevel")) ? own.difficultyLevel : composite.difficultyLevel;
    a.difficultyLevelCaption = text(own.difficultyLevelCaption, composite.difficultyLevelCaption);
    a.abilityLevel = sub.contains(QLatin1String("abilityLevel")) ? own.abilityLevel : composite.abilityLevel;
    a.abilityLevelCaption = text(own.abilityLevelCaption, composite.abilityLevelCaption);
    a.knowledgeId = text(own.knowledgeId, composite.knowledgeId);
    a.knowledgeIdCaption = text(own.knowledgeIdCaption, composite.knowledgeIdCaption);
    return a;
}

void applyAttributes(QuestionStat& s, const Attributes& a) {
    s.description = a.description;
    s.difficultyLevel = a.difficultyLevel;
    s.difficultyLevelCaption = a.difficultyLevelCaption;
    s.abilityLevel = a.abilityLevel;
    s.abilityLevelCaption = a.abilityLevelCaption;
    s.knowledgeId = a.knowledgeId;
    s.knowledgeIdCaption = a.knowledgeIdCaption;
}

// ---- options ---------------------------------------------------------------------------------

// An option as one paper lists it.
struct PaperOption {
    QString id;
    QString code;
    QString content;
    QString bankCode;
    QString identity;
};

struct PaperOptions {
    std::vector<PaperOption> items;
    bool judgeMode = false;
    bool hasBankCodes = false;
};

// The options of a question as its own paper shows them; a judge question without options
// gets "T" (正确) and "F" (错误).
PaperOptions paperOptionsOf(const QJsonObject& source) {
    PaperOptions out;
    const QJsonArray list = arrayOf(source, "optionList");
    for (const QJsonValue& v : list) {
        const QJsonObject o = v.toObject();
        PaperOption p;
        p.id = textOf(o, "id");
        p.code = textOf(o, "code");
        p.content = textOf(o, "content");
        p.bankCode = CvNumber::toString(o.value(QLatin1String(cv_paper::kOptionBankCode)));
        p.identity = !p.id.isEmpty() ? p.id : (!p.bankCode.isEmpty() ? p.bankCode : p.code);
        if (!p.bankCode.isEmpty())
            out.hasBankCodes = true;
        out.items.push_back(p);
    }
    if (list.isEmpty() && intOf(source.value(QLatin1String("type"))) == cv_kind::Judge) {
        out.judgeMode = true;
        out.items.push_back({QString(), QStringLiteral("T"), QStringLiteral("正确"), QString(), QStringLiteral("T")});
        out.items.push_back({QString(), QStringLiteral("F"), QStringLiteral("错误"), QString(), QStringLiteral("F")});
    }
    return out;
}

// The trimmed, non-empty tokens of an answer text (judge answers normalised where they can be).
QStringList answerTokens(const QString& text, bool judgeMode) {
    QStringList tokens;
    for (const QString& part : text.split(QLatin1Char(','))) {
        QString token = part.trimmed();
        if (token.isEmpty())
            continue;
        if (judgeMode) {
            const QString judged = normalizeJudgeAnswer(token);
            if (!judged.isEmpty())
                token = judged;
        }
        tokens.append(token);
    }
    return tokens;
}

bool sameText(const QString& value, const QString& token) {
    return !value.isEmpty() && value.compare(token, Qt::CaseInsensitive) == 0;
}

// The option of its own paper a token names: by id, else code, else content (ignoring case).
const PaperOption* resolveToken(const PaperOptions& options, const QString& token) {
    for (const PaperOption& o : options.items)
        if (sameText(o.id, token))
            return &o;
    for (const PaperOption& o : options.items)
        if (sameText(o.code, token))
            return &o;
    for (const PaperOption& o : options.items)
        if (sameText(o.content, token))
            return &o;
    return nullptr;
}

OptionStat* listedOption(QuestionStat& stat, const QString& identity) {
    for (OptionStat& o : stat.options)
        if (o.identity == identity)
            return &o;
    return nullptr;
}

// The listed option a token names: resolved within the paper's own options; a paper that lists
// none (while an earlier one did) is matched against the listed options themselves.
OptionStat* optionForToken(QuestionStat& stat, const PaperOptions& own, const QString& token) {
    if (!own.items.empty()) {
        const PaperOption* p = resolveToken(own, token);
        return p ? listedOption(stat, p->identity) : nullptr;
    }
    for (OptionStat& o : stat.options)
        if (sameText(o.id, token))
            return &o;
    for (OptionStat& o : stat.options)
        if (sameText(o.code, token))
            return &o;
    for (OptionStat& o : stat.options)
        if (sameText(o.content, token))
            return &o;
    return nullptr;
}

// Bank codes in their natural order: shorter codes first.
bool bankCodeLess(const OptionStat& a, const OptionStat& b) {
    if (a.code.size() != b.code.size())
        return a.code.size() < b.code.size();
    return naturalCompare(a.code, b.code);
}

void buildOptionList(QuestionStat& stat, const QJsonObject& source, const PaperOptions& own) {
    for (const PaperOption& p : own.items) {
        OptionStat o;
        o.code = p.bankCode.isEmpty() ? p.code : p.bankCode;
        o.content = p.content;
        o.id = p.id;
        o.identity = p.identity;
        stat.options.push_back(o);
    }
    if (own.hasBankCodes)
        std::sort(stat.options.begin(), stat.options.end(), bankCodeLess);
    for (const QString& token : answerTokens(rightAnswerText(source), own.judgeMode)) {
        if (const PaperOption* p = resolveToken(own, token))
            if (OptionStat* listed = listedOption(stat, p->identity))
                listed->isCorrect = true;
    }
}

// Counts the paper's answer on the listed options, each token resolved within the paper's own
// options, so that papers whose options were relabelled count the same option.
void accumulateOptionStats(QuestionStat& stat, const QJsonObject& source, const QJsonObject& answer) {
    const PaperOptions own = paperOptionsOf(source);
    if (stat.options.empty())
        buildOptionList(stat, source, own);
    if (stat.options.empty())
        return;
    const QJsonValue raw = answer.value(QLatin1String("studentAnswer"));
    if (raw.isUndefined() || raw.isNull())
        return;
    if (raw.isString() && raw.toString().trimmed().isEmpty())
        return;
    if (raw.isArray() && raw.toArray().isEmpty())
        return;
    const QString text = studentAnswerText(answer);
    if (text.isEmpty()) {
        ++stat.unmatchedCount;
        return;
    }
    bool unmatched = false;
    for (const QString& token : answerTokens(text, own.judgeMode)) {
        OptionStat* listed = optionForToken(stat, own, token);
        if (listed)
            ++listed->count;
        else
            unmatched = true;
    }
    if (unmatched)
        ++stat.unmatchedCount;
}

// The right answer as the report shows it: on relabelled options each token becomes the listed
// code (the bank code) of the option it names in its own paper; otherwise the text as it is.
QString listedRightAnswer(QuestionStat& stat, const QJsonObject& question) {
    const QString text = rightAnswerText(question);
    const PaperOptions own = paperOptionsOf(question);
    if (!own.hasBankCodes)
        return text;
    QStringList codes;
    for (const QString& token : answerTokens(text, own.judgeMode)) {
        const OptionStat* listed = optionForToken(stat, own, token);
        codes.append(listed ? listed->code : token);
    }
    return codes.join(QLatin1Char(','));
}

// ---- one paper -------------------------------------------------------------------------------

class PaperScan {
public:
    PaperScan(StatsAccumulator& acc) : acc_(acc) {}

    void run(const QJsonObject& paper, const QString& studentCode);

private:
    void question(const QJsonObject& q, const QString& groupCaption);
    void composite(const QJsonObject& q, const QString& id, const QString& groupCaption);
    void objective(const QJsonObject& q, const QString& id, int type, const QString& groupCaption);
    void operation(const QJsonObject& q, const QString& id, int type, const QString& groupCaption);
    void other(const QJsonObject& q, const QString& id, int type, const QString& groupCaption);

    void typeScore(const QJsonObject& q, const QString& groupCaption);
    void knowledge(const QJsonObject& q);
    void record(const QString& questionId, const QString& subId, int n, int type, int subType,
                const Attributes& attrs, const QString& caption, const QJsonObject& answer);
    bool point(const QString& questionId, const QString& subId, int i, int type, int subType,
               const Attributes& attrs, const QString& caption, const QJsonObject& item);
    // The assessment points of one operation (sub-)question; false when its list is empty.
    bool points(const QJsonObject& answerObject, const QString& questionId, const QString& subId, int type,
                int subType, const Attributes& attrs, const QString& caption);

    StatsAccumulator& acc_;
    QMap<QString, TypeScoreSum> typeScoresOfPaper_;
    QMap<QString, ScoreSums> knowledgeOfStudent_;
};

QString captionOf(const QJsonObject& q, const QString& groupCaption) {
    for (const char* key : {"questionTypeCaption", "typeCaption"}) {
        const QString text = textOf(q, key);
        if (!text.isEmpty())
            return text;
    }
    return groupCaption;
}

void PaperScan::run(const QJsonObject& paper, const QString& studentCode) {
    StudentStatRow row;
    row.studentCode = studentCode;
    row.name = textOf(paper, "studentName");
    row.fullScore = numberOf(paper.value(QLatin1String("totalScore")));
    row.obtainedScore = numberOf(paper.value(QLatin1String("paperScore")));
    for (const QJsonValue& module : arrayOf(paper, "moduleList")) {
        for (const QJsonValue& groupValue : arrayOf(module.toObject(), "groupList")) {
            const QJsonObject group = groupValue.toObject();
            const QString groupCaption = textOf(group, "questionTypeCaption");
            for (const QJsonValue& q : arrayOf(group, "questionList"))
                question(q.toObject(), groupCaption);
        }
    }
    for (const TypeScoreSum& sum : typeScoresOfPaper_)
        row.typeScores.append(sum);
    std::sort(row.typeScores.begin(), row.typeScores.end(),
              [](const TypeScoreSum& a, const TypeScoreSum& b) { return naturalCompare(a.typeCaption, b.typeCaption); });
    for (auto it = knowledgeOfStudent_.constBegin(); it != knowledgeOfStudent_.constEnd(); ++it) {
        if (it.value().fullScoreSum > 0)
            acc_.knowledge[it.key()].studentRates.append(100.0 * it.value().scoreSum / it.value().fullScoreSum);
    }
    acc_.students.append(row);
}

void PaperScan::question(const QJsonObject& q, const QString& groupCaption) {
    const int type = intOf(q.value(QLatin1String("type")));
    const QString id = textOf(q, "id");
    if (type == cv_kind::Composite)
        composite(q, id, groupCaption);
    else if (cv_kind::isObjectiveClass(type))
        objective(q, id, type, groupCaption);
    else if (cv_kind::isOperationClass(type))
        operation(q, id, type, groupCaption);
    else
        other(q, id, type, groupCaption);
}

void PaperScan::typeScore(const QJsonObject& q, const QString& groupCaption) {
    if (groupCaption.isEmpty()) {
        acc_.addWarning(QLatin1String(stats_warning::kTypeCaptionMissing));
        return;
    }
    TypeScoreSum& sum = typeScoresOfPaper_[groupCaption];
    sum.typeCaption = groupCaption;
    sum.fullScore += numberOf(q.value(QLatin1String("score")));
    sum.score += numberOf(q.value(QLatin1String("studentScore")));
}

void PaperScan::knowledge(const QJsonObject& q) {
    const QString knowledgeId = textOf(q, "knowledgeId");
    if (knowledgeId.isEmpty()) {
        const QString id = textOf(q, "id");
        if (acc_.firstQuestionWithoutKnowledge.isEmpty() && !id.isEmpty())
            acc_.firstQuestionWithoutKnowledge = id;
        acc_.questionsWithoutKnowledge.insert(id);
        return;
    }
    const double full = numberOf(q.value(QLatin1String("score")));
    const double obtained = numberOf(q.value(QLatin1String("studentScore")));
    const int type = intOf(q.value(QLatin1String("type")));
    KnowledgeStat& k = acc_.knowledge[knowledgeId];
    k.knowledgeId = knowledgeId;
    if (k.caption.isEmpty())
        k.caption = textOf(q, "knowledgeIdCaption");
    k.fullScoreSum += full;
    k.scoreSum += obtained;
    ScoreSums& byType = k.byType[type];
    byType.scoreSum += obtained;
    byType.fullScoreSum += full;
    ScoreSums& mine = knowledgeOfStudent_[knowledgeId];
    mine.scoreSum += obtained;
    mine.fullScoreSum += full;
}

void PaperScan::record(const QString& questionId, const QString& subId, int n, int type, int subType,
                       const Attributes& attrs, const QString& caption, const QJsonObject& answer) {
    QuestionStat& s = acc_.questionStats[statsItemKey(questionId, subId, n, QString())];
    s.questionId = questionId;
    s.type = type;
    s.subId = subId;
    s.subType = subType;
    s.isPoint = false;
    applyAttributes(s, attrs);
    s.typeCaption = caption;
    if (cv_kind::isObjectiveClass(subType != 0 ? subType : type)) {
        accumulateOptionStats(s, answer, answer);
        s.rightAnswer = listedRightAnswer(s, answer);
    }
    ++s.drawCount;
    if (!studentAnswerText(answer).isEmpty())
        ++s.answerCount;
    if (isCorrectAnswer(answer))
        ++s.correctCount;
}

bool PaperScan::point(const QString& questionId, const QString& subId, int i, int type, int subType,
                      const Attributes& attrs, const QString& caption, const QJsonObject& item) {
    const QString name = textOf(item, "typeCaption");
    QuestionStat& s = acc_.questionStats[statsItemKey(questionId, subId, i, name)];
    s.questionId = questionId;
    s.type = type;
    s.subId = subId;
    s.subType = subType;
    s.isPoint = true;
    s.parentId = questionId;
    s.index = i;
    s.pointName = name;
    s.pointNameEmpty = name.isEmpty();
    applyAttributes(s, attrs);
    s.typeCaption = caption;
    ++s.answerCount;
    const int judged = pointJudgement(item.value(QLatin1String("isCorrect")));
    if (judged == 1)
        ++s.correctCount;
    else if (judged < 0)
        acc_.addWarning(QLatin1String(stats_warning::kPointNotJudged));
    return judged == 1;
}

bool PaperScan::points(const QJsonObject& answerObject, const QString& questionId, const QString& subId, int type,
                       int subType, const Attributes& attrs, const QString& caption) {
    const QJsonArray list = answerObject.value(QLatin1String("answerDetails")).toObject()
                                .value(QLatin1String("answerList")).toArray();
    if (list.isEmpty())
        return false;
    bool allCorrect = true;
    for (int i = 0; i < list.size(); ++i) {
        if (!point(questionId, subId, i, type, subType, attrs, caption, list.at(i).toObject()))
            allCorrect = false;
    }
    const QString key = statsUnitKey(questionId, subId);
    if (!studentAnswerText(answerObject).isEmpty())
        acc_.answeredCounts[key] += 1;
    if (allCorrect)
        acc_.allCorrectCounts[key] += 1;
    return true;
}

void PaperScan::composite(const QJsonObject& q, const QString& id, const QString& groupCaption) {
    typeScore(q, groupCaption);
    QString caption = textOf(q, "questionTypeCaption");
    acc_.drawCounts[id] += 1;
    if (caption.isEmpty()) {
        acc_.addWarning(QLatin1String(stats_warning::kTypeCaptionMissing));
        caption = QStringLiteral("综合题");
    }
    const Attributes attrs = attributesOf(q);
    QuestionStat& s = acc_.questionStats[statsItemKey(id, QString(), 0, QString())];
    s.questionId = id;
    s.type = 20;
    applyAttributes(s, attrs);
    s.typeCaption = caption;
    s.isPoint = false;
    knowledge(q);

    QJsonArray subs = arrayOf(q, "subQuestionList");
    if (subs.isEmpty())
        subs = q.value(QLatin1String("body")).toObject().value(QLatin1String("subQuestionList")).toArray();
    for (const QJsonValue& v : subs) {
        const QJsonObject sub = v.toObject();
        const QString subId = textOf(sub, "id");
        int subType = intOf(sub.value(QLatin1String("type")));
        if (subType == 0)
            subType = intOf(sub.value(QLatin1String("subType")));
        const Attributes subAttrs = attributesOf(sub, attrs);
        if (cv_kind::isOperationClass(subType)) {
            if (!points(sub, id, subId, 20, subType, subAttrs, caption))
                record(id, subId, -1, 20, subType, subAttrs, caption, sub);
        } else {
            record(id, subId, 0, 20, subType, subAttrs, caption, sub);
        }
    }
}

void PaperScan::objective(const QJsonObject& q, const QString& id, int type, const QString& groupCaption) {
    QuestionStat& s = acc_.questionStats[statsItemKey(id, QString(), 0, QString())];
    s.questionId = id;
    s.type = type;
    applyAttributes(s, attributesOf(q));
    s.typeCaption = captionOf(q, groupCaption);
    typeScore(q, groupCaption);
    accumulateOptionStats(s, q, q);
    s.rightAnswer = listedRightAnswer(s, q);
    knowledge(q);
    ++s.drawCount;
    if (!studentAnswerText(q).isEmpty())
        ++s.answerCount;
    if (isCorrectAnswer(q))
        ++s.correctCount;
}

void PaperScan::operation(const QJsonObject& q, const QString& id, int type, const QString& groupCaption) {
    typeScore(q, groupCaption);
    acc_.drawCounts[id] += 1;
    knowledge(q);
    const QString caption = captionOf(q, groupCaption);
    const Attributes attrs = attributesOf(q);
    if (!points(q, id, QString(), type, 0, attrs, caption))
        record(id, QString(), -1, type, 0, attrs, caption, q);
}

void PaperScan::other(const QJsonObject& q, const QString& id, int type, const QString& groupCaption) {
    typeScore(q, groupCaption);
    knowledge(q);
    record(id, QString(), -1, type, 0, attributesOf(q), captionOf(q, groupCaption), q);
}

} // namespace

PaperSizeLimits PaperSizeLimits::fromConfig(const MivoConfig& config) {
    PaperSizeLimits limits;
    limits.abortBytes = config.statsAbortPaperBytes();
    limits.warnBytes = config.statsWarnPaperBytes();
    return limits;
}

bool scanPaperRow(const QVariantList& row, StatsAccumulator& acc, QSet<QString>& seenCodes,
                  const PaperSizeLimits& limits) {
    const QString studentCode = row.value(0).toString();
    if (seenCodes.contains(studentCode)) {
        acc.addWarning(QLatin1String(stats_warning::kRosterInconsistent));
        return true;
    }
    seenCodes.insert(studentCode);
    const QByteArray paper = row.value(1).toByteArray();
    if (paper.size() > limits.abortBytes) {
        acc.addWarning(QLatin1String(stats_warning::kPaperTooLarge));
        ++acc.skippedPapers;
        return true;
    }
    if (paper.size() > limits.warnBytes)
        acc.addWarning(QLatin1String(stats_warning::kPaperLarge));
    QJsonParseError error;
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(paper, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        acc.addWarning(QLatin1String(stats_warning::kPaperParseFail));
        ++acc.skippedPapers;
        return true;
    }
    scanStudentPaper(doc.object(), studentCode, &acc);
    return true;
}

std::function<bool(const QVariantList&)> makePaperRowScanner(StatsAccumulator& acc, QSet<QString>& seenCodes,
                                                             PaperSizeLimits limits) {
    return [&acc, &seenCodes, limits](const QVariantList& row) { return scanPaperRow(row, acc, seenCodes, limits); };
}

void scanStudentPaper(const QJsonObject& paper, const QString& studentCode, StatsAccumulator* acc) {
    if (!acc)
        return;
    PaperScan(*acc).run(paper, studentCode);
}

} // namespace cv_mivo

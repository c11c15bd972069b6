#include "console/paper/paper_builder.h"

#include "common/qt/cv_log_qt.h"
#include "common/question_kinds.h"
#include "console/paper/json_number.h"
#include "console/paper/question_body.h"
#include "console/paper/question_select_strategy.h"

#include <QRandomGenerator64>
#include <QStringList>

namespace cv_paper {

const char* const kOptionBankCode = "bankCode";

namespace {

PaperBuildResult failure(int code, const QString& message) {
    PaperBuildResult r;
    r.code = code;
    r.message = message;
    return r;
}

// j uniform in 0..i from 32-bit draws, rejecting the biased tail.
int drawUpTo(int i) {
    const quint32 range = static_cast<quint32>(i) + 1u;
    const quint32 maxV = 0xFFFFFFFFu;
    QRandomGenerator64* gen = QRandomGenerator64::global();
    for (;;) {
        const quint32 v = static_cast<quint32>(gen->generate());
        if (v / range >= maxV / range && maxV % range != static_cast<quint32>(i))
            continue;
        return static_cast<int>(v % range);
    }
}

void shuffleChoice(Question& q) {
    auto* body = bodyAs<ChoiceBody>(q);
    if (!body || body->optionList.isEmpty())
        return;
    const QString kCode = QStringLiteral("code");
    const QString kBank = QLatin1String(kOptionBankCode);

    QVector<QJsonObject> options;
    options.reserve(body->optionList.size());
    for (int p = 0; p < body->optionList.size(); ++p) {
        QJsonObject opt = body->optionList.at(p).toObject();
        // An option shuffled before (a question drawn twice shares its body) keeps its bank code.
        if (opt.value(kBank).toString().isEmpty()) {
            QString bank = json_number::toText(opt.value(kCode));
            if (bank.isEmpty())
                bank = optionCodeForPosition(p);
            opt.insert(kBank, bank);
        }
        options.append(opt);
    }
    for (int i = 1; i < options.size(); ++i) {
        const int j = drawUpTo(i);
        if (j != i)
            std::swap(options[i], options[j]);
    }
    QJsonArray out;
    for (int p = 0; p < options.size(); ++p) {
        options[p].insert(kCode, optionCodeForPosition(p));
        out.append(options[p]);
    }
    body->optionList = out;
}

} // namespace

QString paperErrorText(int code) {
    switch (code) {
    case PaperSuccess: return QStringLiteral("success");
    case PaperInvalidTemplate: return QStringLiteral("invalid template");
    case PaperNotEnoughQuestions: return QStringLiteral("not enough questions in bank");
    case PaperDataProviderError: return QStringLiteral("data provider error");
    default: return QStringLiteral("unknown error");
    }
}

QString optionCodeForPosition(int p) {
    QString code;
    int n = p < 0 ? 0 : p;
    do {
        code.prepend(QChar(QLatin1Char(static_cast<char>('A' + n % 26))));
        n = n / 26 - 1;
    } while (n >= 0);
    return code;
}

void clearAnswers(Question& q) {
    const int t = q.type;
    if (cv_kind::isChoice(t)) {
        if (auto* b = bodyAs<ChoiceBody>(q))
            b->answer.clear();
    } else if (t == cv_kind::Judge) {
        if (auto* b = bodyAs<JudgeBody>(q))
            b->answer.clear();
    } else if (t == cv_kind::Blank) {
        if (auto* b = bodyAs<BlankBody>(q))
            b->answer.clear();
    } else if (cv_kind::isBankCode(t)) {
        if (auto* b = bodyAs<GenericBody>(q))
            b->answer.clear();
    } else if (t == cv_kind::Composite) {
        if (auto* b = bodyAs<CompositeBody>(q))
            for (Question& s : b->subQuestionList)
                clearAnswers(s);
    } else if (cv_kind::isOfficeOperation(t)) {
        if (auto* b = bodyAs<OperationBody>(q))
            b->answer.clear();
    } else if (cv_kind::isWeb(t)) {
        if (auto* b = bodyAs<WebBody>(q))
            b->answer.clear();
    }
}

void shuffleOptions(QuestionGroup& group) {
    for (Question& q : group.questionList) {
        if (cv_kind::isChoice(q.type)) {
            shuffleChoice(q);
        } else if (q.type == cv_kind::Composite) {
            if (auto* b = bodyAs<CompositeBody>(q))
                for (Question& s : b->subQuestionList)
                    if (cv_kind::isChoice(s.type))
                        shuffleChoice(s);
        }
    }
}

void shuffleQuestions(QuestionGroup& group) {
    const int n = group.questionList.size();
    if (n <= 1)
        return;
    QVector<Question> shuffled;
    shuffled.reserve(n);
    for (int idx : pickDistinctIndices(n, n))
        shuffled.append(group.questionList.at(idx));
    group.questionList = shuffled;
}

bool PaperBuilder::preValidate(const PaperTemplate& tpl, IQuestionProvider* provider) const {
    static const char* const levels[3] = {"1", "2", "3"};
    for (const TemplateModule& m : tpl.moduleList) {
        for (const TemplateGroup& g : m.groupList) {
            for (const StrategyEntry& e : g.strategyList) {
                int counts[3] = {0, 0, 0};
                if (!parseDifficultyLevels(e.difficultyLevels, counts)) {
                    CVLOGQT_WARN << "PaperBuilder::preValidate: malformed or "
                                 << "non-numeric difficultyLevels '" << e.difficultyLevels
                                 << "' in module '" << m.title << "'";
                    continue;
                }
                for (int l = 0; l < 3; ++l) {
                    if (counts[l] <= 0)
                        continue;
                    const int available = provider
                        ? provider->fetchByStrategy(e.abilityId, e.knowledgeIds,
                                                    QLatin1String(levels[l]), g.questionType).size()
                        : 0;
                    if (available < counts[l]) {
                        CVLOGQT_ERROR << "PaperBuilder::preValidate: not enough "
                                      << "questions in bank. Module='" << m.title
                                      << "' groupType=" << static_cast<int>(g.questionType)
                                      << " difficulty=" << levels[l] << " required=" << counts[l]
                                      << " available=" << available;
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

PaperBuildResult PaperBuilder::build(const PaperTemplate& tpl, IQuestionProvider* provider) const {
    if (tpl.moduleList.isEmpty())
        return failure(PaperInvalidTemplate, QStringLiteral("template has no modules"));
    if (!preValidate(tpl, provider))
        return failure(PaperNotEnoughQuestions,
                       QString::fromUtf8("pre-validation failed — insufficient questions in bank"));

    Paper paper;
    paper.id = tpl.id;
    paper.title = tpl.title;
    paper.mode = tpl.mode;
    paper.score = tpl.score;
    paper.minute = tpl.minute;
    paper.extra = tpl.extra;
    QStringList selectIds;

    const StrategySelectStrategy byStrategy;
    const FixedSelectStrategy byFixed;

    for (const TemplateModule& tm : tpl.moduleList) {
        QuestionModule module;
        module.title = tm.title;
        module.moduleDesc = tm.moduleDesc;
        module.type = tm.type;
        module.extra = tm.extra;
        for (const TemplateGroup& tg : tm.groupList) {
            QuestionGroup group;
            group.questionType = tg.questionType;
            group.questionTypeCaption = tg.questionTypeCaption;
            group.optionOrder = tg.optionOrder;
            group.questionOrder = tg.questionOrder;
            group.selectType = tg.selectType;
            group.extra = tg.extra;

            const bool hasStrategies = !tg.strategyList.isEmpty();
            const bool hasFixed = !tg.examinationPaperQuestions.isEmpty();
            if (hasStrategies && hasFixed)
                return failure(PaperInvalidTemplate,
                               QStringLiteral("group has both strategyList and fixedQuestions"));
            if (!hasStrategies && !hasFixed)
                return failure(PaperInvalidTemplate,
                               QStringLiteral("group has neither strategyList nor fixedQuestions"));
            QVector<Question> selected = hasStrategies ? byStrategy.select(tg, provider)
                                                       : byFixed.select(tg, provider);

            for (const FixedQuestionRef& ref : tg.examinationPaperQuestions) {
                if (ref.questionId.isEmpty())
                    return failure(PaperInvalidTemplate,
                                   QStringLiteral("fixed question has empty questionId"));
                bool found = false;
                for (const Question& q : selected)
                    if (q.id == ref.questionId) {
                        found = true;
                        break;
                    }
                if (!found)
                    return failure(PaperNotEnoughQuestions,
                                   QStringLiteral("fixed question not found in question bank: id=")
                                       + ref.questionId);
            }

            for (Question& q : selected)
                clearAnswers(q);
            group.questionList = selected;
            if (group.optionOrder == 1)
                shuffleOptions(group);
            if (group.questionOrder == 1)
                shuffleQuestions(group);
            if (group.selectType == 1)
                for (const Question& q : group.questionList)
                    if (!selectIds.contains(q.id))
                        selectIds.append(q.id);
            module.groupList.append(group);
        }
        paper.moduleList.append(module);
    }

    bool allSingle = true;
    for (const QuestionModule& m : paper.moduleList)
        for (const QuestionGroup& g : m.groupList) {
            if (g.selectType != 1)
                continue;
            if (g.questionList.isEmpty())
                return failure(PaperNotEnoughQuestions,
                               QStringLiteral("multi-select group in module '%1' has no questions "
                                              "(question bank exhausted)")
                                   .arg(m.title));
            if (g.questionList.size() != 1)
                allSingle = false;
        }
    if (allSingle && (selectIds.size() == 1 || selectIds.size() > 2))
        return failure(PaperInvalidTemplate,
                       QStringLiteral("paper must contain 0 or 2 distinct multi-select questions, "
                                      "got %1 (paper design error)")
                           .arg(selectIds.size()));

    if (paper.mode == QLatin1String("6") && !selectIds.isEmpty())
        paper.waitSelectQuesIds = selectIds.join(QLatin1Char(','));

    PaperBuildResult ok;
    ok.paper = paper;
    return ok;
}

void PaperBuilder::insertToAnswerMap(const Question& question, AnswerMap& map, const QString& paperId,
                                     const QString& studentCode) const {
    if (question.type == cv_kind::Composite) {
        auto* body = bodyAs<CompositeBody>(question);
        if (!body) {
            CVLOGQT_ERROR << "PaperBuilder::insertToAnswerMap: combination(type20) question skipped "
                             "seeding due to non-CompositeBody; question id="
                          << question.id << " type=" << static_cast<int>(question.type);
            return;
        }
        if (body->subQuestionList.isEmpty()) {
            CVLOGQT_WARN << "PaperBuilder::insertToAnswerMap: combination(type20) question has empty "
                            "subQuestionList, no sub rows seeded; question id="
                         << question.id;
            return;
        }
        for (const Question& s : body->subQuestionList) {
            AnswerSeed seed;
            seed.studentCode = studentCode;
            seed.paperId = paperId;
            seed.questionId = question.id;
            seed.subId = s.id;
            seed.questionType = question.type;
            seed.subType = s.type;
            seed.score = s.score;
            fillAnswerSeed(s, seed);
            map.insert(question.id + QLatin1Char(':') + s.id, seed);
        }
        return;
    }
    AnswerSeed seed;
    seed.studentCode = studentCode;
    seed.paperId = paperId;
    seed.questionId = question.id;
    seed.questionType = question.type;
    seed.subType = 0;
    seed.score = question.score;
    fillAnswerSeed(question, seed);
    map.insert(question.id, seed);
}

PaperBuildResult PaperBuilder::rebuildSelectedPaper(const Paper& paper, const QString& questionId) const {
    if (questionId.isEmpty())
        return failure(PaperInvalidTemplate, QStringLiteral("rebuildSelectedPaper: empty question id"));
    if (!isInSelectGroup(paper, questionId))
        return failure(PaperInvalidTemplate,
                       QStringLiteral("question is not in a multi-select group: %1").arg(questionId));

    Paper out = paper;
    out.moduleList.clear();
    bool keptSelectGroup = false;
    for (const QuestionModule& m : paper.moduleList) {
        QuestionModule nm;
        nm.title = m.title;
        nm.moduleDesc = m.moduleDesc;
        nm.type = m.type;
        nm.extra = m.extra;
        for (const QuestionGroup& g : m.groupList) {
            if (g.selectType != 1) {
                nm.groupList.append(g);
                continue;
            }
            if (keptSelectGroup || g.questionList.isEmpty())
                continue;
            bool holds = false;
            for (const Question& q : g.questionList)
                if (q.id == questionId) {
                    holds = true;
                    break;
                }
            if (!holds)
                continue;
            nm.groupList.append(g);
            keptSelectGroup = true;
        }
        if (!nm.groupList.isEmpty())
            out.moduleList.append(nm);
    }
    PaperBuildResult ok;
    ok.paper = out;
    return ok;
}

} // namespace cv_paper

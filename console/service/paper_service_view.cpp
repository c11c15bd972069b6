// PaperService: what the student sees of his paper: his saved answers in the reloaded paper, the
// question types his agent prepares for, and the analysis reply after submission.
#include "console/service/paper_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/question_kinds.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_binds.h"
#include "console/db/db_scope_guards.h"
#include "console/db/paper_dao.h"
#include "console/db/service_db_schema.h"
#include "console/paper/json_number.h"
#include "console/paper/paper.h"
#include "console/paper/score_rounding.h"
#include "console/service/service_runtime.h"
#include "console/service/paper_json_fields.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QJsonValue>
#include <QMutexLocker>

namespace cv_mivo {

namespace {

using paper_fields::kModuleList;
using paper_fields::kGroupList;
using paper_fields::kQuestionList;
using paper_fields::kSubQuestionList;
const QString kBody = QStringLiteral("body");
const QString kStudentAnswer = QStringLiteral("studentAnswer");
const QString kExtraInfo = QStringLiteral("extraInfo");
using paper_fields::kStudentScore;
const QString kScore = QStringLiteral("score");
const QString kTotalScore = QStringLiteral("totalScore");

QString idText(const QJsonObject& item) { return cv_paper::json_number::toText(item.value(QStringLiteral("id"))); }
int typeOf(const QJsonObject& item) { return cv_paper::json_number::toInt(item.value(QStringLiteral("type"))); }
using paper_fields::numberOr0;

// True when a work copy was applied.
bool applyWorkCopy(QJsonObject& item, const QString& key, const QHash<QString, WorkCopy>& workCopies) {
    const auto it = workCopies.constFind(key);
    if (it == workCopies.constEnd())
        return false;
    item.insert(kStudentAnswer, it->studentAnswer);
    const QJsonValue extra = it->answerDetails.value(kExtraInfo);
    if (extra.isString() || extra.isObject())
        item.insert(kExtraInfo, extra);
    return true;
}

// A composite question's sub-questions get their work copies; the question's own record (under
// its plain id) is never applied.
bool mergeComposite(QJsonObject& question, const QString& qid, const QHash<QString, WorkCopy>& workCopies) {
    const QJsonArray own = question.value(kSubQuestionList).toArray();
    QJsonObject body = question.value(kBody).toObject();
    const bool inBody = own.isEmpty();
    QJsonArray subs = inBody ? body.value(kSubQuestionList).toArray() : own;
    if (subs.isEmpty())
        return false;
    bool changed = false;
    for (int i = 0; i < subs.size(); ++i) {
        QJsonObject sub = subs.at(i).toObject();
        if (applyWorkCopy(sub, qid + QLatin1Char(':') + idText(sub), workCopies)) {
            subs[i] = sub;
            changed = true;
        }
    }
    if (!changed)
        return false;
    if (inBody) {
        body.insert(kSubQuestionList, subs);
        question.insert(kBody, body);
    } else {
        question.insert(kSubQuestionList, subs);
    }
    return true;
}

// Full marks and the student's points of one module of a final paper.
void moduleSums(const QJsonObject& module, double* full, double* got) {
    *full = 0.0;
    *got = 0.0;
    for (const QJsonValue& g : module.value(kGroupList).toArray()) {
        for (const QJsonValue& qv : g.toObject().value(kQuestionList).toArray()) {
            const QJsonObject q = qv.toObject();
            *full += numberOr0(q.value(kScore));
            if (typeOf(q) != cv_kind::Composite) {
                *got += numberOr0(q.value(kStudentScore));
                continue;
            }
            const QJsonArray subs = q.contains(kSubQuestionList)
                                        ? q.value(kSubQuestionList).toArray()
                                        : q.value(kBody).toObject().value(kSubQuestionList).toArray();
            for (const QJsonValue& s : subs)
                *got += numberOr0(s.toObject().value(kStudentScore));
        }
    }
}

QJsonObject unavailable(const char* reason) {
    return QJsonObject{{QStringLiteral("available"), false}, {QStringLiteral("reason"), QLatin1String(reason)}};
}

} // namespace

void mergeAnswersIntoPaper(QJsonObject& paper, const QHash<QString, WorkCopy>& workCopies) {
    if (!paper.contains(kModuleList))
        return;
    QJsonArray modules = paper.value(kModuleList).toArray();
    bool modulesChanged = false;
    for (int m = 0; m < modules.size(); ++m) {
        QJsonObject module = modules.at(m).toObject();
        QJsonArray groups = module.value(kGroupList).toArray();
        bool groupsChanged = false;
        for (int g = 0; g < groups.size(); ++g) {
            QJsonObject group = groups.at(g).toObject();
            QJsonArray questions = group.value(kQuestionList).toArray();
            bool questionsChanged = false;
            for (int i = 0; i < questions.size(); ++i) {
                QJsonObject q = questions.at(i).toObject();
                const QString qid = idText(q);
                const bool changed = typeOf(q) == cv_kind::Composite ? mergeComposite(q, qid, workCopies)
                                                                     : applyWorkCopy(q, qid, workCopies);
                if (changed) {
                    questions[i] = q;
                    questionsChanged = true;
                }
            }
            if (questionsChanged) {
                group.insert(kQuestionList, questions);
                groups[g] = group;
                groupsChanged = true;
            }
        }
        if (groupsChanged) {
            module.insert(kGroupList, groups);
            modules[m] = module;
            modulesChanged = true;
        }
    }
    if (modulesChanged)
        paper.insert(kModuleList, modules);
}

namespace {

// envQuesTypes found, by "<userCode>/<serviceId>" and then "<paperId>/<manualType>".
QMutex& questionTypesMutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, QHash<QString, QJsonArray>>& questionTypesKept() {
    static QHash<QString, QHash<QString, QJsonArray>> kept;
    return kept;
}

QString serviceKey(const QString& userCode, const QString& serviceId) {
    return userCode + QLatin1Char('/') + serviceId;
}

} // namespace

void forgetEnvQuesTypes(const QString& userCode, const QString& serviceId) {
    QMutexLocker lock(&questionTypesMutex());
    questionTypesKept().remove(serviceKey(userCode, serviceId));
}

QJsonArray envQuesTypes(const QString& userCode, const QString& serviceId, const QString& paperId,
                        int32_t manualType) {
    const QString service = serviceKey(userCode, serviceId);
    const QString paper = paperId + QLatin1Char('/') + QString::number(manualType);
    {
        QMutexLocker lock(&questionTypesMutex());
        const auto it = questionTypesKept().constFind(service);
        if (it != questionTypesKept().constEnd() && it->contains(paper)) return it->value(paper);
    }
    const bool onePaper = manualType != 1 && !paperId.isEmpty();
    const QStringList texts = PaperDao(userCode, serviceId).paperJsonList(onePaper ? paperId : QString());
    QList<QByteArray> bytes;
    for (const QString& t : texts)
        if (!t.isEmpty())
            bytes << t.toUtf8();
    const QJsonArray types = cv_paper::collectQuestionTypes(bytes);
    if (types.isEmpty()) {
        CVLOGQT_WARN << "envQuesTypes: no question types derived, serviceId=" + serviceId + " paperId=" + paperId +
                            " manualType=" + QString::number(manualType) +
                            " papers=" + QString::number(texts.size());
        return types;
    }
    QMutexLocker lock(&questionTypesMutex());
    questionTypesKept()[service].insert(paper, types);
    return types;
}

QJsonObject PaperService::buildAnalysisData(const QString& userCode, const QString& serviceId,
                                            const QString& studentCode) const {
    DbManager& db = DbManager::instance();
    const QString name = serviceConnectionName(userCode, serviceId);
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    QJsonObject paper;
    {
        DbConnectionGuard conn(name, path, serviceDbSchema(), false);
        if (path.isEmpty() || !conn.ok()) {
            CVLOGQT_ERROR << "PaperService::buildAnalysisData: open db failed" << path << db.lastError();
            return QJsonObject();
        }
        const QVariant stored = firstValue(db.query(
            name,
            QStringLiteral("SELECT paper FROM %1 WHERE student_code = ? ORDER BY update_secs DESC LIMIT 1")
                .arg(kTableStudentPaper()),
            {bindText(studentCode)}));
        QByteArray bytes = stored.toByteArray();
        if (bytes.isEmpty())
            bytes = stored.toString().toUtf8();
        paper = QJsonDocument::fromJson(bytes).object();
    }

    // The switches of this service only: the snapshot of another service (or none) shows nothing.
    int32_t showAnalysis = 0;
    int32_t showResult = 0;
    {
        ServiceRuntime& runtime = ServiceRuntime::instance();
        QMutexLocker lock(&runtime.dataLock());
        if (runtime.isLoaded() && runtime.serviceId() == serviceId && runtime.userCode() == userCode) {
            const RuntimeServiceConfig config = runtime.serviceConfig();
            showAnalysis = config.showAnalysis;
            showResult = config.showResult;
        }
    }

    if (paper.isEmpty()) {
        CVLOGQT_WARN << "PaperService::buildAnalysisData: no paper snapshot / parse failure for student" << studentCode;
        return QJsonObject();
    }
    if (!paper.contains(kTotalScore)) {
        CVLOGQT_INFO << "PaperService::buildAnalysisData: exam not submitted for student" << studentCode;
        return unavailable("not_submitted");
    }
    if (showAnalysis == 0 && showResult == 0) {
        CVLOGQT_INFO << "PaperService::buildAnalysisData: analysis disabled for student" << studentCode;
        return unavailable("analysis_disabled");
    }
    const double totalScore = numberOr0(paper.value(kTotalScore));
    const double paperScore = numberOr0(paper.value(QStringLiteral("paperScore")));
    const QJsonArray modules = paper.value(kModuleList).toArray();
    if (modules.isEmpty()) {
        CVLOGQT_WARN << "PaperService::buildAnalysisData: empty moduleList for student" << studentCode;
        return QJsonObject();
    }
    QJsonArray moduleScores;
    for (const QJsonValue& mv : modules) {
        const QJsonObject module = mv.toObject();
        double full = 0.0;
        double got = 0.0;
        moduleSums(module, &full, &got);
        const QJsonValue title = module.value(QStringLiteral("title"));
        moduleScores.append(QJsonObject{{QStringLiteral("id"), title},
                                        {QStringLiteral("title"), title},
                                        {kTotalScore, cv_paper::roundScore2(full)},
                                        {kStudentScore, cv_paper::roundScore2(got)}});
    }
    QJsonObject reply{{QStringLiteral("available"), true},
                      {QStringLiteral("showAnalysis"), showAnalysis},
                      {QStringLiteral("showResult"), showResult},
                      {kTotalScore, totalScore},
                      {QStringLiteral("paperScore"), paperScore},
                      {QStringLiteral("moduleScoreList"), moduleScores}};
    if (showAnalysis != 0)
        reply.insert(QStringLiteral("paper"), paper);
    return reply;
}

} // namespace cv_mivo

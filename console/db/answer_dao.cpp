#include "console/db/answer_dao.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/answer_text.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/paper/paper_engine.h"
#include "console/paper/question_body.h"
#include "console/scoring/scoring_engine.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <exception>

namespace cv_mivo {

namespace {

const char* const kSaveOp = "AnswerDao::saveStudentAnswer";

QString compact(const QJsonObject& obj) {
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

QString detailsWithExtraInfo(const QString& extraInfo) {
    return compact(QJsonObject{{QStringLiteral("answerList"), QJsonArray()},
                               {QStringLiteral("extraInfo"), extraInfo}});
}

bool isObjectiveType(int t) { return t >= 1 && t <= 4; }

// The question bank row of one question, as seeding needs it.
struct BankRow {
    QVariant abilityLevel;
    QVariant knowledgeId;
    QVariant difficultyLevel;
    QString answer;
    QString jsonStr;
    QMap<QString, QString> subAnswers;   // parsed once per question
};

// The questions of the built paper by id (the first occurrence wins), for the option codes the
// student sees and the nested sub-questions of composite rows.
QHash<QString, const cv_paper::Question*> indexQuestions(const cv_paper::Paper& paper) {
    QHash<QString, const cv_paper::Question*> index;
    for (const cv_paper::QuestionModule& m : paper.moduleList)
        for (const cv_paper::QuestionGroup& g : m.groupList)
            for (const cv_paper::Question& q : g.questionList)
                if (!index.contains(q.id))
                    index.insert(q.id, &q);
    return index;
}

const cv_paper::Question* findSub(const cv_paper::Question* q, const QString& subId) {
    if (!q)
        return nullptr;
    const auto* body = cv_paper::bodyAs<cv_paper::CompositeBody>(*q);
    if (!body)
        return nullptr;
    for (const cv_paper::Question& s : body->subQuestionList)
        if (s.id == subId)
            return &s;
    return nullptr;
}

// answer_details of a non-objective row after a save: the scorer's detail object with the
// student's "answerList" (an array) and "extraInfo" (a text or an object) copied over it.
QString mergedDetails(const std::string& scorerDetail, const QString& rawAnswer) {
    QJsonObject merged;
    const QJsonDocument detail = QJsonDocument::fromJson(QByteArray::fromStdString(scorerDetail));
    if (detail.isObject())
        merged = detail.object();
    const QJsonDocument raw = QJsonDocument::fromJson(rawAnswer.toUtf8());
    if (raw.isObject()) {
        const QJsonObject answer = raw.object();
        const QJsonValue list = answer.value(QStringLiteral("answerList"));
        if (list.isArray())
            merged.insert(QStringLiteral("answerList"), list);
        const QJsonValue extra = answer.value(QStringLiteral("extraInfo"));
        if (extra.isString() || extra.isObject())
            merged.insert(QStringLiteral("extraInfo"), extra);
    }
    return compact(merged);
}

} // namespace

int readExamState(const QString& connectionName, const QString& studentCode, bool* failed) {
    bool ok = false;
    const QList<QVariant> rows = DbManager::instance().query(
        connectionName, QStringLiteral("SELECT exam_state FROM %1 WHERE student_code = ?").arg(QLatin1String("student_state")),
        {bindText(studentCode)}, &ok);
    if (failed)
        *failed = !ok;
    if (rows.isEmpty())
        return -1;
    return firstValue(rows).toInt();
}

bool requireInExam(const QString& connectionName, const QString& studentCode, const QString& operationName,
                   bool* failed) {
    bool readFailed = false;
    const int state = readExamState(connectionName, studentCode, &readFailed);
    if (failed)
        *failed = readFailed;
    if (state == 1)
        return true;
    if (readFailed) {
        CVLOGQT_ERROR << operationName + QStringLiteral(": reject write, exam_state unreadable, studentCode=")
                      << studentCode;
        return false;
    }
    CVLOGQT_WARN << operationName + QStringLiteral(": reject write, exam_state != Is, studentCode=") << studentCode
                 << "exam_state=" << state;
    return false;
}

bool isAlternativeAlreadyChosen(const QString& connectionName, const QString& studentCode,
                                const QString& questionId) {
    const QList<QVariant> rows = DbManager::instance().query(
        connectionName,
        QStringLiteral("SELECT has_choice_ques, wait_select_ques_ids, paper FROM %1 WHERE student_code = ? "
                       "ORDER BY update_secs DESC LIMIT 1")
            .arg(QLatin1String("student_paper")),
        {bindText(studentCode)});
    if (rows.isEmpty())
        return false;
    const QVariantList row = rows.first().toList();
    if (row.size() < 3 || row.at(0).toInt() == 0)
        return false;
    const QStringList waiting = row.at(1).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (waiting.isEmpty() || !waiting.contains(questionId))
        return false;
    QByteArray paper = row.at(2).toByteArray();
    if (paper.isEmpty())
        paper = row.at(2).toString().toUtf8();
    if (paper.isEmpty())
        return false;
    return !cv_paper::isInSelectGroup(cv_paper::paperFromJsonBytes(paper), questionId);
}

AnswerDao::AnswerDao(const QString& userCode, const QString& serviceId) : userCode_(userCode), serviceId_(serviceId) {}

QString AnswerDao::connectionName() const {
    return serviceConnectionName(userCode_, serviceId_) + QStringLiteral("_a");
}

QString AnswerDao::dbPath() const { return MivoPathCfg::instance().serviceDbPath(userCode_, serviceId_); }

bool AnswerDao::isAlternativeAlreadyChosen(const QString& studentCode, const QString& questionId) const {
    DbConnectionGuard conn(serviceConnectionName(userCode_, serviceId_), dbPath(), serviceDbSchema(), false);
    if (!conn.ok())
        return false;
    return ::cv_mivo::isAlternativeAlreadyChosen(conn.name(), studentCode, questionId);
}

bool AnswerDao::initAnswerRows(const QString& connectionName, const cv_paper::Paper& paper,
                               const QString& studentCode) {
    QList<AnswerRowSeed> rows;
    return seedAnswerRows(connectionName, paper, studentCode, &rows) &&
           insertAnswerRows(connectionName, studentCode, rows);
}

bool AnswerDao::seedAnswerRows(const QString& connectionName, const cv_paper::Paper& paper,
                               const QString& studentCode, QList<AnswerRowSeed>* rows) const {
    DbManager& db = DbManager::instance();
    rows->clear();
    const cv_paper::AnswerMap map = cv_paper::PaperEngine::instance().buildAnswerMap(paper, paper.id, studentCode);
    if (map.isEmpty()) {
        CVLOGQT_WARN << "AnswerDao::initAnswerRows: empty answer map for paper" << paper.id << "student" << studentCode
                     << "userCode=" << userCode_ << "serviceId=" << serviceId_;
        return false;
    }

    // One bank read per distinct question.
    QHash<QString, BankRow> bank;
    QSet<QString> asked;
    const QString bankSql =
        QStringLiteral("SELECT question_id, ability_level, knowledge_id, difficulty_level, answer, json_str FROM %1 "
                       "WHERE question_id = ?")
            .arg(QLatin1String("question"));
    for (const cv_paper::AnswerSeed& seed : map) {
        if (asked.contains(seed.questionId))
            continue;
        asked.insert(seed.questionId);
        for (const QVariant& r : db.query(connectionName, bankSql, {bindText(seed.questionId)})) {
            const QVariantList row = r.toList();
            if (row.size() < 6)
                continue;
            BankRow b;
            b.abilityLevel = row.at(1);
            b.knowledgeId = row.at(2);
            b.difficultyLevel = row.at(3);
            b.answer = row.at(4).toString();
            b.jsonStr = row.at(5).toString();
            b.subAnswers = subQuestionAnswers(b.jsonStr);
            bank.insert(row.at(0).toString(), b);
        }
    }

    const QHash<QString, const cv_paper::Question*> questions = indexQuestions(paper);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const cv_paper::AnswerSeed& seed = it.value();
        const auto found = bank.constFind(seed.questionId);
        const bool hasBank = found != bank.constEnd();
        const BankRow b = hasBank ? found.value() : BankRow();
        const bool isSub = !seed.subId.isEmpty();
        const cv_paper::Question* question = questions.value(seed.questionId, nullptr);
        const cv_paper::Question* item = isSub ? findSub(question, seed.subId) : question;
        const QString context = QStringLiteral("student=%1 serviceId=%2").arg(studentCode, serviceId_);

        QString details = compact(seed.answerDetails);
        QString standard = isSub ? b.subAnswers.value(seed.subId) : b.answer;
        const int effectiveType = isSub ? seed.subType : seed.questionType;
        if (isObjectiveType(effectiveType)) {
            // Shuffled options carry new codes; the bank's answer uses the bank's.
            if (item)
                standard = mapChoiceStandard(*item, standard, context);
        } else {
            const QJsonValue seedExtra = seed.answerDetails.value(QStringLiteral("extraInfo"));
            QString extraInfo = seedExtra.isString() ? seedExtra.toString() : QString();
            if (extraInfo.isEmpty())
                extraInfo = subQuestionExtraInfo(b.jsonStr, seed.subId);
            standard = extraInfo;
            details = detailsWithExtraInfo(extraInfo);
            // A sub-question that saving grades as a composite is scored from the record of its
            // nested sub-questions; answer_details keeps the extraInfo text, so the record never
            // reaches the student's page.
            if (isSub && (seed.subType == 0 || seed.subType == cv_paper::question_type::Composite))
                standard = item ? compositeStandardRecord(*item, b.jsonStr, context) : QStringLiteral("[]");
        }

        const QVariantList binds{bindText(studentCode),
                                 bindText(seed.questionId),
                                 bindText(seed.subId),
                                 static_cast<int>(seed.questionType),
                                 static_cast<int>(seed.subType),
                                 hasBank ? b.abilityLevel : QVariant(0),
                                 hasBank ? b.knowledgeId : QVariant(),
                                 hasBank ? b.difficultyLevel : QVariant(0),
                                 QVariant(),
                                 bindText(standard),
                                 QVariant(),
                                 QVariant(),
                                 seed.score,
                                 0.0,
                                 QVariant(),
                                 QVariant(),
                                 0,
                                 0,
                                 0,
                                 details,
                                 now,
                                 now};
        rows->append(AnswerRowSeed{seed.questionId, seed.subId, binds});
    }
    return true;
}

bool AnswerDao::insertAnswerRows(const QString& connectionName, const QString& studentCode,
                                 const QList<AnswerRowSeed>& rows) const {
    DbManager& db = DbManager::instance();
    const QString insertSql =
        QStringLiteral("INSERT OR REPLACE INTO %1 (student_code, question_id, sub_id, question_type, sub_type, "
                       "ability_level, knowledge_id, difficulty_level, question_type_caption, answer, answer_caption, "
                       "student_answer, score, student_score, material_attach, init_material_url, state, "
                       "correct_state, up_cloud_state, answer_details, create_secs, update_secs) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
            .arg(QLatin1String("answer_dynamic"));

    for (const AnswerRowSeed& row : rows) {
        if (!db.execute(connectionName, insertSql, row.binds)) {
            CVLOGQT_ERROR << "AnswerDao::initAnswerRows: seeding row insert failed for " << "student=" << studentCode
                          << " serviceId=" << serviceId_ << " question=" << row.questionId << " sub=" << row.subId
                          << " err=" << db.lastError();
            return false;
        }
    }
    return true;
}

namespace {

// The student's exam state and the seeded row of the answer in one read, then the row graded and
// updated, on `name` (the caller's transaction). False with `err` (and `code`: not in the exam, a
// chosen alternative) when it cannot be.
bool gradeAndStore(const QString& name, const QString& studentCode, const QString& questionId, const QString& givenSub,
                   const QString& locateSub, bool composite, const QString& studentAnswer, int& code, QString& err) {
    DbManager& db = DbManager::instance();
    bool readOk = false;
    QList<QVariant> rows = db.query(
        name,
        QStringLiteral("SELECT ad.question_type, ad.sub_type, ad.answer, ad.score, ad.sub_id, ss.exam_state FROM %1 ss "
                       "LEFT JOIN %2 ad ON ad.student_code = ss.student_code AND ad.question_id = ? AND ad.sub_id = ? "
                       "WHERE ss.student_code = ?")
            .arg(QLatin1String("student_state"), QLatin1String("answer_dynamic")),
        {bindText(questionId), bindText(locateSub), bindText(studentCode)}, &readOk);
    if (!readOk) {
        code = AnswerSaveFailed;
        err = QStringLiteral("answer row unreadable: ") + db.lastError();
        return false;
    }
    const int examState = rows.isEmpty() ? -1 : rows.first().toList().value(5).toInt();
    if (examState != 1) {
        CVLOGQT_WARN << QLatin1String(kSaveOp) + QStringLiteral(": reject write, exam_state != Is, studentCode=")
                     << studentCode << "exam_state=" << examState;
        code = AnswerNotInExam;
        err = QStringLiteral("not in the exam");
        return false;
    }
    if (rows.first().toList().value(0).isNull())
        rows.clear();
    if (rows.isEmpty()) {
        if (::cv_mivo::isAlternativeAlreadyChosen(name, studentCode, questionId)) {
            code = AnswerAlternativeChosen;
            CVLOGQT_WARN << "AnswerDao::saveStudentAnswer: rejected, another alternative already chosen (multi-select-one), student="
                         << studentCode << " question=" << questionId;
            err = QStringLiteral("alternative chosen");
            return false;
        }
        CVLOGQT_ERROR << "AnswerDao::saveStudentAnswer: no seeded answer_dynamic row for" << "student" << studentCode
                      << "question" << questionId << "subId" << givenSub << "— cannot grade, refusing write";
        err = QStringLiteral("no seeded row");
        return false;
    }
    const QVariantList row = rows.first().toList();
    const int rowType = row.value(0).toInt();
    const int rowSubType = row.value(1).toInt();
    const QString standard = row.value(2).toString();
    const double fullScore = row.value(3).toDouble();
    const QString rowSub = row.value(4).toString();

    const int effectiveType = composite ? (rowSubType != 0 ? rowSubType : rowType) : rowType;
    const bool objective = isObjectiveType(effectiveType);
    if (objective && standard.isEmpty()) {
        // Exact matching would grade an empty answer against an empty standard as correct.
        CVLOGQT_WARN << "AnswerDao::saveStudentAnswer: empty standard answer, refusing to grade (inverts ExactMatch). student="
                     << studentCode << "question=" << questionId << "subId=" << rowSub;
        err = QStringLiteral("empty standard answer");
        return false;
    }
    const bool showPlain = effectiveType == cv_paper::question_type::ShowPlain;
    const QString stored = (objective || showPlain) ? studentAnswer : QStringLiteral("smile");

    namespace sc = cv_question::scoring;
    sc::ScoreResult result;
    try {
        result = sc::ScoringEngine::score(sc::ScoringEngine::registry(),
                                          static_cast<cv_paper::QuestionType>(effectiveType), standard.toStdString(),
                                          normalizeAnswerJsonForScoring(studentAnswer).toStdString(), fullScore);
    } catch (const std::exception& e) {
        CVLOGQT_ERROR << QStringLiteral("AnswerDao::saveStudentAnswer: scoring threw (%1), degrade to 0. questionId=")
                             .arg(QString::fromUtf8(e.what()))
                      << questionId << " questionType=" << effectiveType;
        result = sc::ScoreResult();
    } catch (...) {
        CVLOGQT_ERROR << "AnswerDao::saveStudentAnswer: scoring threw (unknown), degrade to 0. " << "questionId="
                      << questionId << " questionType=" << effectiveType;
        result = sc::ScoreResult();
    }

    QString details;
    if (objective)
        details = QString::fromStdString(result.detail);
    else if (!showPlain)
        details = mergedDetails(result.detail, studentAnswer);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString update =
        details.isEmpty()
            ? QStringLiteral("UPDATE %1 SET student_answer = ?, student_score = ?, correct_state = ?, state = ?, "
                             "update_secs = ? WHERE student_code = ? AND question_id = ? AND sub_id = ?")
                  .arg(QLatin1String("answer_dynamic"))
            : QStringLiteral("UPDATE %1 SET student_answer = ?, student_score = ?, correct_state = ?, state = ?, "
                             "answer_details = ?, update_secs = ? WHERE student_code = ? AND question_id = ? AND "
                             "sub_id = ?")
                  .arg(QLatin1String("answer_dynamic"));
    QVariantList binds{bindText(stored), result.score, result.state, 1};
    if (!details.isEmpty())
        binds << details;
    binds << now << bindText(studentCode) << bindText(questionId) << bindText(rowSub);

    int changed = 0;
    if (!db.execute(name, update, binds, &changed)) {
        err = db.lastError();
        return false;
    }
    if (changed != 1) {
        err = QStringLiteral("answer row not updated");
        return false;
    }
    return true;
}

} // namespace

bool AnswerDao::saveStudentAnswer(const QString& studentCode, const QString& questionId, const QString& subId,
                                  int questionType, const QString& studentAnswer, int* outcome) {
    int ignored = 0;
    int& code = outcome ? *outcome : ignored;
    code = AnswerSaveFailed;

    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(connectionName(), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "AnswerDao::saveStudentAnswer: open db failed" << path << db.lastError();
        return false;
    }
    const QString& name = conn.name();
    const QString givenSub = subId.isNull() ? QStringLiteral("") : subId;
    const bool composite = questionType == cv_paper::question_type::Composite;
    const QString locateSub = composite ? givenSub : QStringLiteral("");

    if (composite && givenSub.isEmpty()) {
        bool stateFailed = false;
        if (!requireInExam(name, studentCode, QLatin1String(kSaveOp), &stateFailed)) {
            code = stateFailed ? AnswerSaveFailed : AnswerNotInExam;
            return false;
        }
        CVLOGQT_ERROR << "AnswerDao::saveStudentAnswer: combination question requires subId to locate child row, student="
                      << studentCode << " question=" << questionId << " subId=[" << givenSub << "]" << " refusing write";
        return false;
    }

    // Checked, graded and written in the file's next group commit, against the state its commit holds.
    QString error;
    const bool saved = db.write(name, [&](const QString& writer, QString& err) {
        return gradeAndStore(writer, studentCode, questionId, givenSub, locateSub, composite, studentAnswer, code, err);
    }, DbManager::AfterCommit(), &error);
    if (!saved) {
        if (code != AnswerNotInExam && code != AnswerAlternativeChosen)
            CVLOGQT_ERROR << "AnswerDao::saveStudentAnswer failed" << error;
        return false;
    }
    code = AnswerSaved;
    return true;
}

} // namespace cv_mivo

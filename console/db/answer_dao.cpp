#include "console/db/answer_dao.h"

#include "common/qt/cv_log_qt.h"
#include "common/question_kinds.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/answer_text.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/question_dao.h"
#include "console/db/service_db_schema.h"
#include "console/db/student_states.h"
#include "console/paper/paper_engine.h"
#include "console/paper/question_body.h"
#include "console/scoring/scoring_engine.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <mutex>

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

// The seeded row of an answer with the student's exam state, as one read gives them.
struct SeededRow {
    int examState = kNoStateRow;
    bool present = false;      // the student has the row
    QVariant questionType;     // the values as stored, so that a later statement can match them
    QVariant subType;
    QVariant standard;
    QVariant fullScore;
    QString subId;
    qint64 updateSecs = -1;    // the row's update_secs as last read or written; -1 when not known
};

// The seeded rows of the students of each service file, as seeding wrote them or a save read
// them, so that a save grades without reading its row first. Only a guess: the save's write holds
// only while the row still has the values graded from, and reads them again when it has not; a
// row found changed so is kept anew. Bounded: at kMaxRows rows everything kept is dropped.
class SeededRowCache {
public:
    static SeededRowCache& instance() {
        static SeededRowCache cache;
        return cache;
    }

    bool find(const QString& path, const QString& student, const QString& questionId, const QString& sub,
              SeededRow& out) {
        std::lock_guard<std::mutex> lk(mu_);
        const QHash<QString, SeededRow>* rows = rowsOf(path, student);
        if (!rows)
            return false;
        const auto row = rows->constFind(rowKey(questionId, sub));
        if (row == rows->constEnd())
            return false;
        out = row.value();
        return true;
    }

    void keep(const QString& path, const QString& student, const QString& questionId, const QString& sub,
              const SeededRow& row) {
        if (!row.present || row.standard.toString().size() > kMaxStandardChars)
            return;
        std::lock_guard<std::mutex> lk(mu_);
        if (count_ >= kMaxRows) {
            files_.clear();
            count_ = 0;
        }
        QHash<QString, SeededRow>& rows = files_[path][student];
        const int before = rows.size();
        rows.insert(rowKey(questionId, sub), row);
        count_ += rows.size() - before;
    }

    // The row's update_secs after a committed save, when the row is kept.
    void noteUpdateSecs(const QString& path, const QString& student, const QString& questionId, const QString& sub,
                        qint64 secs) {
        std::lock_guard<std::mutex> lk(mu_);
        QHash<QString, SeededRow>* rows = rowsOf(path, student);
        if (!rows)
            return;
        const auto row = rows->find(rowKey(questionId, sub));
        if (row != rows->end())
            row->updateSecs = secs;
    }

    void forget(const QString& path, const QString& student, const QString& questionId, const QString& sub) {
        std::lock_guard<std::mutex> lk(mu_);
        if (QHash<QString, SeededRow>* rows = rowsOf(path, student))
            count_ -= rows->remove(rowKey(questionId, sub));
    }

    void forgetStudent(const QString& path, const QString& student) {
        std::lock_guard<std::mutex> lk(mu_);
        const auto file = files_.find(path);
        if (file == files_.end())
            return;
        const auto rows = file->find(student);
        if (rows == file->end())
            return;
        count_ -= rows->size();
        file->erase(rows);
    }

private:
    // The kept rows of one student in one file, or null; the caller holds mu_.
    QHash<QString, SeededRow>* rowsOf(const QString& path, const QString& student) {
        const auto file = files_.find(path);
        if (file == files_.end())
            return nullptr;
        const auto rows = file->find(student);
        return rows == file->end() ? nullptr : &rows.value();
    }

    static constexpr int kMaxRows = 32768;
    // A longer standard (the start text of a practical question) is read with the save.
    static constexpr int kMaxStandardChars = 1024;

    static QString rowKey(const QString& questionId, const QString& sub) {
        return questionId + QLatin1Char('\x1f') + sub;
    }

    std::mutex mu_;
    QHash<QString, QHash<QString, QHash<QString, SeededRow>>> files_;   // path -> student -> row
    int count_ = 0;
};

// The question bank row of one question, as seeding needs it.
struct BankRow {
    QVariant abilityLevel;
    QVariant knowledgeId;
    QVariant difficultyLevel;
    QString answer;
    QString jsonStr;
    QMap<QString, QString> subAnswers;   // parsed once per question
    ExtraInfos extraInfos;               // likewise
};

QMutex& seedBankMutex() {
    static QMutex mutex;
    return mutex;
}

// Per service file and question id: the bank row read and what was made of it.
QHash<QString, QHash<QString, QPair<QVariantList, BankRow>>>& keptBankRows() {
    static QHash<QString, QHash<QString, QPair<QVariantList, BankRow>>> rows;
    return rows;
}

// What a bank row (question_id, ability_level, knowledge_id, difficulty_level, answer, json_str)
// gives the answer rows; the same row seen again is not parsed again.
BankRow bankRowOf(const QString& path, const QVariantList& row) {
    const QString id = row.at(0).toString();
    {
        QMutexLocker lock(&seedBankMutex());
        const auto file = keptBankRows().constFind(path);
        if (file != keptBankRows().constEnd()) {
            const auto found = file->constFind(id);
            if (found != file->constEnd() && found->first == row)
                return found->second;
        }
    }
    BankRow b;
    b.abilityLevel = row.at(1);
    b.knowledgeId = row.at(2);
    b.difficultyLevel = row.at(3);
    b.answer = row.at(4).toString();
    b.jsonStr = row.at(5).toString();
    b.subAnswers = subQuestionAnswers(b.jsonStr);
    b.extraInfos = extraInfosOf(b.jsonStr);
    QMutexLocker lock(&seedBankMutex());
    keptBankRows()[path].insert(id, qMakePair(row, b));
    return b;
}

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
// student's "answerList" (an array; not for a web item, whose list is the console's grading) and
// "extraInfo" (a text or an object) copied over it.
QString mergedDetails(const std::string& scorerDetail, const QString& rawAnswer, bool keepScorerList) {
    QJsonObject merged;
    const QJsonDocument detail = QJsonDocument::fromJson(QByteArray::fromStdString(scorerDetail));
    if (detail.isObject())
        merged = detail.object();
    const QJsonDocument raw = QJsonDocument::fromJson(rawAnswer.toUtf8());
    if (raw.isObject()) {
        const QJsonObject answer = raw.object();
        const QJsonValue list = answer.value(QStringLiteral("answerList"));
        if (list.isArray() && !keepScorerList)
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
        return kNoStateRow;
    return firstValue(rows).toInt();
}

bool requireInExam(const QString& connectionName, const QString& studentCode, const QString& operationName,
                   bool* failed) {
    bool readFailed = false;
    const int state = readExamState(connectionName, studentCode, &readFailed);
    if (failed)
        *failed = readFailed;
    if (state == ExamState::InExam)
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

void AnswerDao::forgetBank(const QString& userCode, const QString& serviceId) {
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    QMutexLocker lock(&seedBankMutex());
    keptBankRows().remove(path);
}

void AnswerDao::forgetSeededRows(const QString& studentCode) const {
    SeededRowCache::instance().forgetStudent(dbPath(), studentCode);
}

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

bool AnswerDao::seedAnswerRows(const QString& connectionName, const cv_paper::Paper& paper, const QString& studentCode,
                               QList<AnswerRowSeed>* rows) const {
    rows->clear();
    const cv_paper::AnswerMap map = cv_paper::PaperEngine::instance().buildAnswerMap(paper, paper.id, studentCode);
    if (map.isEmpty()) {
        CVLOGQT_WARN << "AnswerDao::initAnswerRows: empty answer map for paper" << paper.id << "student" << studentCode
                     << "userCode=" << userCode_ << "serviceId=" << serviceId_;
        return false;
    }

    // One bank read per distinct question (kept for the service's later starts).
    const QString path = dbPath();
    const QuestionDao questionBank(userCode_, serviceId_);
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
        for (const QVariant& r : questionBank.bankQuery(connectionName, bankSql, {bindText(seed.questionId)})) {
            const QVariantList row = r.toList();
            if (row.size() < 6)
                continue;
            bank.insert(row.at(0).toString(), bankRowOf(path, row));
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
        if (cv_kind::isObjective(effectiveType)) {
            // Shuffled options carry new codes; the bank's answer uses the bank's.
            if (item)
                standard = mapChoiceStandard(*item, standard, context);
        } else {
            const QJsonValue seedExtra = seed.answerDetails.value(QStringLiteral("extraInfo"));
            QString extraInfo = seedExtra.isString() ? seedExtra.toString() : QString();
            if (extraInfo.isEmpty())
                extraInfo = b.extraInfos.of(seed.subId);
            standard = extraInfo;
            details = detailsWithExtraInfo(extraInfo);
            // A sub-question that saving grades as a composite is scored from the record of its
            // nested sub-questions; answer_details keeps the extraInfo text, so the record never
            // reaches the student's page.
            if (isSub && (seed.subType == 0 || seed.subType == cv_kind::Composite))
                standard = item ? compositeStandardRecord(*item, b.jsonStr, context) : QStringLiteral("[]");
            // A web item is graded by the console from its own items, references and checks.
            if (cv_kind::isWeb(effectiveType))
                standard = item ? cv_paper::webStandardRecord(*item) : QStringLiteral("{}");
        }

        const QVector<QVariant> binds{bindText(studentCode),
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

QList<AnswerRowStatement> AnswerDao::answerRowStatements(const QList<AnswerRowSeed>& rows) {
    constexpr int kColumns = 22;
    // Many rows to a statement: each statement is prepared, stepped and journalled once (40 rows
    // bind 880 values, below any build's limit of bound values).
    constexpr int kRowsPerStatement = 40;
    const QString head =
        QStringLiteral("INSERT OR REPLACE INTO %1 (student_code, question_id, sub_id, question_type, sub_type, "
                       "ability_level, knowledge_id, difficulty_level, question_type_caption, answer, answer_caption, "
                       "student_answer, score, student_score, material_attach, init_material_url, state, "
                       "correct_state, up_cloud_state, answer_details, create_secs, update_secs) VALUES ")
            .arg(QLatin1String("answer_dynamic"));
    const QString rowValues = QStringLiteral("(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    QList<AnswerRowStatement> statements;
    for (int first = 0; first < rows.size(); first += kRowsPerStatement) {
        AnswerRowStatement st;
        st.first = first;
        st.count = std::min(kRowsPerStatement, static_cast<int>(rows.size()) - first);
        st.sql = head;
        st.binds.reserve(st.count * kColumns);
        for (int i = 0; i < st.count; ++i) {
            if (i > 0)
                st.sql += QLatin1Char(',');
            st.sql += rowValues;
            st.binds += rows.at(first + i).binds;
        }
        statements << st;
    }
    return statements;
}

bool AnswerDao::insertAnswerRows(const QString& connectionName, const QString& studentCode,
                                 const QList<AnswerRowSeed>& rows) const {
    // A student without rows (every first start) gets plain inserts of one row each: such a
    // statement needs no statement journal, which would encrypt a copy of every page it changes
    // (three indexes and the table for each row). Rows already there are replaced as before.
    bool read = false;
    const QList<QVariant> existing = DbManager::instance().query(
        connectionName, QStringLiteral("SELECT 1 FROM answer_dynamic WHERE student_code = ? LIMIT 1"),
        {bindText(studentCode)}, &read);
    if (!read)
        return false;
    if (!existing.isEmpty())
        return insertAnswerRows(connectionName, studentCode, rows, answerRowStatements(rows));
    static const QString kInsert =
        QStringLiteral("INSERT INTO answer_dynamic (student_code, question_id, sub_id, question_type, sub_type, "
                       "ability_level, knowledge_id, difficulty_level, question_type_caption, answer, answer_caption, "
                       "student_answer, score, student_score, material_attach, init_material_url, state, "
                       "correct_state, up_cloud_state, answer_details, create_secs, update_secs) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    // One statement, prepared once for all the rows.
    QVector<QVector<QVariant>> values;
    values.reserve(rows.size());
    for (const AnswerRowSeed& row : rows)
        values << row.binds;
    SeededRowCache::instance().forgetStudent(dbPath(), studentCode);
    int failed = -1;
    if (!DbManager::instance().executeEach(connectionName, kInsert, values, &failed)) {
        logFailedRows(studentCode, rows.value(failed), 1);
        return false;
    }
    keepSeededRows(studentCode, rows);
    return true;
}

void AnswerDao::logFailedRows(const QString& studentCode, const AnswerRowSeed& first, int count) const {
    CVLOGQT_ERROR << "AnswerDao::initAnswerRows: seeding row insert failed for " << "student=" << studentCode
                  << " serviceId=" << serviceId_ << " rows from question=" << first.questionId << " sub=" << first.subId
                  << " count=" << count << " err=" << DbManager::instance().lastError();
}

// The rows are kept as written, for the saves to grade by.
void AnswerDao::keepSeededRows(const QString& studentCode, const QList<AnswerRowSeed>& rows) const {
    SeededRowCache& cache = SeededRowCache::instance();
    const QString path = dbPath();
    for (const AnswerRowSeed& row : rows) {
        const QVector<QVariant>& binds = row.binds;
        SeededRow kept;
        kept.present = true;
        kept.questionType = binds.at(3);
        kept.subType = binds.at(4);
        kept.standard = binds.at(9);
        kept.fullScore = binds.at(12);
        kept.subId = binds.at(2).toString();
        kept.updateSecs = binds.at(21).toLongLong();
        cache.keep(path, studentCode, row.questionId, kept.subId, kept);
    }
}

bool AnswerDao::insertAnswerRows(const QString& connectionName, const QString& studentCode,
                                 const QList<AnswerRowSeed>& rows, const QList<AnswerRowStatement>& statements) const {
    DbManager& db = DbManager::instance();
    SeededRowCache::instance().forgetStudent(dbPath(), studentCode);
    for (const AnswerRowStatement& st : statements) {
        if (!db.executeVector(connectionName, st.sql, st.binds)) {
            logFailedRows(studentCode, rows.at(st.first), st.count);
            return false;
        }
    }
    keepSeededRows(studentCode, rows);
    return true;
}

namespace {

// One read of the student's state joined with the row the answer goes to. False with `err` when
// the statement fails.
bool readSeededRow(const QString& name, const QString& studentCode, const QString& questionId,
                   const QString& locateSub, SeededRow& out, QString& err) {
    DbManager& db = DbManager::instance();
    bool readOk = false;
    const QList<QVariant> rows = db.query(
        name,
        QStringLiteral("SELECT ad.question_type, ad.sub_type, ad.answer, ad.score, ad.sub_id, ss.exam_state, "
                       "ad.update_secs FROM %1 ss "
                       "LEFT JOIN %2 ad ON ad.student_code = ss.student_code AND ad.question_id = ? AND ad.sub_id = ? "
                       "WHERE ss.student_code = ?")
            .arg(QLatin1String("student_state"), QLatin1String("answer_dynamic")),
        {bindText(questionId), bindText(locateSub), bindText(studentCode)}, &readOk);
    if (!readOk) {
        err = QStringLiteral("answer row unreadable: ") + db.lastError();
        return false;
    }
    out = SeededRow();
    if (rows.isEmpty())
        return true;
    const QVariantList row = rows.first().toList();
    out.examState = row.value(5).toInt();
    out.present = !row.value(0).isNull();
    if (out.present) {
        out.questionType = row.value(0);
        out.subType = row.value(1);
        out.standard = row.value(2);
        out.fullScore = row.value(3);
        out.subId = row.value(4).toString();
        out.updateSecs = row.value(6).isNull() ? -1 : row.value(6).toLongLong();
    }
    return true;
}

// What a save stores in the row.
struct GradedAnswer {
    QString stored;
    double score = 0.0;
    int state = 0;
    QString details;   // empty: answer_details stays
};

// The type a row is graded as: a composite question's sub-question by its own type when it has one.
int gradedTypeOf(const SeededRow& row, bool composite) {
    const int rowType = row.questionType.toInt();
    const int rowSubType = row.subType.toInt();
    return composite ? (rowSubType != 0 ? rowSubType : rowType) : rowType;
}

// A web row's standard record with the verdicts of the question's checks on the student's work
// under "checked" (none: the record as it is).
QString withCheckVerdicts(const QString& standard, const QJsonObject& verdicts) {
    QJsonObject record = QJsonDocument::fromJson(standard.toUtf8()).object();
    record.remove(QStringLiteral("checked"));
    if (!verdicts.isEmpty())
        record.insert(QStringLiteral("checked"), verdicts);
    return compact(record);
}

// The gate of answerGate on a read row; logs a refusal.
int gateOf(const SeededRow& row, const QString& studentCode, const QString& questionId, bool composite,
           int postedType, const AnswerOrigin& origin) {
    const int outcome =
        answerGate(row.questionType.toInt(), row.subType.toInt(), composite, postedType, origin);
    if (outcome != AnswerSaved)
        CVLOGQT_WARN << "AnswerDao::saveStudentAnswer: refused, student=" << studentCode << "question=" << questionId
                     << "subId=" << row.subId << "storedType=" << row.questionType.toInt()
                     << "storedSubType=" << row.subType.toInt() << "postedType=" << postedType
                     << "postedSubType=" << origin.postedSubType << "fromAgent=" << origin.fromAgent
                     << (outcome == AnswerTypeMismatch ? "(type mismatch)" : "(operation grade not from the agent)");
    return outcome;
}

// False for an objective row without a standard answer, which is never graded.
bool isGradable(const SeededRow& row, bool composite) {
    return !cv_kind::isObjective(gradedTypeOf(row, composite)) || !row.standard.toString().isEmpty();
}

// The student's answer graded against the row by the scoring registry. False with `err` for a row
// that cannot be graded (see isGradable).
bool gradeAnswer(const SeededRow& row, const QString& studentCode, const QString& questionId, bool composite,
                 const QString& studentAnswer, const AnswerOrigin& origin, GradedAnswer& out, QString& err) {
    QString standard = row.standard.toString();
    const int effectiveType = gradedTypeOf(row, composite);
    const bool web = cv_kind::isWeb(effectiveType);
    if (web)
        standard = withCheckVerdicts(standard, origin.webChecks);
    const bool objective = cv_kind::isObjective(effectiveType);
    if (!isGradable(row, composite)) {
        // Exact matching would grade an empty answer against an empty standard as correct.
        CVLOGQT_WARN << "AnswerDao::saveStudentAnswer: empty standard answer, refusing to grade (inverts ExactMatch). student="
                     << studentCode << "question=" << questionId << "subId=" << row.subId;
        err = QStringLiteral("empty standard answer");
        return false;
    }
    const bool showPlain = effectiveType == cv_kind::ShowPlain;
    out.stored = (objective || showPlain) ? studentAnswer : QStringLiteral("smile");

    namespace sc = cv_question::scoring;
    sc::ScoreResult result;
    try {
        result = sc::ScoringEngine::score(sc::ScoringEngine::registry(),
                                          static_cast<cv_paper::QuestionType>(effectiveType), standard.toStdString(),
                                          normalizeAnswerJsonForScoring(studentAnswer).toStdString(),
                                          row.fullScore.toDouble());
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
    out.score = result.score;
    out.state = result.state;
    out.details.clear();
    if (objective)
        out.details = QString::fromStdString(result.detail);
    else if (!showPlain)
        out.details = mergedDetails(result.detail, studentAnswer, web);
    return true;
}

// The statement that writes the graded answer to the student's row, stamped `secs`. With
// `gradedFrom`, it changes the row only while the row still holds the values it was graded from
// and the student is still in the exam; when the row is known to carry the stamp already, it
// leaves update_secs out of its changes (a changed update_secs rewrites the row's entry of
// idx_ans_dyn_stu, one more encrypted page in the commit) and holds only while the stamp is that.
void updateOfGraded(const QString& studentCode, const QString& questionId, const QString& rowSub,
                    const GradedAnswer& graded, const SeededRow* gradedFrom, qint64 secs, QString& sql,
                    QVariantList& binds) {
    // OR FAIL: a one-row change needs no statement journal (which would encrypt a copy of every
    // page it changes); a refused row is refused before anything of it is written.
    static const QString kSet = QStringLiteral("UPDATE OR FAIL answer_dynamic SET student_answer = ?, "
                                               "student_score = ?, correct_state = ?, state = ?");
    static const QString kDetails = QStringLiteral(", answer_details = ?");
    static const QString kWhere = QStringLiteral(" WHERE student_code = ? AND question_id = ? AND sub_id = ?");
    static const QString kStamp = QStringLiteral(", update_secs = ?") + kWhere;
    static const QString kStamped = kWhere + QStringLiteral(" AND update_secs = ?");
    static const QString kSame =
        QStringLiteral(" AND question_type IS ? AND sub_type IS ? AND answer IS ? AND score IS ? AND EXISTS (SELECT 1 "
                       "FROM student_state WHERE student_code = ? AND exam_state = %1)")
            .arg(stored(ExamState::InExam));
    static const QString kPlain = kSet + kStamp;
    static const QString kWithDetails = kSet + kDetails + kStamp;
    static const QString kPlainIfSame = kPlain + kSame;
    static const QString kWithDetailsIfSame = kWithDetails + kSame;
    static const QString kPlainIfStamped = kSet + kStamped + kSame;
    static const QString kWithDetailsIfStamped = kSet + kDetails + kStamped + kSame;
    const bool withDetails = !graded.details.isEmpty();
    const bool stamped = gradedFrom && gradedFrom->updateSecs == secs;
    if (!gradedFrom)
        sql = withDetails ? kWithDetails : kPlain;
    else if (stamped)
        sql = withDetails ? kWithDetailsIfStamped : kPlainIfStamped;
    else
        sql = withDetails ? kWithDetailsIfSame : kPlainIfSame;

    binds = QVariantList{bindText(graded.stored), graded.score, graded.state, 1};
    if (withDetails)
        binds << graded.details;
    if (stamped)
        binds << bindText(studentCode) << bindText(questionId) << bindText(rowSub) << secs;
    else
        binds << secs << bindText(studentCode) << bindText(questionId) << bindText(rowSub);
    if (gradedFrom)
        binds << gradedFrom->questionType << gradedFrom->subType << gradedFrom->standard << gradedFrom->fullScore
              << bindText(studentCode);
}

// The student's exam state and the seeded row of the answer in one read (into `row`), then the row
// graded and updated, on `name` (the caller's transaction). False with `err` (and `code`: not in
// the exam, a chosen alternative) when it cannot be.
bool gradeAndStore(const QString& name, const QString& studentCode, const QString& questionId, const QString& givenSub,
                   const QString& locateSub, bool composite, int postedType, const AnswerOrigin& origin,
                   const QString& studentAnswer, SeededRow& row, int& code, QString& err) {
    if (!readSeededRow(name, studentCode, questionId, locateSub, row, err)) {
        code = AnswerSaveFailed;
        return false;
    }
    // The gate first, as the save's grading ahead of the commit applies it.
    const int gate = row.present ? gateOf(row, studentCode, questionId, composite, postedType, origin) : AnswerSaved;
    if (gate != AnswerSaved) {
        code = gate;
        err = QStringLiteral("refused by the answer gate");
        return false;
    }
    if (row.examState != ExamState::InExam) {
        CVLOGQT_WARN << QLatin1String(kSaveOp) + QStringLiteral(": reject write, exam_state != Is, studentCode=")
                     << studentCode << "exam_state=" << row.examState;
        code = AnswerNotInExam;
        err = QStringLiteral("not in the exam");
        return false;
    }
    if (!row.present) {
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
    GradedAnswer graded;
    if (!gradeAnswer(row, studentCode, questionId, composite, studentAnswer, origin, graded, err))
        return false;
    QString update;
    QVariantList binds;
    const qint64 secs = QDateTime::currentSecsSinceEpoch();
    updateOfGraded(studentCode, questionId, row.subId, graded, nullptr, secs, update, binds);
    DbManager& db = DbManager::instance();
    int changed = 0;
    if (!db.execute(name, update, binds, &changed)) {
        err = db.lastError();
        return false;
    }
    if (changed != 1) {
        err = QStringLiteral("answer row not updated");
        return false;
    }
    row.updateSecs = secs;
    return true;
}

} // namespace

int answerGate(int questionType, int subType, bool composite, int postedType, const AnswerOrigin& origin) {
    const bool namedAsStored = composite ? questionType == cv_kind::Composite &&
                                               (origin.postedSubType == 0 || origin.postedSubType == subType)
                                         : postedType == questionType;
    if (!namedAsStored)
        return AnswerTypeMismatch;
    const int graded = composite && subType != 0 ? subType : questionType;
    if (cv_kind::isOtherOffice(graded) || graded == cv_kind::Browser) return AnswerOperationRefused;
    if ((cv_kind::isOfficeDocument(graded) || cv_kind::isWeb(graded)) && !origin.fromAgent)
        return AnswerOperationRefused;
    return AnswerSaved;
}

bool AnswerDao::saveStudentAnswer(const QString& studentCode, const QString& questionId, const QString& subId,
                                  int questionType, const QString& studentAnswer, int* outcome,
                                  const AnswerOrigin& origin) {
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
    const bool composite = questionType == cv_kind::Composite;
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

    // Graded ahead from the last commit (on a reader, beside the writer's batches), so that the
    // file's next group commit only has to check that the row and the student's state are still
    // what the grade was made from, and write it. When they are not (or the row could not be
    // graded ahead), the commit reads, grades and writes against the state it holds.
    SeededRowCache& cache = SeededRowCache::instance();
    SeededRow ahead;
    GradedAnswer graded;
    QString error;
    bool gradedAhead = false;
    if (!db.ownsTransactionOnFile(name)) {
        bool inExam = true;   // as far as the kept row tells: the commit checks it
        bool kept = cache.find(path, studentCode, questionId, locateSub, ahead);
        // A kept row that the gate refuses is read again: the refusal stands only on the row as it is.
        if (kept && ahead.present &&
            answerGate(ahead.questionType.toInt(), ahead.subType.toInt(), composite, questionType, origin) != AnswerSaved)
            kept = false;
        if (!kept) {
            if (!readSeededRow(name, studentCode, questionId, locateSub, ahead, error)) {
                CVLOGQT_ERROR << "AnswerDao::saveStudentAnswer failed" << error;
                return false;
            }
            cache.keep(path, studentCode, questionId, locateSub, ahead);
            inExam = ahead.examState == ExamState::InExam;
            const int gate =
                ahead.present ? gateOf(ahead, studentCode, questionId, composite, questionType, origin) : AnswerSaved;
            if (gate != AnswerSaved) {
                code = gate;
                return false;
            }
        }
        gradedAhead = inExam && ahead.present && isGradable(ahead, composite) &&
                      gradeAnswer(ahead, studentCode, questionId, composite, studentAnswer, origin, graded, error);
    }
    // Without the grade made ahead, or when its statement changes no row: read, graded and
    // written against the state the commit holds.
    const DbManager::WriteBody againstCommit = [&](const QString& writer, QString& err) {
        SeededRow current;
        const bool stored = gradeAndStore(writer, studentCode, questionId, givenSub, locateSub, composite,
                                          questionType, origin, studentAnswer, current, code, err);
        if (current.present)
            cache.keep(path, studentCode, questionId, locateSub, current);
        else
            cache.forget(path, studentCode, questionId, locateSub);
        return stored;
    };
    bool saved = false;
    if (gradedAhead) {
        QString update;
        QVariantList binds;
        const qint64 secs = QDateTime::currentSecsSinceEpoch();
        updateOfGraded(studentCode, questionId, ahead.subId, graded, &ahead, secs, update, binds);
        saved = db.writeOne(name, update, binds, againstCommit, DbManager::AfterCommit(), &error);
        // The next save of the row in the same second need not move its stamp. Only a guess: that
        // statement holds only while the row carries the stamp.
        if (saved)
            cache.noteUpdateSecs(path, studentCode, questionId, locateSub, secs);
    } else {
        saved = db.write(name, againstCommit, DbManager::AfterCommit(), &error);
    }
    if (!saved) {
        if (code != AnswerNotInExam && code != AnswerAlternativeChosen && code != AnswerOperationRefused &&
            code != AnswerTypeMismatch)
            CVLOGQT_ERROR << "AnswerDao::saveStudentAnswer failed" << error;
        return false;
    }
    code = AnswerSaved;
    return true;
}

} // namespace cv_mivo

#include "console/service/answer_static_provider.h"

#include "common/qt/cv_log_qt.h"
#include "console/db/db_binds.h"
#include "console/db/paper_dao.h"

#include <QJsonDocument>
#include <QVariantList>

namespace cv_mivo {

AnswerStaticProvider::AnswerStaticProvider(DbManager& db, const QString& connectionName, const QString& studentCode)
    : db_(db), connectionName_(connectionName), studentCode_(studentCode) {
    load();
}

void AnswerStaticProvider::load() {
    seeds_.clear();
    standardAnswers.clear();
    const QList<QVariant> rows = db_.query(
        connectionName_,
        QStringLiteral("SELECT student_code, question_id, sub_id, question_type, sub_type, ability_level, knowledge_id, "
                       "difficulty_level, question_type_caption, answer, answer_caption, student_answer, score, "
                       "student_score, material_attach, init_material_url, state, correct_state, up_cloud_state, "
                       "answer_details, create_secs, update_secs FROM %1 WHERE student_code = ?")
            .arg(kTableAnswerStatic()),
        {bindText(studentCode_)});
    for (const QVariant& r : rows) {
        const QVariantList row = r.toList();
        if (row.size() < 22)
            continue;
        cv_paper::AnswerSeed seed;
        seed.studentCode = studentCode_;
        seed.questionId = row.at(1).toString();
        seed.subId = row.at(2).toString();
        seed.questionType = static_cast<cv_paper::QuestionType>(row.at(3).toInt());
        seed.subType = static_cast<cv_paper::QuestionType>(row.at(4).toInt());
        seed.extraInfo = row.at(11).toString();
        seed.studentAnswer = row.at(11).toString();
        seed.score = row.at(12).toDouble();
        seed.studentScore = row.at(13).toDouble();
        seed.state = row.at(16).toInt();
        seed.correctState = row.at(17).toInt();
        seed.upCloudState = row.at(18).toInt();
        QByteArray details = row.at(19).toByteArray();
        const QJsonDocument doc = QJsonDocument::fromJson(details);
        seed.answerDetails = doc.isObject() ? doc.object() : QJsonObject();

        const QString key = seed.subId.isEmpty() ? seed.questionId : seed.questionId + QLatin1Char(':') + seed.subId;
        seeds_.insert(key, seed);
        standardAnswers.insert(key, row.at(9).toString());
    }
    CVLOGQT_INFO << "AnswerStaticProvider: loaded" << seeds_.size() << "answer_static row(s) for student" << studentCode_;
}

} // namespace cv_mivo

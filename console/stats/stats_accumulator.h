// What the scan of the submitted papers collects for one statistics report: a record per
// question, sub-question and assessment point with its option counts, one row per scanned
// student, per-knowledge-point sums and the warnings raised. Filled by the scan
// (stats_scan.h), completed by generation, read by the builders (stats_summary.h,
// stats_question_info.h, stats_knowledge.h). Owned by one report build; never shared.
#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

namespace cv_mivo {

struct OptionStat {
    QString code;       // the bank code when the option carries one, else its code
    QString content;
    int count = 0;      // papers whose answer chose it
    QString id;
    bool isCorrect = false;
    // What the option is across papers whose options were relabelled: its id when not empty,
    // else its bank code, else its code.
    QString identity;
};

struct QuestionStat {
    QString questionId;         // id of the top-level question
    int type = 0;               // 20 for sub-questions and their assessment points
    QString subId;              // empty for a top-level question
    int subType = 0;            // 0 for a top-level question
    QString typeCaption;
    QString description;
    QString rightAnswer;
    QString analysis;           // filled by generation from the exam database
    int difficultyLevel = 0;
    QString difficultyLevelCaption;
    int abilityLevel = 0;
    QString abilityLevelCaption;
    QString knowledgeId;
    QString knowledgeIdCaption;
    bool isPoint = false;       // an assessment point
    QString pointName;
    int index = 0;              // the point's position in its answer list
    bool pointNameEmpty = false;
    QString parentId;           // a point's top-level question
    int drawCount = 0;
    int answerCount = 0;
    int correctCount = 0;
    std::vector<OptionStat> options;   // built once, from the first paper that showed it
    int unmatchedCount = 0;
};

struct TypeScoreSum {
    QString typeCaption;
    double fullScore = 0.0;
    double score = 0.0;
};

struct StudentStatRow {
    QString studentCode;
    QString name;
    QString className;
    QString sex;
    double fullScore = 0.0;
    double obtainedScore = 0.0;
    bool hasDuration = false;
    int64_t durationSecs = 0;
    int64_t overtimeSecs = 0;
    QList<TypeScoreSum> typeScores;   // ascending caption
};

struct ScoreSums {
    double scoreSum = 0.0;
    double fullScoreSum = 0.0;
};

struct KnowledgeStat {
    QString knowledgeId;
    QString caption;
    double fullScoreSum = 0.0;
    double scoreSum = 0.0;
    std::map<int, ScoreSums> byType;
    QList<double> studentRates;   // percent, not rounded, one per student with full marks on it
};

struct StatsAccumulator {
    std::map<QString, QuestionStat> questionStats;   // keyed by statsItemKey
    QList<StudentStatRow> students;                   // scan order
    QStringList warnings;                             // in the order raised, duplicates kept
    QMap<QString, int> drawCounts;                    // top-level composite / operation question id
    QMap<QString, int> answeredCounts;                // statsUnitKey of an operation (sub-)question
    QMap<QString, int> allCorrectCounts;              // the same, every point judged correct
    std::map<QString, KnowledgeStat> knowledge;
    QSet<QString> questionsWithoutKnowledge;
    QString firstQuestionWithoutKnowledge;
    int skippedPapers = 0;
    bool hasPassLine = false;
    double passLine = 0.0;

    void addWarning(const QString& code) { warnings.append(code); }
};

// Gives every assessment-point record the draw count of its parent question (0 when the parent
// has none); generation runs it after the scan, before the builders.
void fillPointDrawCounts(StatsAccumulator& acc);

// Warning codes of the statistics report.
namespace stats_warning {
constexpr const char* kPaperLarge = "W_PaperLarge";
constexpr const char* kPaperTooLarge = "W_PaperTooLarge";
constexpr const char* kPaperParseFail = "W_PaperParseFail";
constexpr const char* kRosterInconsistent = "W_RosterInconsistent";
constexpr const char* kTypeCaptionMissing = "W_TypeCaptionMissing";
constexpr const char* kPointNotJudged = "W_PointNotJudged";
constexpr const char* kDurationAnomaly = "W_DurationAnomaly";
constexpr const char* kDurationOverLimit = "W_DurationOverLimit";
} // namespace stats_warning

} // namespace cv_mivo

// Times building a 100-question paper from a template against an in-memory bank (with its answer
// map), and grading 100,000 answers of mixed types through the scoring registry.
#include "bench/verdict.h"
#include "common/cv_log.h"
#include "console/paper/paper_engine.h"
#include "console/paper/paper_template.h"
#include "console/scoring/scoring_engine.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A bank held as JSON, read afresh on every fetch as the database-backed bank does.
class MemoryBank : public cv_paper::IQuestionProvider {
public:
    QVector<cv_paper::Question> fetchByStrategy(const QString&, const QString&, const QString& level,
                                                cv_paper::QuestionType type) override {
        QVector<cv_paper::Question> out;
        for (const auto& q : questions)
            if (q.value("type").toInt() == type && q.value("level").toString() == level)
                out.append(cv_paper::questionFromJson(q));
        return out;
    }
    cv_paper::Question fetchById(const QString& id) override {
        for (const auto& q : questions)
            if (q.value("id").toString() == id)
                return cv_paper::questionFromJson(q);
        return cv_paper::Question();
    }
    std::vector<QJsonObject> questions;
};

QJsonArray options(int n) {
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(QJsonObject{{"code", QString(QChar('A' + i))}, {"content", QString("option %1").arg(i)}});
    return out;
}

MemoryBank makeBank() {
    MemoryBank bank;
    int seq = 0;
    auto add = [&](int type, const char* level, QJsonObject q) {
        q.insert("id", QString("q%1").arg(seq++));
        q.insert("type", type);
        q.insert("level", level);
        bank.questions.push_back(q);
    };
    for (const char* level : {"1", "2", "3"}) {
        for (int i = 0; i < 40; ++i)
            add(1, level, {{"answer", "B"}, {"optionList", options(4)}, {"stem", "single choice stem"}});
        for (int i = 0; i < 20; ++i)
            add(2, level, {{"answer", "A,C"}, {"optionList", options(5)}});
        for (int i = 0; i < 20; ++i)
            add(3, level, {{"answer", "T"}});
        for (int i = 0; i < 20; ++i)
            add(4, level, {{"answer", "x$$$y"}});
    }
    QJsonArray subs;
    for (int s = 0; s < 3; ++s)
        subs.append(QJsonObject{{"id", QString("s%1").arg(s)}, {"type", 1}, {"weight", 1}, {"optionList", options(4)}});
    for (int i = 0; i < 10; ++i)
        add(20, "1", {{"subQuestionList", subs}});
    for (int i = 0; i < 10; ++i)
        add(21, "1", {{"answer", "doc"}, {"extraInfo", "op"}, {"answerList", QJsonArray{QJsonObject{{"itemId", "r"}}}}});
    for (int i = 0; i < 10; ++i)
        add(52, "1", {{"weightType", "1"}, {"items", QJsonArray{QJsonObject{{"itemId", "w"}}}}});
    return bank;
}

// 100 questions: 40 single choice, 20 multiple, 10 judge, 10 blanks, 10 composite, 5 + 5 practical.
QJsonObject makeTemplate() {
    auto group = [](int type, const char* levels, double score) {
        return QJsonObject{{"questionType", type}, {"optionOrder", 1}, {"questionOrder", 1},
                           {"strategyList", QJsonArray{QJsonObject{{"difficultyLevels", levels}, {"score", score}}}}};
    };
    QJsonArray groups{group(1, "20,10,10", 1), group(2, "10,5,5", 2), group(3, "5,5,0", 1),
                      group(4, "4,3,3", 2), group(20, "10,0,0", 3), group(21, "5,0,0", 4), group(52, "5,0,0", 4)};
    return QJsonObject{{"id", "bench"}, {"title", "Benchmark paper"}, {"score", 200},
                       {"moduleList", QJsonArray{QJsonObject{{"title", "All"}, {"groupList", groups}}}}};
}

struct Answer {
    cv_paper::QuestionType type;
    std::string standard;
    std::string answer;
    double full;
};

std::vector<Answer> answerMix() {
    return {
        {1, "B", "B", 2},
        {1, "B", "C", 2},
        {2, "A,C", "C, A", 4},
        {3, "T", "T", 1},
        {4, "x###ex$$$y$$$z", "ex,$$$,y,$$$,q", 3},
        {21, "op", R"({"answerList":[{"itemId":"a","weight":2,"isCorrect":true},{"itemId":"b","isCorrect":false},{"itemId":"c","isRight":true}],"extraInfo":"e"})", 8},
        {52, R"({"weightType":"2","items":[{"itemId":"a","weight":0.5,"answer":"x"},{"itemId":"b","weight":0.5}],"checked":{"b":true}})",
         R"({"answerList":[{"itemId":"a","studentAnswer":"x"},{"itemId":"b"}],"extraInfo":""})", 10},
        {60, "", R"({"items":[{"itemId":"a","isRight":true},{"itemId":"b","isRight":false}]})", 4},
        {20, R"([{"id":"a","type":1,"answer":"B","score":2},{"id":"b","type":4,"answer":"x$$$y","score":3}])",
         R"([{"id":"a","stuAnswer":"B"},{"id":"b","stuAnswer":"x,$$$,q"}])", 5},
        {105, "", "", 1},
    };
}

} // namespace

int main() {
    const QString logDir = QDir::temp().filePath("cv_bench_paper_scoring");
    cv_common::CvLog::instance().init(logDir.toStdString(), "bench.log", "", 5, 5, 10, 20, 10);

    MemoryBank bank = makeBank();
    const cv_paper::PaperTemplate tpl = cv_paper::templateFromJson(makeTemplate());
    cv_paper::PaperEngine& engine = cv_paper::PaperEngine::instance();

    const int builds = 200;
    int questions = 0;
    int seeds = 0;
    auto start = Clock::now();
    for (int i = 0; i < builds; ++i) {
        const cv_paper::PaperBuildResult r = engine.createPaper(tpl, &bank);
        if (r.code != 0) {
            std::fprintf(stderr, "build failed: %s\n", r.message.toUtf8().constData());
            return 1;
        }
        questions = 0;
        for (const auto& m : r.paper.moduleList)
            for (const auto& g : m.groupList)
                questions += g.questionList.size();
        seeds = engine.buildAnswerMap(r.paper, r.paper.id, "S001").size();
    }
    const double buildMs = msSince(start);
    std::printf("paper build: %d papers of %d questions (%d answer seeds) in %.1f ms, %.3f ms per paper\n",
                builds, questions, seeds, buildMs, buildMs / builds);

    cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
    const auto& registry = cv_question::scoring::ScoringEngine::registry();
    const std::vector<Answer> mix = answerMix();
    const int answers = 100000;
    double total = 0;
    start = Clock::now();
    for (int i = 0; i < answers; ++i) {
        const Answer& a = mix[static_cast<std::size_t>(i) % mix.size()];
        total += cv_question::scoring::ScoringEngine::score(registry, a.type, a.standard, a.answer, a.full).score;
    }
    const double scoreMs = msSince(start);
    std::printf("scoring: %d answers of %zu kinds in %.1f ms, %.0f answers/s (checksum %.2f)\n", answers,
                mix.size(), scoreMs, answers / (scoreMs / 1000.0), total);

    cv_common::CvLog::instance().shutdown();
    // No bare baseline exists for either: goals with room under today's 3.9 ms and 400,000/s,
    // each printed as a ratio to its goal.
    cv_bench::Verdicts verdicts;
    std::printf("ratio to goal: paper build %.2f, scoring %.2f\n", (buildMs / builds) / 20.0,
                (answers / (scoreMs / 1000.0)) / 100000.0);
    verdicts.atMost("paper of 100 questions, build ms", buildMs / builds, 20.0);
    verdicts.atLeast("answers scored per second", answers / (scoreMs / 1000.0), 100000.0);
    return verdicts.exitCode();
}

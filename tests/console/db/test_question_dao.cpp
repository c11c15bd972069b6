// The question bank of a real service.db as the paper builder's provider and for operation rules.
#include "console/db/question_dao.h"
#include "console/paper/question_body.h"

#include "db_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using cv_mivo::QuestionDao;
using dbtest::ServiceDb;
using dbtest::ServiceDbSpec;

namespace {

QStringList ids(const QVector<cv_paper::Question>& qs) {
    QStringList out;
    for (const auto& q : qs)
        out << q.id;
    out.sort();
    return out;
}

// Judge questions by knowledge id and ability, and operation rules in both forms.
ServiceDbSpec bankSpec() {
    ServiceDbSpec bank = ServiceDbSpec::demo();
    auto judge = [](const char* id, int ability, const char* knowledge, int difficulty) {
        dbtest::FixtureQuestion q;
        q.questionId = QLatin1String(id);
        q.type = 3;
        q.score = 1;
        q.answer = QStringLiteral("T");
        q.abilityLevel = ability;
        q.knowledgeId = QLatin1String(knowledge);
        q.difficultyLevel = difficulty;
        q.jsonStr = QStringLiteral(R"({"id":"%1","type":3,"answer":"T","stem":"s"})").arg(QLatin1String(id));
        return q;
    };
    bank.questions << judge("k1-a", 0, "k1", 1) << judge("k1-b", 2, "k1", 1) << judge("k2-a", 0, "k2", 1)
                   << judge("k3-a", 0, "k3", 1) << judge("blank-k", 0, "", 1) << judge("k1-easy", 0, "k1", 0);
    dbtest::FixtureQuestion broken = judge("broken", 0, "k9", 2);
    broken.jsonStr = QStringLiteral("not json");
    broken.answer = QStringLiteral("F");
    bank.questions << broken;
    dbtest::FixtureQuestion opText = judge("op-text", 0, "", 0);
    opText.type = 21;
    opText.jsonStr = QStringLiteral(R"({"wpsRuleString":"{\"app\":\"wps\",\"rules\":[]}"})");
    dbtest::FixtureQuestion opObj = judge("op-obj", 0, "", 0);
    opObj.type = 21;
    opObj.jsonStr = QStringLiteral(R"({"wpsRuleString":{"app":"wps","questionId":"own"}})");
    bank.questions << opText << opObj;
    bank.questions << dbtest::bankQuestion(obj(R"({"level":"1","id":"cpx","type":20,"score":3,"subQuestionList":[
        {"id":"s1","type":1,"weight":1,"answer":"B","optionList":[{"code":"A"},{"code":"B"},{"code":"C"}]}]})"));
    return bank;
}

class QuestionDaoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(svc.ok()) << svc.error(); }
    ServiceDb svc{bankSpec()};
    QuestionDao dao{svc.userCode(), svc.serviceId()};
};

} // namespace

TEST_F(QuestionDaoTest, FetchByStrategySelectsByTypeLevelAbilityAndKnowledge) {
    struct Case {
        const char* name;
        const char* ability;
        const char* knowledge;
        const char* level;
        QStringList expected;
    } cases[] = {
        {"level 2 is difficulty 1", "", "", "2", {"blank-k", "k1-a", "k1-b", "k2-a", "k3-a"}},
        {"knowledge ids, doubled comma and blanks", "", " k1 ,, k2 ", "2", {"k1-a", "k1-b", "k2-a"}},
        {"a blank part asks for an empty id", "", "k3, ,", "2", {"blank-k", "k3-a"}},
        {"ability 0 is a condition", "0", "k1", "2", {"k1-a"}},
        {"ability trimmed", " 2 ", "", "2", {"k1-b"}},
        {"level 1", "", "k1", "1", {"k1-easy"}},
        {"a level without questions", "", "k1", "3", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(dao.fetchByStrategy(QLatin1String(c.ability), QLatin1String(c.knowledge), QLatin1String(c.level), 3)),
                  c.expected)
            << c.name;

    // The same id over two knowledge ids comes once.
    EXPECT_EQ(dao.fetchByStrategy("", "k1,k1", "2", 3).size(), 2);

    for (const char* bad : {"0", "4", "x", ""}) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(dao.fetchByStrategy("", "", QLatin1String(bad), 3).isEmpty()) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("QuestionDao::fetchByStrategy: bad difficulty"),
                  std::string::npos)
            << bad;
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dao.fetchByStrategy("", "nothing", "1", 3).isEmpty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("0 questions matched for strategy questionType=3 abilityId=\"\" knowledgeIds=\"nothing\" "
                       "difficulty=\"1\" (diffIdx=0) sql=[SELECT question_id, type, score, answer, json_str FROM "
                       "question WHERE type = ? AND difficulty_level = ?]"),
              std::string::npos)
        << log;
}

TEST_F(QuestionDaoTest, FetchByIdBuildsTheQuestionFromItsRow) {
    const cv_paper::Question c = dao.fetchById("c1-0");
    EXPECT_EQ(c.id, "c1-0");
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.rightAnswer, "B");   // the answer column, the JSON having none
    auto* body = cv_paper::bodyAs<cv_paper::ChoiceBody>(c);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->optionList.size(), 4);

    // json_str that is not an object: the columns only, no body.
    const cv_paper::Question broken = dao.fetchById("broken");
    EXPECT_EQ(std::make_tuple(broken.id.toStdString(), int(broken.type), broken.rightAnswer.toStdString()),
              std::make_tuple(std::string("broken"), 3, std::string("F")));
    EXPECT_EQ(broken.body, nullptr);

    EXPECT_TRUE(dao.fetchById("missing").id.isEmpty());
    EXPECT_TRUE(QuestionDao(svc.userCode(), "55555555").fetchById("c1-0").id.isEmpty());
}

// The paper builder shuffles the bodies it is given in place: every fetch, also of a question read
// before, has bodies of its own, down to the sub-questions of a composite.
TEST_F(QuestionDaoTest, EveryFetchGivesBodiesOfItsOwn) {
    using cv_paper::ChoiceBody;
    using cv_paper::CompositeBody;
    auto firstSub = [](const cv_paper::Question& q) -> cv_paper::Question {
        auto* composite = cv_paper::bodyAs<CompositeBody>(q);
        return composite && !composite->subQuestionList.isEmpty() ? composite->subQuestionList.first()
                                                                  : cv_paper::Question();
    };
    for (int round = 0; round < 3; ++round) {
        cv_paper::Question choice = dao.fetchById("c1-0");
        cv_paper::Question composite = dao.fetchById("cpx");
        QVector<cv_paper::Question> judges = dao.fetchByStrategy("", "k1", "2", 3);
        ASSERT_NE(cv_paper::bodyAs<ChoiceBody>(choice), nullptr);
        ASSERT_NE(cv_paper::bodyAs<ChoiceBody>(firstSub(composite)), nullptr);
        ASSERT_EQ(judges.size(), 2);
        EXPECT_EQ(cv_paper::bodyAs<ChoiceBody>(choice)->optionList.size(), 4) << round;
        EXPECT_EQ(cv_paper::bodyAs<ChoiceBody>(firstSub(composite))->optionList.size(), 3) << round;
        EXPECT_EQ(cv_paper::bodyAs<cv_paper::JudgeBody>(judges.first())->answer, "T") << round;
        // What this caller does to its bodies stays its own.
        cv_paper::bodyAs<ChoiceBody>(choice)->optionList.removeFirst();
        cv_paper::bodyAs<ChoiceBody>(firstSub(composite))->optionList = QJsonArray();
        cv_paper::bodyAs<cv_paper::JudgeBody>(judges.first())->answer = QStringLiteral("changed");
    }
}

TEST_F(QuestionDaoTest, FetchOpRule) {
    bool dbError = true;
    EXPECT_EQ(dao.fetchOpRule("op-text", &dbError),
              (QJsonObject{{"app", "wps"}, {"rules", QJsonArray()}, {"questionId", "op-text"}}));
    EXPECT_FALSE(dbError);
    EXPECT_EQ(dao.fetchOpRule("op-obj"), (QJsonObject{{"app", "wps"}, {"questionId", "own"}}));
    EXPECT_TRUE(dao.fetchOpRule("j1", &dbError).isEmpty());
    EXPECT_FALSE(dbError);
    EXPECT_TRUE(dao.fetchOpRule("missing", &dbError).isEmpty());
    EXPECT_FALSE(dbError);
    EXPECT_TRUE(dao.fetchOpRule("", &dbError).isEmpty());

    QuestionDao missing(svc.userCode(), "55555555");
    EXPECT_TRUE(missing.fetchOpRule("op-obj", &dbError).isEmpty());
    EXPECT_TRUE(dbError);
    EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered(dao.connectionName()));   // released after each call
}

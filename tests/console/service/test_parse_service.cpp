// The parsed result of a submitted student: its members from a real service.db, one entry per
// question and sub-question, the correctness rules, the written file (compact, plain, replaced
// only whole) and the file an upload pass leaves behind.
#include "console/service/parse_service.h"

#include "console/service/exam_service.h"

#include "service_test_support.h"

#include "tests/support/log_capture.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using cv_mivo::ParseService;

namespace {

using svctest::kS1;
using svctest::kS2;

using cv_test::obj;
std::string compact(const QJsonValue& v) {
    return v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString()
                        : QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
}

const char* const kPaper = R"({"totalScore":10,"paperScore":6,"moduleList":[{"groupList":[
 {"questionTypeCaption":"单选题","questionList":[
   {"id":"1024","type":1,"score":2,"studentScore":2,"correctState":2,"studentAnswer":"A","difficultyLevel":2,
    "abilityLevel":3,"knowledgeId":"77","knowledgeIdCaption":"Loops"},
   {"id":"q-17","type":1,"score":0,"studentScore":0,"studentAnswer":"   ","knowledgeId":"","typeCaption":"own"}]},
 {"questionList":[
   {"id":"c9","type":20,"score":4,"studentScore":3,"questionTypeCaption":"综合题","body":{"subQuestionList":[
      {"id":"1","type":0,"subType":4,"score":2,"studentScore":2,"studentAnswer":["x"]},
      {"id":"2","type":3,"score":2,"studentScore":1}]}},
   {"id":"op1","type":21,"score":2,"studentScore":1,"studentAnswer":{"doc":1},
    "answerDetails":{"answerList":[{"isCorrect":true},{"isCorrect":1}]}},
   {"id":12,"type":21,"score":2,"studentScore":2,"correctState":1,
    "answerDetails":{"answerList":[{"isCorrect":"true"}]}}]}]}]})";

class ParseTest : public ::testing::Test {
protected:
    explicit ParseTest(dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo()) : svc(std::move(spec)) {}
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(svc.exec("INSERT INTO student_state (student_code, exam_state, start_time, end_time, update_secs) "
                             "VALUES (?, 2, 1000, 1600, 1)",
                             {kS1}));
        ASSERT_TRUE(svc.exec("INSERT INTO student_paper (student_code, paper_id, paper_title, total_score, score, "
                             "paper, create_secs, update_secs) VALUES (?, 'T-100', 'Mixed', 10, 6, ?, 1, 1)",
                             {kS1, QString::fromUtf8(kPaper)}));
    }
    QJsonObject build(const QString& student, QString* error = nullptr) {
        QString err;
        const QJsonObject out = ParseService::build(cv_mivo::DbManager::instance(), svc.connectionName(), svc.userCode(),
                                                    svc.serviceId(), student, err);
        if (error)
            *error = err;
        return out;
    }

    dbtest::ServiceDb svc;
    cv_mivo::DbConnectionGuard conn{svc.connectionName(), svc.dbPath(), cv_mivo::serviceDbSchema(), false};
};

} // namespace

TEST_F(ParseTest, MembersOfTheExamTheStudentAndTheResult) {
    QString error = QStringLiteral("stale");
    const QJsonObject r = build(kS1, &error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(r.keys(), (QStringList{"cloudClass", "examInfo", "questions", "result", "schemaVersion", "student"}));
    EXPECT_EQ(r.value("schemaVersion").toInt(), 1);
    EXPECT_EQ(r.value("examInfo").toObject(), obj(svc.fixture().otherInfo.toUtf8().constData()));
    EXPECT_EQ(r.value("cloudClass").toObject(), obj(svc.fixture().cloudClass.toUtf8().constData()));
    EXPECT_EQ(compact(r.value("result")), R"({"durationSecs":600,"score":6,"totalScore":10})");
    EXPECT_EQ(compact(r.value("student")),
              R"({"areaCode":"330106","cityCode":"3301","classId":2001,"className":"高一(1)班","name":"李明",)"
              R"("schoolCode":"SCH33010601","schoolName":"演示中学","sex":0,"sexCaption":"男",)"
              R"("studentCode":"S2026001","tenantId":1})");
    for (const auto& [sex, caption] : {std::pair{1, "女"}, std::pair{2, "男"}}) {
        ASSERT_TRUE(svc.exec("UPDATE student_base SET sex = ? WHERE student_code = ?", {sex, kS1}));
        EXPECT_EQ(build(kS1).value("student").toObject().value("sexCaption").toString(), QString::fromUtf8(caption)) << sex;
    }
}

TEST_F(ParseTest, OneEntryPerQuestionAndSubQuestion) {
    const QJsonArray q = build(kS1).value("questions").toArray();
    ASSERT_EQ(q.size(), 7);
    EXPECT_EQ(compact(q.at(0)),
              R"({"abilityLevel":3,"answerDurationSecs":null,"difficultyLevel":2,"fullScore":2,"isCorrect":1,)"
              R"("knowledgeId":77,"knowledgeName":"Loops","parentId":null,"questionId":1024,"questionType":1,)"
              R"("questionTypeCaption":"单选题","score":2,"subQuestionId":null,"subQuestionType":null,"submitted":true})");
    // The text id stays a text; an empty knowledgeId is null; blank answers are not submitted; a
    // zero score is never correct; the item's typeCaption beats the group's.
    EXPECT_EQ(q.at(1)["questionId"].toString().toStdString(), "q-17");
    EXPECT_TRUE(q.at(1)["knowledgeId"].isNull());
    EXPECT_FALSE(q.at(1)["submitted"].toBool());
    EXPECT_EQ(q.at(1)["isCorrect"].toInt(), 0);
    EXPECT_EQ(q.at(1)["questionTypeCaption"].toString().toStdString(), "own");
    // The composite, then its two sub-questions.
    EXPECT_EQ(q.at(2)["questionId"].toString().toStdString(), "c9");
    EXPECT_TRUE(q.at(2)["parentId"].isNull());
    EXPECT_TRUE(q.at(2)["submitted"].toBool());   // one sub-question has an answer
    EXPECT_EQ(q.at(2)["questionTypeCaption"].toString().toStdString(), "综合题");
    EXPECT_EQ(compact(q.at(3)),
              R"({"abilityLevel":0,"answerDurationSecs":null,"difficultyLevel":0,"fullScore":2,"isCorrect":1,)"
              R"("knowledgeId":null,"knowledgeName":"","parentId":"c9","questionId":1,"questionType":4,)"
              R"("questionTypeCaption":"","score":2,"subQuestionId":1,"subQuestionType":4,"submitted":true})");
    EXPECT_EQ(q.at(4)["questionType"].toInt(), 3);
    EXPECT_FALSE(q.at(4)["submitted"].toBool());
    // Operation questions: every answer-list element correct (boolean true or 1), a text "true"
    // is not; a numeric "id" counts as no id.
    EXPECT_EQ(q.at(5)["questionId"].toString().toStdString(), "op1");
    EXPECT_EQ(q.at(5)["isCorrect"].toInt(), 1);
    EXPECT_TRUE(q.at(5)["submitted"].toBool());   // an object answer counts
    EXPECT_EQ(q.at(6)["isCorrect"].toInt(), 0);
    EXPECT_TRUE(q.at(6)["questionId"].isNull());
}

TEST(ParseRules, CorrectnessIdValuesAndAnswers) {
    const struct {
        const char* item;
        bool correct;
    } correctness[] = {
        {R"({"type":1,"correctState":2,"score":2,"studentScore":2})", true},
        {R"({"type":1,"correctState":2,"score":0,"studentScore":0})", false},
        {R"({"type":1,"correctState":1,"score":0})", true},
        {R"({"type":4,"score":2,"studentScore":1.9999999})", true},
        {R"({"type":4,"score":2,"studentScore":1.99})", false},
        {R"({"type":21,"answerDetails":{"answerList":[{"isCorrect":true},{"isCorrect":1}]}})", true},
        {R"({"type":21,"answerDetails":{"answerList":[{"isCorrect":"true"}]},"correctState":1})", false},
        {R"({"type":55,"answerDetails":{"answerList":[{}]}})", false},
        {R"({"type":60,"answerDetails":{"answerList":[]},"correctState":1})", true},
        {R"({"type":1,"answerDetails":{"answerList":[{"isCorrect":false}]},"correctState":1})", true},
    };
    for (const auto& c : correctness)
        EXPECT_EQ(ParseService::isCorrectFor(obj(c.item)), c.correct) << c.item;

    EXPECT_TRUE(ParseService::idValue(QString()).isNull());
    EXPECT_EQ(ParseService::idValue("1024"), QJsonValue(qint64(1024)));
    EXPECT_EQ(ParseService::idValue("-3"), QJsonValue(qint64(-3)));
    EXPECT_EQ(ParseService::idValue("q-17"), QJsonValue("q-17"));
    EXPECT_EQ(ParseService::idValue("12 "), QJsonValue("12 "));
    EXPECT_EQ(ParseService::idValue("99999999999999999999"), QJsonValue("99999999999999999999"));

    const struct {
        const char* item;
        bool has;
    } answers[] = {{R"({})", false},       {R"({"studentAnswer":null})", false}, {R"({"studentAnswer":" \t"})", false},
                   {R"({"studentAnswer":"a"})", true}, {R"({"studentAnswer":[]})", false}, {R"({"studentAnswer":[0]})", true},
                   {R"({"studentAnswer":0})", true},   {R"({"studentAnswer":{}})", true}};
    for (const auto& a : answers)
        EXPECT_EQ(ParseService::hasAnswer(obj(a.item)), a.has) << a.item;
}

TEST_F(ParseTest, FailuresNameTheirReason) {
    QString error;
    cv_test::LogCapture log;
    EXPECT_TRUE(build(QStringLiteral("S9999999"), &error).isEmpty());
    EXPECT_EQ(error.toStdString(), "student not found");
    EXPECT_TRUE(build(kS2, &error).isEmpty());
    EXPECT_EQ(error.toStdString(), "student paper missing");
    EXPECT_NE(log.take().find("ParseService::build: student paper missing studentCode=S2026002"), std::string::npos);

    // An unreadable paper gives no questions; an empty cloud class the seven null members; no
    // start time no duration.
    ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper = 'broken' WHERE student_code = ?", {kS1}));
    ASSERT_TRUE(svc.exec("UPDATE service_info SET cloud_class = '', other_info = '[]'"));
    ASSERT_TRUE(svc.exec("UPDATE student_state SET start_time = 0 WHERE student_code = ?", {kS1}));
    const QJsonObject r = build(kS1, &error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(r.value("questions").toArray().isEmpty());
    EXPECT_TRUE(r.value("examInfo").isNull());
    EXPECT_TRUE(r.value("result").toObject().value("durationSecs").isNull());
    EXPECT_EQ(compact(r.value("cloudClass")),
              R"({"cloudClassId":null,"cloudClassName":null,"literacyCaption":null,"literacyType":null,)"
              R"("relationType":null,"relationTypeCaption":null,"starLevel":null})");

    ASSERT_TRUE(svc.exec("DELETE FROM service_config"));
    ASSERT_TRUE(svc.exec("DELETE FROM class"));
    ASSERT_TRUE(svc.exec("DELETE FROM service_info"));
    EXPECT_TRUE(build(kS1, &error).isEmpty());
    EXPECT_EQ(error.toStdString(), "service_info row missing");
}

TEST_F(ParseTest, TheWrittenFileIsTheCompactResultAndAFailedWriteKeepsTheOldOne) {
    const QString dir = cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(),
                                                                      QStringLiteral("student_parsed"));
    const QString path = dir + QStringLiteral("/parsed_S2026001.json");
    auto write = [&](const QString& target, QString* error) {
        return ParseService::buildAndWriteEnz(cv_mivo::DbManager::instance(), svc.connectionName(), svc.userCode(),
                                              svc.serviceId(), kS1, target, *error);
    };
    QString error;
    ASSERT_TRUE(write(path, &error)) << error.toStdString();   // the folder is created
    const std::string written = cv_test::readFile(path.toStdString());
    EXPECT_EQ(written, compact(build(kS1)));
    EXPECT_EQ(written.find('\n'), std::string::npos);

    {
        svctest::FileSizeLimit limit(64);   // the next write stops after 64 bytes
        cv_test::LogCapture log;
        EXPECT_FALSE(write(path, &error));
        EXPECT_EQ(error.toStdString(), "write parsed file failed");
    }
    EXPECT_EQ(cv_test::readFile(path.toStdString()), written);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 1) << "no temporary file left";

    ASSERT_TRUE(cv_test::writeFile((dir + QStringLiteral("/file")).toStdString(), "x"));
    cv_test::LogCapture log;
    EXPECT_FALSE(write(dir + QStringLiteral("/file/parsed.json"), &error));
    EXPECT_EQ(error.toStdString(), "mkpath parsed dir failed");
    EXPECT_FALSE(write(QString(), &error));
    EXPECT_EQ(error.toStdString(), "mkpath parsed dir failed");
    EXPECT_FALSE(ParseService::buildAndWriteEnz(cv_mivo::DbManager::instance(), svc.connectionName(), svc.userCode(),
                                                svc.serviceId(), kS2, path, error));
    EXPECT_EQ(error.toStdString(), "student paper missing");
}

TEST_F(ParseTest, IdsBeyondTheRangeOfADoubleAreWrittenExactly) {
    // 2^53 + 1, which a double rounds to 2^53; the largest and smallest 64-bit ids as well.
    ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper = ? WHERE student_code = ?",
                         {QStringLiteral(R"({"moduleList":[{"groupList":[{"questionList":[
                             {"id":"9007199254740993","type":20,"score":2,"knowledgeId":"9223372036854775807",
                              "subQuestionList":[{"id":"-9223372036854775808","type":1,"score":2}]}]}]}]})"),
                          kS1}));
    ASSERT_TRUE(svc.exec("UPDATE student_base SET class_id = '9007199254740995' WHERE student_code = ?", {kS1}));
    const QString path = cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(),
                                                                       QStringLiteral("student_parsed")) +
                         QStringLiteral("/parsed_S2026001.json");
    QString error;
    ASSERT_TRUE(ParseService::buildAndWriteEnz(cv_mivo::DbManager::instance(), svc.connectionName(), svc.userCode(),
                                               svc.serviceId(), kS1, path, error))
        << error.toStdString();
    const std::string written = cv_test::readFile(path.toStdString());
    for (const char* member : {R"("questionId":9007199254740993,)", R"("parentId":9007199254740993,)",
                               R"("knowledgeId":9223372036854775807,)", R"("subQuestionId":-9223372036854775808,)",
                               R"("classId":9007199254740995,)"})
        EXPECT_NE(written.find(member), std::string::npos) << member << " in " << written;
}

TEST_F(ParseTest, AnExamWithoutCloudClassGivesTheSevenNullMembers) {
    for (const char* stored : {"{}", "", "null", "[1]"}) {
        ASSERT_TRUE(svc.exec("UPDATE service_info SET cloud_class = ?", {QString::fromUtf8(stored)}));
        EXPECT_EQ(compact(build(kS1).value("cloudClass")),
                  R"({"cloudClassId":null,"cloudClassName":null,"literacyCaption":null,"literacyType":null,)"
                  R"("relationType":null,"relationTypeCaption":null,"starLevel":null})")
            << stored;
    }
}


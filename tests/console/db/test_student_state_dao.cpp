// Student states of a real service.db: reads, counts, writes, the guarded updates, and tokens
// stored as digests.
#include "console/db/student_state_dao.h"

#include "db_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <functional>
#include <thread>
#include <vector>

using cv_mivo::ExamState;
using cv_mivo::ReState;
using cv_mivo::StudentStateDao;
using dbtest::ServiceDb;
using cv_test::s;

namespace {

const QString kA = QStringLiteral("S2026001");
const QString kB = QStringLiteral("S2026002");

class StudentStateDaoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(svc.ok()) << svc.error(); }

    QVariantList stateRow(const QString& code) {
        const auto r = svc.rows("SELECT exam_state, up_state, re_state, remaining, start_time, end_time, ip, token, "
                                "pc_name FROM student_state WHERE student_code = ?",
                                {code});
        return r.isEmpty() ? QVariantList() : r.first();
    }

    ServiceDb svc;
    StudentStateDao dao{svc.userCode(), svc.serviceId()};
};

} // namespace

TEST(StudentToken, DigestIsTheSha256OfTheUtf8BytesInLowerCaseHex) {
    EXPECT_EQ(cv_mivo::studentTokenDigest("abc").toStdString(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(cv_mivo::studentTokenDigest(QString::fromUtf8("令牌")).size(), 64);
    EXPECT_TRUE(cv_mivo::studentTokenMatches("abc", cv_mivo::studentTokenDigest("abc")));
    EXPECT_FALSE(cv_mivo::studentTokenMatches("abd", cv_mivo::studentTokenDigest("abc")));
    EXPECT_FALSE(cv_mivo::studentTokenMatches("abc", "abc"));   // the raw token is never what is stored
    // A cleared (NULL) or reset ('') token matches nothing, the empty token included.
    EXPECT_FALSE(cv_mivo::studentTokenMatches("", ""));
    EXPECT_FALSE(cv_mivo::studentTokenMatches("", QString()));
}

TEST_F(StudentStateDaoTest, SetTokenStoresTheDigestAndCreatesTheRowOnce) {
    const QString token = QStringLiteral("tok-0123456789abcdef");
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(dao.setToken(kA, token));
    const QVariantList created = stateRow(kA);
    EXPECT_EQ(created.mid(0, 6), (QVariantList{0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(created.value(6).isNull());   // no address
    EXPECT_EQ(created.value(7).toString(), cv_mivo::studentTokenDigest(token));
    EXPECT_TRUE(created.value(8).isNull());   // no machine name
    EXPECT_GE(svc.scalar("SELECT update_secs FROM student_state WHERE student_code = ?", {kA}).toLongLong(), before);

    const QString stored = dao.tokenOf(kA);
    EXPECT_NE(stored, token);
    EXPECT_TRUE(cv_mivo::studentTokenMatches(token, stored));
    EXPECT_EQ(dao.loginStateOf(kA).token, stored);

    // A later login only replaces the token; the student's state stays.
    svc.exec("UPDATE student_state SET exam_state = 1, remaining = 900, ip = '10.0.0.5' WHERE student_code = ?", {kA});
    ASSERT_TRUE(dao.setToken(kA, "second"));
    EXPECT_EQ(stateRow(kA).mid(0, 8), (QVariantList{1, 0, 0, 900, 0, 0, "10.0.0.5", cv_mivo::studentTokenDigest("second")}));
    EXPECT_FALSE(cv_mivo::studentTokenMatches(token, dao.tokenOf(kA)));

    // A code without a student_base row cannot get a row (foreign key).
    EXPECT_FALSE(dao.setToken("nobody", "x"));
    EXPECT_TRUE(dao.failed());
}

TEST_F(StudentStateDaoTest, ConcurrentLoginsOfANewStudentMakeOneRowAndLoseNoState) {
    // Four logins of a new student race with the student's start, which sets his state.
    constexpr int kLogins = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < kLogins; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            StudentStateDao own(svc.userCode(), svc.serviceId());
            if (!own.setToken(kB, QStringLiteral("token-%1").arg(i)))
                ++failures;
        });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        cv_mivo::DbConnectionGuard conn(svc.connectionName(), svc.dbPath(), cv_mivo::serviceDbSchema(), false);
        cv_mivo::DbTransactionGuard tx(conn.name());
        auto& db = cv_mivo::DbManager::instance();
        const bool ok = tx.active() &&
                        db.execute(conn.name(), "INSERT OR IGNORE INTO student_state (student_code, exam_state, "
                                                "remaining, update_secs) VALUES (?, 1, 600, 0)", {kB}) &&
                        db.execute(conn.name(), "UPDATE student_state SET exam_state = 1, remaining = 600 "
                                                "WHERE student_code = ?", {kB}) &&
                        tx.commit();
        if (!ok)
            ++failures;
    });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM student_state WHERE student_code = ?", {kB}).toInt(), 1);
    const QVariantList r = stateRow(kB);
    EXPECT_EQ(r.mid(0, 4), (QVariantList{1, 0, 0, 600}));
    bool matchesOne = false;
    for (int i = 0; i < kLogins; ++i)
        matchesOne = matchesOne || cv_mivo::studentTokenMatches(QStringLiteral("token-%1").arg(i), r.value(7).toString());
    EXPECT_TRUE(matchesOne);
}

TEST_F(StudentStateDaoTest, ReadsOfOneStudent) {
    // No row: the failure values without `failed`.
    EXPECT_FALSE(dao.exists(kA));
    EXPECT_EQ(dao.examStateOf(kA), -1);
    EXPECT_FALSE(dao.failed());
    EXPECT_EQ(dao.reStateOf(kA), -1);
    EXPECT_EQ(dao.remainingOf(kA), -1);
    const cv_mivo::StudentCountdown none = dao.countdownOf(kA);
    EXPECT_EQ(std::make_tuple(none.remaining, none.startTime, none.endTime), std::make_tuple(0, 0LL, 0LL));
    EXPECT_EQ(dao.loginStateOf(kA).examState, -1);
    EXPECT_TRUE(dao.tokenOf(kA).isEmpty());

    svc.exec("INSERT INTO student_state (student_code, exam_state, re_state, remaining, start_time, end_time, ip, "
             "update_secs, token, pc_name) VALUES (?, 2, 1, 120, 1000, 1900, '10.1.1.1', 5, 'd1', 'pc-7')",
             {kA});
    EXPECT_TRUE(dao.exists(kA));
    EXPECT_EQ(dao.examStateOf(kA), 2);
    EXPECT_EQ(dao.reStateOf(kA), 1);
    EXPECT_EQ(dao.remainingOf(kA), 120);
    const cv_mivo::StudentCountdown c = dao.countdownOf(kA);
    EXPECT_EQ(std::make_tuple(c.remaining, c.startTime, c.endTime), std::make_tuple(120, 1000LL, 1900LL));
    const cv_mivo::StudentLoginState l = dao.loginStateOf(kA);
    EXPECT_EQ(std::make_tuple(l.examState, l.token.toStdString(), l.ip.toStdString(), l.pcName.toStdString()),
              std::make_tuple(2, std::string("d1"), std::string("10.1.1.1"), std::string("pc-7")));
}

TEST_F(StudentStateDaoTest, Counts) {
    svc.exec("INSERT INTO student_state (student_code, exam_state, up_state, update_secs) VALUES "
             "('S2026001', 1, 0, 0), ('S2026002', 2, 0, 0), ('S2026003', 2, 1, 0), ('S2026004', 2, 7, 0)");
    EXPECT_EQ(dao.countAll(), 4);
    EXPECT_EQ(dao.countStarted(), 1);
    EXPECT_EQ(dao.countSubmitted(), 3);
    EXPECT_EQ(dao.countUploaded(), 1);
    EXPECT_EQ(dao.countEndedNotUploaded(), 2);   // up_state 0 and 7
}

TEST_F(StudentStateDaoTest, WritesOfOneStudent) {
    // Without a row the statements run and change nothing.
    EXPECT_TRUE(dao.addRemaining(kA, 30));
    EXPECT_FALSE(dao.exists(kA));

    ASSERT_TRUE(dao.setToken(kA, "t"));
    EXPECT_TRUE(dao.setRemaining(kA, 100));
    EXPECT_TRUE(dao.addRemaining(kA, -40));
    EXPECT_TRUE(dao.bindIp(kA, "10.2.2.2"));
    EXPECT_TRUE(dao.setPcName(kA, "pc-1"));
    EXPECT_EQ(stateRow(kA).mid(3), (QVariantList{60, 0, 0, "10.2.2.2", cv_mivo::studentTokenDigest("t"), "pc-1"}));

    // A change of machine: token and machine name NULL, address empty.
    EXPECT_TRUE(dao.clearToken(kA));
    EXPECT_TRUE(dao.clearPcName(kA));
    EXPECT_TRUE(dao.clearIp(kA));
    const QVariantList moved = stateRow(kA);
    EXPECT_TRUE(moved.value(7).isNull());
    EXPECT_TRUE(moved.value(8).isNull());
    EXPECT_EQ(moved.value(6).toString(), "");
    EXPECT_FALSE(moved.value(6).isNull());
    EXPECT_TRUE(dao.tokenOf(kA).isEmpty());

    // A reset: everything 0, token, ip and pc_name empty texts (not NULL).
    svc.exec("UPDATE student_state SET exam_state = 2, up_state = 1, re_state = 1, start_time = 5, end_time = 9, "
             "token = 'x', pc_name = 'p' WHERE student_code = ?",
             {kA});
    const QString conn = svc.connectionName();
    {
        cv_mivo::DbConnectionGuard g(conn, svc.dbPath(), cv_mivo::serviceDbSchema(), false);
        EXPECT_TRUE(StudentStateDao::resetSession(conn, kA));
    }
    const QVariantList reset = stateRow(kA);
    EXPECT_EQ(reset, (QVariantList{0, 0, 0, 0, 0, 0, "", "", ""}));
    for (int i : {6, 7, 8})
        EXPECT_FALSE(reset.value(i).isNull()) << i;
    EXPECT_FALSE(cv_mivo::studentTokenMatches("", dao.tokenOf(kA)));
}

TEST_F(StudentStateDaoTest, GuardedStateChanges) {
    svc.setExamState(kA, 2);
    svc.setExamState(kB, 0);
    const QString conn = svc.connectionName();
    cv_mivo::DbConnectionGuard g(conn, svc.dbPath(), cv_mivo::serviceDbSchema(), false);

    EXPECT_TRUE(dao.setExamStateIf(conn, kA, ExamState::InExam, ExamState::Submitted));       // already there
    EXPECT_FALSE(dao.setExamStateIf(conn, kB, ExamState::InExam, ExamState::Submitted));      // at 0, stays
    EXPECT_EQ(dao.examStateOf(kB), 0);
    EXPECT_FALSE(dao.setExamStateIf(conn, "S2026003", ExamState::InExam, ExamState::Submitted));   // no row
    EXPECT_TRUE(dao.setExamStateIf(conn, kB, ExamState::NotStarted, ExamState::InExam));
    EXPECT_EQ(dao.examStateOf(kB), 1);

    EXPECT_TRUE(dao.setReStateIfEnd(kA, ReState::RetestApplied));
    EXPECT_EQ(dao.reStateOf(kA), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dao.setReStateIfEnd(kB, ReState::RetestApplied));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("StudentStateDao::setReStateIfEnd: concurrent reset detected,  exam_state= 1"), std::string::npos)
        << log;
    EXPECT_EQ(dao.reStateOf(kB), 0);
    EXPECT_FALSE(dao.setReStateIfEnd("S2026003", ReState::RetestApplied));
    EXPECT_TRUE(dao.setReState(conn, kA, ReState::NoRetest));
    EXPECT_EQ(dao.reStateOf(kA), 0);
}

TEST_F(StudentStateDaoTest, AMissingDatabaseIsAFailureAndIsNotCreated) {
    StudentStateDao missing(svc.userCode(), QStringLiteral("77777777"));
    EXPECT_EQ(missing.examStateOf(kA), -1);
    EXPECT_TRUE(missing.failed());
    EXPECT_EQ(missing.countAll(), -1);
    EXPECT_FALSE(missing.setRemaining(kA, 1));
    EXPECT_TRUE(missing.failed());
    EXPECT_FALSE(QFileInfo::exists(missing.databasePath()));
    // A found row after a failure clears the flag again.
    EXPECT_EQ(dao.examStateOf(kA), -1);
    EXPECT_FALSE(dao.failed());
}

// A statement that fails (here: its table is gone) is a failure of the read, never one of its
// "none" answers; the same reads on an intact file with no row answer "none" without failure.
TEST_F(StudentStateDaoTest, AFailedStatementIsAFailureNotAMissingRow) {
    ASSERT_TRUE(svc.setExamState(kA, 1, 600));
    struct Read {
        const char* name;
        std::function<bool(StudentStateDao&)> none;   // true when the answer is the read's "none"
    };
    const std::vector<Read> reads = {
        {"exists", [](StudentStateDao& d) { return !d.exists(kB); }},
        {"examStateOf", [](StudentStateDao& d) { return d.examStateOf(kB) == -1; }},
        {"reStateOf", [](StudentStateDao& d) { return d.reStateOf(kB) == -1; }},
        {"remainingOf", [](StudentStateDao& d) { return d.remainingOf(kB) == -1; }},
        {"countdownOf", [](StudentStateDao& d) { return d.countdownOf(kB).remaining == 0; }},
        {"loginStateOf", [](StudentStateDao& d) { return d.loginStateOf(kB).examState == -1; }},
        {"tokenOf", [](StudentStateDao& d) { return d.tokenOf(kB).isEmpty(); }},
        {"listByExamState", [](StudentStateDao& d) { return d.listByExamState(ExamState::Submitted).isEmpty(); }},
        {"listByReState", [](StudentStateDao& d) { return d.listByReState(ReState::RetestApplied).isEmpty(); }},
    };
    for (const Read& r : reads) {
        EXPECT_TRUE(r.none(dao)) << r.name;
        EXPECT_FALSE(dao.failed()) << r.name;
    }
    EXPECT_EQ(dao.countAll(), 1);
    EXPECT_EQ(dao.countSubmitted(), 0);
    EXPECT_FALSE(dao.failed());

    ASSERT_TRUE(svc.exec("ALTER TABLE student_state RENAME TO student_state_gone"));
    for (const Read& r : reads) {
        EXPECT_TRUE(r.none(dao)) << r.name;
        EXPECT_TRUE(dao.failed()) << r.name;
    }
    using Count = int32_t (StudentStateDao::*)();
    for (Count count : {&StudentStateDao::countAll, &StudentStateDao::countStarted, &StudentStateDao::countSubmitted,
                        &StudentStateDao::countUploaded, &StudentStateDao::countEndedNotUploaded}) {
        EXPECT_EQ((dao.*count)(), -1);
        EXPECT_TRUE(dao.failed());
    }
    // A read that works again clears the flag.
    ASSERT_TRUE(svc.exec("ALTER TABLE student_state_gone RENAME TO student_state"));
    EXPECT_EQ(dao.examStateOf(kA), 1);
    EXPECT_FALSE(dao.failed());
}

// The reads of one student come from memory once read; the DAO's own writes keep that copy in
// step, and a write by any other path through DbManager makes it read again.
TEST_F(StudentStateDaoTest, TheViewOfAStudentFollowsEveryWrite) {
    ASSERT_TRUE(svc.setExamState(kA, 1, 600));
    ASSERT_TRUE(svc.holdConnection(dao.connectionName()));   // as the running service holds it
    EXPECT_EQ(dao.remainingOf(kA), 600);

    // Behind DbManager's back: the kept row answers, so the read came from memory.
    {
        dbtest::RawDb raw(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), svc.dbPath(),
                          QString::fromLatin1(dbtest::kTestDbKey));
        ASSERT_TRUE(raw.exec("UPDATE student_state SET remaining = 777, pc_name = 'raw' WHERE student_code = 'S2026001'"));
    }
    EXPECT_EQ(dao.remainingOf(kA), 600);

    // The DAO's writes: each read answers what the write left, the file agrees.
    struct Step {
        const char* name;
        std::function<bool()> write;
        std::function<bool()> readBack;
    };
    const QString token = QStringLiteral("view-token");
    const std::vector<Step> steps = {
        {"lowerRemaining", [&] { return dao.lowerRemaining(kA, 300); }, [&] { return dao.remainingOf(kA) == 300; }},
        {"setRemaining", [&] { return dao.setRemaining(kA, 450); }, [&] { return dao.remainingOf(kA) == 450; }},
        {"addRemaining", [&] { return dao.addRemaining(kA, 50); }, [&] { return dao.remainingOf(kA) == 500; }},
        {"bindIp", [&] { return dao.bindIp(kA, "10.0.0.9"); }, [&] { return dao.loginStateOf(kA).ip == "10.0.0.9"; }},
        {"setPcName", [&] { return dao.setPcName(kA, "pc-9"); }, [&] { return dao.loginStateOf(kA).pcName == "pc-9"; }},
        {"setToken", [&] { return dao.setToken(kA, token); },
         [&] { return cv_mivo::studentTokenMatches(token, dao.tokenOf(kA)); }},
        {"clearToken", [&] { return dao.clearToken(kA); }, [&] { return dao.tokenOf(kA).isEmpty(); }},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(s.write()) << s.name;
        EXPECT_TRUE(s.readBack()) << s.name;
        EXPECT_FALSE(dao.failed()) << s.name;
    }
    EXPECT_EQ(stateRow(kA).value(3).toInt(), 500);
    EXPECT_EQ(stateRow(kA).value(6).toString(), "10.0.0.9");

    // Another path (a statement or a transaction on another name of the file) is read again.
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kA}));
    EXPECT_EQ(dao.examStateOf(kA), 2);
    {
        cv_mivo::DbTransactionGuard tx(dao.connectionName());
        ASSERT_TRUE(tx.active());
        ASSERT_TRUE(dbtest::manager().execute(dao.connectionName(),
                                              "UPDATE student_state SET re_state = 1 WHERE student_code = ?", {kA}));
        EXPECT_EQ(dao.reStateOf(kA), 1);   // inside the transaction: its own change
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(dao.reStateOf(kA), 1);
    // A new row appears for a student who had none.
    EXPECT_FALSE(dao.exists(kB));
    ASSERT_TRUE(dao.setToken(kB, "b"));
    EXPECT_TRUE(dao.exists(kB));
}

// When a lab logs in, the first reads of one moment read the whole table once: the later
// students' rows then come from that read; a write through another path is read again.
TEST(StudentStateView, AFewMissesReadTheWholeTableOnce) {
    dbtest::ServiceDbSpec fixture = dbtest::ServiceDbSpec::demo();
    const dbtest::FixtureStudent pattern = fixture.students.first();
    for (int i = 5; i <= 10; ++i) {
        dbtest::FixtureStudent more = pattern;
        more.studentCode = QStringLiteral("S20260%1").arg(i, 2, 10, QLatin1Char('0'));
        more.studentId = QString::number(3000 + i);
        fixture.students << more;
    }
    ServiceDb svc(fixture);
    ASSERT_TRUE(svc.ok()) << svc.error();
    StudentStateDao dao(svc.userCode(), svc.serviceId());
    QStringList codes;
    for (const dbtest::FixtureStudent& st : fixture.students) {
        codes << st.studentCode;
        ASSERT_TRUE(svc.setExamState(st.studentCode, 1, 100 + codes.size()));
    }
    ASSERT_EQ(codes.size(), 10);
    ASSERT_TRUE(svc.holdConnection(dao.connectionName()));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(dao.remainingOf(codes.at(i)), 101 + i);

    // Behind DbManager's back: every later student still answers what the one read found.
    {
        dbtest::RawDb raw(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), svc.dbPath(),
                          QString::fromLatin1(dbtest::kTestDbKey));
        ASSERT_TRUE(raw.exec("UPDATE student_state SET remaining = 999"));
    }
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(dao.remainingOf(codes.at(i)), 101 + i) << s(codes.at(i));

    // The DAO's own write keeps its row in step; a statement on another path is read again.
    ASSERT_TRUE(dao.setRemaining(codes.at(8), 42));
    EXPECT_EQ(dao.remainingOf(codes.at(8)), 42);
    ASSERT_TRUE(svc.exec("UPDATE student_state SET remaining = 5 WHERE student_code = ?", {codes.at(6)}));
    EXPECT_EQ(dao.remainingOf(codes.at(6)), 5);
    EXPECT_EQ(dao.remainingOf(codes.at(7)), 999);
    EXPECT_FALSE(dao.failed());
}

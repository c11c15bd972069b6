// Student lists of a real service.db: the lists by state, paging, the teacher's filters (each
// alone and combined, LIKE wildcards matching only themselves) and their counts.
#include "console/db/student_state_dao.h"

#include "db_test_support.h"

#include <gtest/gtest.h>

using cv_mivo::ExamState;
using cv_mivo::ReState;
using cv_mivo::StudentFilter;
using cv_mivo::StudentStateDao;
using cv_mivo::StudentStateRow;

namespace {

struct Pupil {
    const char* code;
    const char* name;
    const char* classId;
    int examState;
    int upState;
    int reState;
};

// Names and codes chosen so that "%", "_" and "\" in a keyword would widen the match if they
// reached LIKE as wildcards.
const Pupil kPupils[] = {
    {"S01", "Ann 50% Lee", "C1", 2, 1, 0},  {"S02", "Bob 500", "C1", 2, 0, 1},   {"S03", "Cara a_b", "C2", 1, 0, 0},
    {"S04", "Dan axb", "C2", 0, 0, 0},      {"S05", "Eve back\\slash", "C1", 2, 0, 1},
    {"S06", "Fay backxslash", "C2", 2, 1, 0}, {"S50", "Gus", "C1", 0, 0, 0},
};

dbtest::ServiceDbSpec listSpec() {
    dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
    spec.students.clear();
    spec.classes = {{QStringLiteral("C1"), QStringLiteral("One")}, {QStringLiteral("C2"), QStringLiteral("Two")}};
    for (const Pupil& p : kPupils) {
        dbtest::FixtureStudent s;
        s.studentCode = QLatin1String(p.code);
        s.studentId = s.studentCode;
        s.name = QString::fromUtf8(p.name);
        s.classId = QLatin1String(p.classId);
        spec.students << s;
    }
    return spec;
}

class StudentListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        qint64 t = 1700000000;
        for (const Pupil& p : kPupils) {
            ASSERT_TRUE(svc.exec("INSERT INTO student_state (student_code, exam_state, up_state, re_state, start_time, "
                                 "end_time, ip, pc_name, update_secs) VALUES (?,?,?,?,?,?,?,?,?)",
                                 {QLatin1String(p.code), p.examState, p.upState, p.reState, t, t + 60,
                                  QStringLiteral("10.0.0.%1").arg(t % 100), QStringLiteral("pc-") + p.code, t}));
            ++t;
        }
    }

    static QStringList codes(const QVector<StudentStateRow>& rows) {
        QStringList out;
        for (const StudentStateRow& r : rows)
            out << r.studentCode;
        return out;
    }
    QStringList filtered(const StudentFilter& f, int offset = 0, int limit = 100) {
        return codes(dao.pagedListFiltered(f, offset, limit));
    }

    dbtest::ServiceDb svc{listSpec()};
    StudentStateDao dao{svc.userCode(), svc.serviceId()};
};

} // namespace

TEST_F(StudentListTest, ListsByStateAndPagesCarryEveryColumnInCodeOrder) {
    EXPECT_EQ(codes(dao.listByExamState(ExamState::Submitted)), (QStringList{"S01", "S02", "S05", "S06"}));
    EXPECT_EQ(codes(dao.listByReState(ReState::RetestApplied)), (QStringList{"S02", "S05"}));
    EXPECT_EQ(codes(dao.pagedList(0, 3)), (QStringList{"S01", "S02", "S03"}));
    EXPECT_EQ(codes(dao.pagedList(5, 3)), (QStringList{"S06", "S50"}));
    EXPECT_TRUE(dao.pagedList(7, 3).isEmpty());

    const QVector<StudentStateRow> first = dao.pagedList(0, 1);
    ASSERT_EQ(first.size(), 1);
    const StudentStateRow& r = first.first();
    EXPECT_EQ(r.examState, 2);
    EXPECT_EQ(r.upState, 1);
    EXPECT_EQ(r.reState, 0);
    EXPECT_EQ(r.startTime, 1700000000);
    EXPECT_EQ(r.endTime, 1700000060);
    EXPECT_EQ(r.ip.toStdString(), "10.0.0.0");
    EXPECT_EQ(r.pcName.toStdString(), "pc-S01");
    EXPECT_FALSE(dao.failed());
}

TEST_F(StudentListTest, FiltersAloneAndCombinedWithCountsThatAgree) {
    auto f = [](auto&& set) {
        StudentFilter filter;
        set(filter);
        return filter;
    };
    const struct {
        const char* what;
        StudentFilter filter;
        QStringList expected;
    } cases[] = {
        {"class", f([](StudentFilter& x) { x.classId = "C2"; }), {"S03", "S04", "S06"}},
        {"keyword in name or code", f([](StudentFilter& x) { x.keywords = QStringList{"5"}; }), {"S01", "S02", "S05", "S50"}},
        {"two keywords must both match", f([](StudentFilter& x) { x.keywords = QStringList{"50", "Ann"}; }), {"S01"}},
        {"empty keywords are skipped", f([](StudentFilter& x) { x.keywords = QStringList{"", "Gus"}; }), {"S50"}},
        {"percent matches only itself", f([](StudentFilter& x) { x.keywords = QStringList{"50%"}; }), {"S01"}},
        {"underscore matches only itself", f([](StudentFilter& x) { x.keywords = QStringList{"a_b"}; }), {"S03"}},
        {"backslash matches only itself", f([](StudentFilter& x) { x.keywords = QStringList{"k\\s"}; }), {"S05"}},
        {"name", f([](StudentFilter& x) { x.name = "an"; }), {"S01", "S04"}},
        {"code", f([](StudentFilter& x) { x.code = "S0"; }), {"S01", "S02", "S03", "S04", "S05", "S06"}},
        {"code is not the name", f([](StudentFilter& x) { x.code = "Gus"; }), {}},
        {"exam state", f([](StudentFilter& x) { x.examState = 0; }), {"S04", "S50"}},
        {"upload state", f([](StudentFilter& x) { x.upState = 1; }), {"S01", "S06"}},
        {"retest state", f([](StudentFilter& x) { x.reState = 1; }), {"S02", "S05"}},
        {"retest state not", f([](StudentFilter& x) { x.reStateNot = 1; }), {"S01", "S03", "S04", "S06", "S50"}},
        {"reState 1 with reStateNot 1", f([](StudentFilter& x) { x.reState = 1; x.reStateNot = 1; }), {}},
        {"combined", f([](StudentFilter& x) { x.classId = "C1"; x.examState = 2; x.upState = 0; x.keywords = QStringList{"e"}; }),
         {"S05"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filtered(c.filter), c.expected);
        EXPECT_EQ(dao.countFiltered(c.filter), c.expected.size());
        EXPECT_FALSE(dao.failed());
    }
    // Paging applies after the filter.
    StudentFilter code;
    code.code = QStringLiteral("S0");
    EXPECT_EQ(filtered(code, 2, 2), (QStringList{"S03", "S04"}));
}

TEST_F(StudentListTest, AnEmptyFilterIsThePlainPageAndCountAll) {
    const StudentFilter empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(filtered(empty, 0, 20), codes(dao.pagedList(0, 20)));
    EXPECT_EQ(dao.countFiltered(empty), dao.countAll());
    EXPECT_EQ(dao.countFiltered(empty), 7);
}

TEST(StudentFilterClause, TextsOnlyReachTheBindsEscaped) {
    EXPECT_EQ(cv_mivo::escapeLikePattern(QStringLiteral("a%b_c\\d'e")).toStdString(), "a\\%b\\_c\\\\d'e");
    StudentFilter f;
    f.classId = QStringLiteral("x' OR 1=1 --");
    f.keywords = QStringList{QStringLiteral("k%")};
    f.reStateNot = 0;
    QVariantList binds;
    const QString clause = cv_mivo::buildStudentFilterClause(f, binds);
    EXPECT_EQ(clause.toStdString(),
              " AND sb.class_id = ? AND (sb.name LIKE ? ESCAPE '\\' OR ss.student_code LIKE ? ESCAPE '\\') AND "
              "ss.re_state <> ?");
    EXPECT_EQ(binds, (QVariantList{QStringLiteral("x' OR 1=1 --"), QStringLiteral("%k\\%%"), QStringLiteral("%k\\%%"), 0}));
}

TEST(StudentListFailure, AMissingDatabaseGivesEmptyListsAndMinusOneWithFailed) {
    dbtest::ServiceDb svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    StudentStateDao missing(svc.userCode(), QStringLiteral("77777777"));
    StudentFilter f;
    f.examState = 1;
    EXPECT_TRUE(missing.pagedListFiltered(f, 0, 10).isEmpty());
    EXPECT_TRUE(missing.failed());
    EXPECT_EQ(missing.countFiltered(f), -1);
    EXPECT_TRUE(missing.failed());
    EXPECT_TRUE(missing.listByExamState(ExamState::InExam).isEmpty());
    EXPECT_TRUE(missing.failed());
    EXPECT_EQ(missing.countFiltered(StudentFilter()), -1);
}

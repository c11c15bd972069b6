// The exam-record report queue: entries, sequence numbers, discarding, and that a flush keeps
// what it cannot send.
#include "console/cloud/report_service.h"

#include "common/qt/qt_utils.h"
#include "platform_test_support.h"

#include <gtest/gtest.h>

#include <QSet>

#include <thread>
#include <vector>

using cv_mivo::ReportEntry;
using cv_mivo::ReportService;

namespace {

QList<ReportEntry> of(const QString& serviceId) {
    QList<ReportEntry> out;
    for (const ReportEntry& e : ReportService::instance().pending())
        if (e.serviceId == serviceId)
            out << e;
    return out;
}

} // namespace

TEST(ReportService, EntriesKeepTheirOrderAndUniqueSequenceNumbers) {
    ReportService& r = ReportService::instance();
    testing::internal::CaptureStderr();
    r.enqueueStart("rq-1", "S1", "3001", 1000);
    r.enqueueEnd("rq-1", "S1", "3001", 2000);
    r.enqueueStart("rq-1", "S2", "3002", 1500);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ReportService: enqueue Start, serviceId= rq-1  studentCode= S1  studentId= 3001"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ReportService: enqueue End, serviceId= rq-1"), std::string::npos);

    const QList<ReportEntry> q = of("rq-1");
    ASSERT_EQ(q.size(), 3);
    EXPECT_EQ(std::make_tuple(q[0].kind, q[0].studentCode, q[0].studentId, q[0].eventSecs),
              std::make_tuple(int(ReportEntry::Start), QString("S1"), QString("3001"), int64_t(1000)));
    EXPECT_EQ(std::make_tuple(q[1].kind, q[1].eventSecs), std::make_tuple(int(ReportEntry::End), int64_t(2000)));
    EXPECT_GE(q[0].seq, 1);
    EXPECT_LT(q[0].seq, q[1].seq);
    EXPECT_LT(q[1].seq, q[2].seq);
    EXPECT_GT(q[0].enqueuedSecs, 0);

    // Without a server address a flush keeps every entry.
    r.flush();
    EXPECT_EQ(of("rq-1").size(), 3);

    testing::internal::CaptureStderr();
    r.discardForStudent("rq-1", "S1");
    r.discardForStudent("rq-1", "S9");   // nothing queued: no line
    const std::string discarded = testing::internal::GetCapturedStderr();
    EXPECT_NE(discarded.find("ReportService: discardForStudent removed= 2  serviceId= rq-1  studentCode= S1"),
              std::string::npos)
        << discarded;
    EXPECT_EQ(discarded.find("S9"), std::string::npos);
    ASSERT_EQ(of("rq-1").size(), 1);
    EXPECT_EQ(of("rq-1").first().studentCode, "S2");
    r.discardForStudent("rq-1", "S2");
}

TEST(ReportService, ConcurrentEnqueuesLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                ReportService::instance().enqueueStart("rq-2", QStringLiteral("S%1").arg(t), "id", i);
        });
    for (auto& t : threads)
        t.join();
    const QList<ReportEntry> q = of("rq-2");
    EXPECT_EQ(q.size(), 200);
    QSet<int64_t> seqs;
    for (const ReportEntry& e : q)
        seqs.insert(e.seq);
    EXPECT_EQ(seqs.size(), 200);
    for (int t = 0; t < 4; ++t)
        ReportService::instance().discardForStudent("rq-2", QStringLiteral("S%1").arg(t));
}

using cloudtest::countOf;
using cloudtest::q;
using cloudtest::LogCapture;

// Sending the queue to the simulated platform ----------------------------------------------------

namespace {

const QString kExam = QStringLiteral("26121501");

// One field of a journalled form ("" when absent).
std::string field(const cloudtest::json& call, const std::string& name) {
    for (const auto& f : call["form"])
        if (f["name"] == name) return f["value"].get<std::string>();
    return std::string();
}

bool hasField(const cloudtest::json& call, const std::string& name) {
    for (const auto& f : call["form"])
        if (f["name"] == name) return true;
    return false;
}

class ReportFlushTest : public cloudtest::CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        dropAll();
    }
    void TearDown() override {
        dropAll();
        CloudSimTest::TearDown();
    }
    static void dropAll() {
        for (const ReportEntry& e : ReportService::instance().pending())
            ReportService::instance().discardForStudent(e.serviceId, e.studentCode);
    }
    // Flushes on a thread of its own (see onThread).
    void flush() {
        onThread([] { ReportService::instance().flush(); });
    }
    // (status, studentId) of every updateStatus the platform received, in order.
    std::vector<std::pair<std::string, std::string>> posted() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& c : calls("/examRecord/updateStatus"))
            out.emplace_back(field(c, "status"), field(c, "studentId"));
        return out;
    }
    using Posts = std::vector<std::pair<std::string, std::string>>;
};

} // namespace

TEST_F(ReportFlushTest, SendsTheQueueInOrderAcrossStudents) {
    ReportService& r = ReportService::instance();
    const int64_t t0 = cv_common_qt::textToEpochSecs(QStringLiteral("2026-12-15 09:00:00"));
    r.enqueueStart(kExam, "S2026001", "3001", t0);
    r.enqueueStart(kExam, "S2026002", "3002", t0 + 5);
    r.enqueueEnd(kExam, "S2026001", "3001", t0 + 2400);
    r.enqueueEnd(kExam, "S2026002", "3002", t0 + 2500);
    flush();
    EXPECT_TRUE(r.pending().isEmpty());
    EXPECT_EQ(posted(), (Posts{{"1", "3001"}, {"1", "3002"}, {"2", "3001"}, {"2", "3002"}}));
    const auto c = calls("/examRecord/updateStatus");
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(field(c[0], "examId"), "26121501");
    EXPECT_EQ(field(c[0], "startTime"), "2026-12-15 09:00:00");
    EXPECT_FALSE(hasField(c[0], "submitTime"));
    EXPECT_EQ(field(c[2], "submitTime"), "2026-12-15 09:40:00");
    EXPECT_EQ(c[0]["replyCode"], "0");
}

TEST_F(ReportFlushTest, AFailureWithoutAnAnswerKeepsThatEntryAndEveryLaterOne) {
    ReportService& r = ReportService::instance();
    r.enqueueStart(kExam, "S2026001", "3001", 1000);
    r.enqueueEnd(kExam, "S2026001", "3001", 2000);
    r.enqueueStart(kExam, "S2026002", "3002", 1500);
    // The platform cannot be reached for three passes: the queue stays whole, without a limit.
    cv_mivo::ServerConfig::instance().setBaseUrl(q(cloudtest::refusedBase()));
    for (int pass = 0; pass < 3; ++pass) {
        LogCapture capture;
        flush();
        const std::string log = capture.take();
        EXPECT_EQ(r.pending().size(), 3);
        EXPECT_EQ(countOf(log, "ReportService: updateStatus failed, keep in queue,"), 1) << log;
        EXPECT_EQ(r.pending().first().refusals, 0) << "no answer is no refusal";
    }
    cv_mivo::ServerConfig::instance().setBaseUrl(q(base()));
    flush();
    EXPECT_TRUE(r.pending().isEmpty());
    EXPECT_EQ(posted(), (Posts{{"1", "3001"}, {"2", "3001"}, {"1", "3002"}}));
}

TEST_F(ReportFlushTest, ARefusedEntryIsDroppedAtItsThirdRefusal) {
    ReportService& r = ReportService::instance();
    r.enqueueStart(kExam, "S9", "999999", 1000);   // a student the platform does not know
    r.enqueueStart(kExam, "S2026001", "3001", 1000);
    for (int pass = 1; pass <= 2; ++pass) {
        flush();
        ASSERT_EQ(r.pending().size(), 2) << pass;
        EXPECT_EQ(r.pending().first().refusals, pass);
    }
    LogCapture capture;
    flush();
    const std::string log = capture.take();
    EXPECT_NE(log.find("ReportService: updateStatus refused 3 times, dropped,  kind= Start  serviceId= 26121501 "
                              " studentCode= S9  msg="),
              std::string::npos)
        << log;
    // The flush went on with the next entry.
    EXPECT_TRUE(r.pending().isEmpty());
    EXPECT_EQ(posted().back(), (std::pair<std::string, std::string>{"1", "3001"}));
}

TEST_F(ReportFlushTest, AnEntryWithoutStudentIdIsDroppedWithAnError) {
    ReportService& r = ReportService::instance();
    r.enqueueEnd(kExam, "S7", "", 1000);
    r.enqueueStart(kExam, "S2026001", "3001", 1000);
    LogCapture capture;
    flush();
    const std::string log = capture.take();
    EXPECT_NE(log.find("ReportService: skip updateStatus, empty studentId,  kind= End  serviceId= 26121501 "
                              " studentCode= S7"),
              std::string::npos)
        << log;
    EXPECT_TRUE(r.pending().isEmpty());
    EXPECT_EQ(posted(), (Posts{{"1", "3001"}}));
}

TEST_F(ReportFlushTest, ADiscardDuringThePostRemovesOnlyWhatItNames) {
    ReportService& r = ReportService::instance();
    r.enqueueStart(kExam, "S2026001", "3001", 1000);
    r.enqueueStart(kExam, "S2026002", "3002", 1000);
    fault({{"path", "/examRecord/updateStatus"}, {"delayMs", 3000}, {"times", 1}});
    std::thread flusher([] { ReportService::instance().flush(); });
    // The platform journals the post when it arrives and answers it 3 s later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls("/examRecord/updateStatus").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.discardForStudent(kExam, "S2026001");   // while its post is on its way
    const cloudtest::json early = calls("/examRecord/updateStatus");
    r.enqueueEnd(kExam, "S2026002", "3002", 2000);
    flusher.join();
    ASSERT_EQ(early.size(), 1u) << "the post never reached the platform";
    ASSERT_FALSE(early[0].contains("status")) << "the discard came only after the answer";
    // The post of S2026001 succeeded and removed nothing; the others followed.
    EXPECT_TRUE(r.pending().isEmpty());
    EXPECT_EQ(posted(), (Posts{{"1", "3001"}, {"1", "3002"}, {"2", "3002"}}));
}

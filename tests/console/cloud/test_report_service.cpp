// The exam-record report queue: entries, sequence numbers, discarding, and that a flush keeps
// what it cannot send.
#include "console/cloud/report_service.h"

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

    // Nothing can be posted yet: a flush keeps every entry.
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

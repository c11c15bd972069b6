// The operation markers of the exam services and the purge flag.
#include "console/service/data_purge_service.h"
#include "console/service/exam_service.h"

#include <gtest/gtest.h>

using cv_mivo::DataPurgeService;
using cv_mivo::ExamService;

TEST(OperationMarkers, CreatingFinishingAndUploadAborted) {
    ExamService& ex = ExamService::instance();
    EXPECT_FALSE(ex.isFinishing(QString()));
    EXPECT_FALSE(ex.isUploadAborted(QString()));

    // A second create of the same id is refused while the first runs.
    ASSERT_TRUE(ex.markCreating("s1"));
    EXPECT_TRUE(ex.isBeingCreated("s1"));
    EXPECT_FALSE(ex.markCreating("s1"));
    EXPECT_TRUE(ex.markCreating("s2"));
    ex.unmarkCreating("s1");
    ex.unmarkCreating("s2");
    EXPECT_FALSE(ex.isBeingCreated("s1"));
    EXPECT_TRUE(ex.markCreating("s1"));
    ex.unmarkCreating("s1");

    ex.setFinishing("s1");
    ex.setUploadAborted("s1");
    EXPECT_TRUE(ex.isFinishing("s1"));
    EXPECT_TRUE(ex.isUploadAborted("s1"));
    EXPECT_FALSE(ex.isFinishing("s2"));
    EXPECT_FALSE(ex.isFinishing(QString()));
    ex.clearFinishing("s2");   // another id: kept
    ex.clearUploadAborted("s2");
    EXPECT_TRUE(ex.isFinishing("s1"));
    EXPECT_TRUE(ex.isUploadAborted("s1"));
    ex.clearFinishing("s1");
    ex.clearUploadAborted("s1");
    EXPECT_FALSE(ex.isFinishing("s1"));
    EXPECT_FALSE(ex.isUploadAborted("s1"));
}

TEST(OperationMarkers, PurgingIsATestAndSet) {
    DataPurgeService& p = DataPurgeService::instance();
    EXPECT_FALSE(p.purging());
    ASSERT_TRUE(p.beginPurging());
    EXPECT_TRUE(p.purging());
    EXPECT_FALSE(p.beginPurging());
    p.endPurging();
    EXPECT_FALSE(p.purging());
    // Without data roots (no path configuration) the start-up purge refuses to look at anything.
    QString error;
    EXPECT_EQ(p.autoPurgeAtStartup(&error), -1);
    EXPECT_EQ(error.toStdString(), "invalid delete root: ");
    EXPECT_FALSE(p.purging());
}

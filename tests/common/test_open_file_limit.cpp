// The open-file limit both programs raise at start: the soft limit ends at the hard one.
#include "common/platform/open_file_limit.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    cv_test::ScopedOpenFileLimit low(256);
    ASSERT_TRUE(low.lowered()) << "the test needs a hard limit above 256";

    const cv_common::OpenFileLimit r = cv_common::raiseOpenFileLimit();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.before, 256u);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(r.soft, static_cast<uint64_t>(now.rlim_cur));
    EXPECT_EQ(r.hard, low.hard());
    if (!low.hardUnlimited()) EXPECT_EQ(static_cast<unsigned long long>(now.rlim_cur), low.hard());
    else EXPECT_GT(now.rlim_cur, static_cast<rlim_t>(256));

    // Already at the hard limit: nothing changes and nothing fails.
    const cv_common::OpenFileLimit again = cv_common::raiseOpenFileLimit();
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.before, again.soft);
}

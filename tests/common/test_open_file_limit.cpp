// The open-file limit both programs raise at start: the soft limit ends at the hard one.
#include "common/platform/open_file_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

struct SavedLimit {
    rlimit saved{};
    SavedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

} // namespace

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    SavedLimit keep;
    ASSERT_GT(keep.saved.rlim_max, static_cast<rlim_t>(256)) << "the test needs a hard limit above 256";
    rlimit low = keep.saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const cv_common::OpenFileLimit r = cv_common::raiseOpenFileLimit();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.before, 256u);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(r.soft, static_cast<uint64_t>(now.rlim_cur));
    EXPECT_EQ(r.hard, static_cast<uint64_t>(now.rlim_max));
    if (now.rlim_max != RLIM_INFINITY) EXPECT_EQ(now.rlim_cur, now.rlim_max);
    else EXPECT_GT(now.rlim_cur, static_cast<rlim_t>(256));

    // Already at the hard limit: nothing changes and nothing fails.
    const cv_common::OpenFileLimit again = cv_common::raiseOpenFileLimit();
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.before, again.soft);
}

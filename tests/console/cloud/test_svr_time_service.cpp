// The platform's clock: getServerTime's readings of data.val (a time text read in Asia/Shanghai
// whatever TZ is; these tests also run under another TZ) and SvrTimeService's baseline.

#include "tests/console/cloud/platform_test_support.h"

#include "console/cloud/svr_time_service.h"

#include <QDateTime>

#include <ctime>

using namespace cloudtest;
using cv_mivo::SvrTimeService;

class ServerTimeTest : public CloudSimTest {
protected:
    // getServerTime against a reply whose data is `data` (raw JSON text).
    int64_t timeFromData(const std::string& data) {
        fault({{"path", "/sys/getSysTime"},
               {"reply", "raw"},
               {"body", "{\"code\":\"0\",\"msg\":\"ok\",\"data\":" + data + "}"}});
        int64_t t = 0;
        onThread([&] { t = api().getServerTime(5000); });
        return t;
    }
};

TEST_F(ServerTimeTest, ReadsEachFormOfTheValue) {
    struct Case {
        const char* data;
        int64_t expected;
    };
    const Case cases[] = {
        {R"({"val":"2024-03-01 08:00:00"})", 1709251200},   // Asia/Shanghai, under any TZ
        {R"({"val":"1709251200"})", 1709251200},
        {R"({"val":1709251200})", 1709251200},
        {R"({"val":1709251200.9})", 1709251200},
        {R"({"val":0})", -1},
        {R"({"val":-5})", -1},
        {R"({"val":"0"})", -1},
        {R"({"val":"2024-02-30 08:00:00"})", -1},
        {R"({"val":"soon"})", -1},
        {R"({"val":""})", -1},
        {R"({"val":{}})", -1},
        {R"({"val":true})", -1},
        {R"({})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        LogCapture log;
        EXPECT_EQ(timeFromData(c.data), c.expected);
        const std::string text = log.take();
        EXPECT_EQ(text.find("ServerApiClient::getServerTime: bad server time value") != std::string::npos,
                  c.expected < 0)
            << text;
    }
    const json sent = calls("/sys/getSysTime");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["form"].size(), 1u);   // the session only
}

TEST_F(ServerTimeTest, FollowsTheSimulatorsClockInEachForm) {
    for (const char* form : {"text", "number", "decimal"}) {
        SCOPED_TRACE(form);
        control("POST", "/__sim/clock", {{"offsetSecs", 7200}, {"form", form}});
        int64_t t = 0;
        onThread([&] { t = api().getServerTime(5000); });
        const int64_t expected = static_cast<int64_t>(std::time(nullptr)) + 7200;
        EXPECT_NEAR(static_cast<double>(t), static_cast<double>(expected), 2.0);
    }
    control("POST", "/__sim/clock", {{"form", "zero"}});
    int64_t t = 0;
    onThread([&] { t = api().getServerTime(5000); });
    EXPECT_EQ(t, -1);

    fault({{"path", "/sys/getSysTime"}, {"status", 500}});
    LogCapture log;
    onThread([&] { t = api().getServerTime(5000); });
    EXPECT_EQ(t, -1);
    EXPECT_NE(log.take().find("ServerApiClient::getServerTime failed, msg="), std::string::npos);
}

class SvrTimeTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        SvrTimeService::instance().reset();
        SvrTimeService::instance().setLocalClock([this] { return local; });
    }
    void TearDown() override {
        SvrTimeService::instance().setLocalClock({});
        SvrTimeService::instance().reset();
        CloudSimTest::TearDown();
    }
    bool sync() {
        bool ok = false;
        onThread([&] { ok = SvrTimeService::instance().sync(5000); });
        return ok;
    }

    int64_t local = 1000000;
};

TEST_F(SvrTimeTest, RunsOnTheLocalClockFromThePlatformsBaseline) {
    SvrTimeService& clock = SvrTimeService::instance();
    EXPECT_EQ(clock.nowSecs(), local);   // never synced: the local clock
    EXPECT_EQ(clock.baseLocalSecs(), 0);

    // A failed first sync keeps the local clock and says so.
    fault({{"path", "/sys/getSysTime"}, {"status", 503}});
    {
        LogCapture log;
        EXPECT_FALSE(sync());
        EXPECT_NE(log.take().find("SvrTimeService::sync: server time sync failed, falling back to local clock (never "
                                  "synced)."),
                  std::string::npos);
    }
    EXPECT_EQ(clock.nowSecs(), local);
    EXPECT_FALSE(clock.isSynced());

    fault({{"path", "/sys/getSysTime"}, {"reply", "raw"},
           {"body", R"({"code":"0","msg":"ok","data":{"val":"2024-03-01 08:00:00"}})"}});
    {
        LogCapture log;
        EXPECT_TRUE(sync());
        EXPECT_NE(log.take().find("serverSecs= 1709251200 baseLocalSecs= 1000000 offset= 1708251200"),
                  std::string::npos);
    }
    EXPECT_EQ(clock.nowSecs(), 1709251200);
    EXPECT_EQ(clock.baseLocalSecs(), 1000000);
    local += 10;
    EXPECT_EQ(clock.nowSecs(), 1709251210);

    // A later failure (here a val of 0) keeps the old baseline.
    control("POST", "/__sim/clock", {{"form", "zero"}});
    {
        LogCapture log;
        EXPECT_FALSE(sync());
        EXPECT_NE(log.take().find("SvrTimeService::sync: getServerTime failed, keep old baseline"), std::string::npos);
    }
    local += 5;
    EXPECT_EQ(clock.nowSecs(), 1709251215);
    EXPECT_EQ(clock.baseLocalSecs(), 1000000);
}

TEST_F(SvrTimeTest, FollowsTheSimulatorsOffsetInEachForm) {
    SvrTimeService::instance().setLocalClock({});
    for (const char* form : {"text", "number", "decimal"}) {
        SCOPED_TRACE(form);
        control("POST", "/__sim/clock", {{"offsetSecs", -86400}, {"form", form}});
        ASSERT_TRUE(sync());
        const double expected = static_cast<double>(QDateTime::currentSecsSinceEpoch() - 86400);
        EXPECT_NEAR(static_cast<double>(SvrTimeService::instance().nowSecs()), expected, 2.0);
    }
}
